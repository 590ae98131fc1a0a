// The window outlives its page's web process: killed (as the kernel's
// out-of-memory killer would), the page comes back and answers; killed again
// at once, the loop ends in the window's own page, which says so, and "Try
// again" brings the page back with what was given meanwhile.
#include <chrono>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "e2e/page/page_harness.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/page_keeper.hpp"
#include "support/gtk/window_tools.hpp"

namespace corvenly::testing {
namespace {

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";

TEST_F(PageE2E, ThePageComesBackWhenItsProcessEndsAndAnEndlessLoopStopsWithAWayToTryAgain) {
  // One reload, then the window stops: however slow the machine, the two
  // ends below fall inside the bounds' time.
  page_restarts = platform::PageRestartBounds{.reloads = 1, .within = std::chrono::hours(1)};
  std::vector<std::string> verified;
  command_tap = [&verified](platform::Invocation& call) {
    if (call.name != "desktop_auth_verify_deep_link") return;
    if (auto args = json::parse(call.args_json); args && (*args)["callbackUrl"].is_string()) {
      verified.push_back((*args)["callbackUrl"].get<std::string>());
    }
  };
  const std::string link = "corvenly://auth-callback?code=while-stopped&state=s";
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    // A popup lives in the page's process: it goes with it.
    EXPECT_EQ(eval("return window.open('about:blank', 'media') ? 'open' : 'none';"), "open");
    ASSERT_TRUE(wait_until([&] { return platform::gtk::native_popup_views(app()).size() == 1; }, 10000));
    EXPECT_EQ(eval("window.__e2eFirstDocument = true; return 'marked';"), "marked");

    const int loads = page_loads();
    ASSERT_GT(kill_web_processes(), 0);
    // Nothing is asked of the page until it is back: a script call to a
    // page whose process is gone answers nothing.
    ASSERT_TRUE(wait_until([&] { return page_loads() > loads; }, 30000)) << "the page did not come back";
    ASSERT_TRUE(wait_for("!window.__e2eFirstDocument && " + kFrame, 30000));
    EXPECT_EQ(eval(R"(const status = await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
                      return status.product_name;)"),
              "Corvenly");
    EXPECT_EQ(platform::gtk::native_stopped_page(app(), "main"), nullptr);
    EXPECT_TRUE(wait_until([&] { return platform::gtk::native_popup_views(app()).empty(); }, 5000));

    ASSERT_GT(kill_web_processes(), 0);
    GtkWidget* stopped = nullptr;
    ASSERT_TRUE(wait_until([&] { return (stopped = platform::gtk::native_stopped_page(app(), "main")) != nullptr; },
                           20000))
        << "the window went on loading the page";
    EXPECT_EQ(texts_in(stopped), (std::vector<std::string>{platform::gtk::kPageStoppedTitle,
                                                            platform::gtk::kPageStoppedText,
                                                            platform::gtk::kTryAgain}));
    pause(300);
    screenshot("page-stopped");
    // A sign-in link given now waits for the page.
    EXPECT_EQ(start_again({link}), 0);

    GtkWidget* button = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(stopped));
    for (GList* it = children; it != nullptr; it = it->next) {
      if (GTK_IS_BUTTON(it->data)) button = GTK_WIDGET(it->data);
    }
    g_list_free(children);
    ASSERT_NE(button, nullptr);
    const auto at = widget_on_screen(button);
    ASSERT_TRUE(at);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
    const int stopped_loads = page_loads();
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(wait_until([&] { return page_loads() > stopped_loads; }, 30000)) << "Try again brought no page";
    ASSERT_TRUE(wait_for(kFrame, 30000));
    EXPECT_EQ(platform::gtk::native_stopped_page(app(), "main"), nullptr);
    EXPECT_TRUE(wait_until([&] { return !verified.empty(); }, 20000));
    EXPECT_EQ(verified, std::vector<std::string>{link});
  });
}

}  // namespace
}  // namespace corvenly::testing
