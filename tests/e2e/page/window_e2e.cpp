// What the app window lets in and out: deep links of later starts, popups
// opened by window.open, and navigations of the window to other sites.
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "e2e/page/page_harness.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "support/gtk/window_tools.hpp"

namespace corvenly::testing {
namespace {

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
constexpr const char* kService = "http://127.0.0.1:8088";

std::vector<json::Json> requests_under(FakeService& service, std::string_view prefix) {
  std::vector<json::Json> found;
  for (auto& request : service.requests()) {
    if (request.value("path", "").starts_with(prefix)) found.push_back(std::move(request));
  }
  return found;
}

// A link too long for the hand-over is dropped by the start that has it,
// which ends without running beside the instance; the instance keeps its
// hand-over socket, so the next link (a sign-in callback) still reaches it.
TEST_F(PageE2E, ALinkTooLongForTheHandOverIsDroppedAndTheNextOneArrives) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    eval(R"(
      window.__e2eCallbacks = [];
      window.addEventListener('corvenly:auth-callback', e => window.__e2eCallbacks.push(e.detail.url));
      return 'listening';)");
    const std::string too_long = "corvenly://auth-callback?code=" + std::string(9000, 'a') + "&state=s";
    EXPECT_EQ(start_again({too_long}, 20000), 1);
    pause(300);
    EXPECT_EQ(eval("return String(window.__e2eCallbacks.length);"), "0");
    const std::string link = "corvenly://auth-callback?code=after&state=s";
    EXPECT_EQ(start_again({link}, 20000), 0);
    ASSERT_TRUE(wait_for("window.__e2eCallbacks.length > 0", 10000));
    EXPECT_EQ(eval_json("return JSON.stringify(window.__e2eCallbacks);"), json::Json::array({link}));
  });
}

// A page shown in a popup finds no opener, whether window.open named its
// address or the app navigated a blank popup there (the media road).
TEST_F(PageE2E, APopupHasNoOpener) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    for (const std::string road : {"direct", "blank"}) {
      SCOPED_TRACE(road);
      const std::string url = std::string(kService) + "/e2e/popup-" + road;
      const std::string open = road == "direct"
                                   ? "window.__e2ePopup = window.open(" + json::dump(json::Json(url)) + ", 'media');"
                                   : "window.__e2ePopup = window.open('about:blank', 'media');"
                                     "window.__e2ePopup.location.href = " + json::dump(json::Json(url)) + ";";
      EXPECT_EQ(eval(open + "return window.__e2ePopup ? 'open' : 'none';"), "open");
      WebKitWebView* popup = nullptr;
      ASSERT_TRUE(wait_until([&] {
        const auto views = platform::gtk::native_popup_views(app());
        if (views.size() != 1) return false;
        const char* uri = webkit_web_view_get_uri(views.front());
        if (uri == nullptr || std::string_view(uri) != url || webkit_web_view_is_loading(views.front())) return false;
        popup = views.front();
        return true;
      }, 10000));
      EXPECT_EQ(testing::eval(popup, "return String(window.opener);"), "null");
      EXPECT_EQ(testing::eval(popup, "return String(window.top.opener);"), "null");
      // Cut off from the app, it closes when its own page asks.
      testing::eval(popup, "window.close(); return 'closing';");
      EXPECT_TRUE(wait_until([&] { return platform::gtk::native_popup_views(app()).empty(); }, 5000));
    }
  });
  EXPECT_EQ(requests_under(service(), "/e2e/popup-").size(), 2u);  // each popup's page did load
}

// The window refuses to go to another site at the navigation itself: a form
// posted there, a script's assignment and a real click on a link all stay
// on the page, and the service never sees their requests.
TEST_F(PageE2E, AnOffOriginNavigationSendsNoRequest) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    const std::string page = eval("return location.href;");
    const std::string form = std::string(kService) + "/e2e/away-form?q=secret";
    const std::string assigned = std::string(kService) + "/e2e/away-assign?q=secret";
    const std::string link = std::string(kService) + "/e2e/away-link?q=secret";
    eval(R"(
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = )" + json::dump(json::Json(form)) + R"(;
      const field = document.createElement('input');
      field.name = 'secret';
      field.value = 's3cret';
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
      return 'posted';)");
    pause(1000);
    EXPECT_EQ(eval("return location.href;"), page);
    eval("location.href = " + json::dump(json::Json(assigned)) + "; return 'assigned';");
    pause(1000);
    EXPECT_EQ(eval("return location.href;"), page);
    eval(R"(
      const a = document.createElement('a');
      a.id = 'e2e-away';
      a.href = )" + json::dump(json::Json(link)) + R"(;
      a.textContent = 'away';
      a.style.cssText = 'position:fixed;left:200px;top:200px;width:120px;height:40px;z-index:99999;background:#fc0';
      document.body.appendChild(a);
      return 'ready';)");
    ASSERT_TRUE(click("#e2e-away"));
    pause(1000);
    EXPECT_EQ(eval("return location.href;"), page);
    // The page itself still works: it reaches the service as before.
    EXPECT_EQ(eval("const r = await fetch('http://127.0.0.1:8088/e2e/still-here'); return String(r.status);"), "404");
  });
  EXPECT_EQ(requests_under(service(), "/e2e/away-"), std::vector<json::Json>{});
  EXPECT_EQ(requests_under(service(), "/e2e/still-here").size(), 1u);
}

}  // namespace
}  // namespace corvenly::testing
