// Quick capture in the real window: the global hot key, through the
// program's key grab, opens the page's save dialog, and a link typed there
// reaches the service.
#include "e2e/page/page_harness.hpp"

#include <filesystem>
#include <string>

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
constexpr const char* kDialog = "document.querySelector('[data-testid=\"save-dialog\"]')";
constexpr const char* kUrl = "https://example.com/quick-capture-e2e";

TEST_F(PageE2E, TheHotKeyOpensQuickCaptureAndTheSaveReachesTheService) {
  seed(2);
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    // The daemon, which opens the dialog, runs once the first pass went out.
    ASSERT_TRUE(wait_until([&] { return !service().requests_to("/api/v2/changes").empty(); }));
    ASSERT_TRUE(wait_for("document.querySelectorAll('ul[aria-label=\"Saved items\"] li').length === 2"));
    eval(R"(
      window.__e2eQuickCapture = 0;
      window.__e2eSaved = [];
      window.addEventListener('corvenly:quick-capture', () => window.__e2eQuickCapture++);
      window.addEventListener('corvenly:item-saved', e => window.__e2eSaved.push(e.detail));
      return 'listening';)");
    EXPECT_EQ(eval(std::string("return String(!!") + kDialog + ");"), "false");

    ASSERT_TRUE(press_keys("ctrl+shift+space"));
    ASSERT_TRUE(wait_for(kDialog));
    // It came through the program's grab, not the page's own key listener.
    EXPECT_EQ(eval("return String(window.__e2eQuickCapture);"), "1");
    ASSERT_TRUE(wait_for("document.activeElement && document.activeElement.id === 'save-url'"))
        << eval("return document.activeElement && document.activeElement.outerHTML;");
    ASSERT_TRUE(type_text(kUrl));
    ASSERT_TRUE(wait_for(std::string("document.getElementById('save-url').value === '") + kUrl + "'"))
        << eval("return document.getElementById('save-url').value;");
    EXPECT_TRUE(fs::exists(screenshot("page-quick-capture")));
    ASSERT_TRUE(click("[data-testid=\"save-dialog\"] button[type=\"submit\"]"));

    ASSERT_TRUE(wait_for(std::string("!") + kDialog)) << eval("return document.body.innerText;");
    const auto saved = eval_json("return JSON.stringify(window.__e2eSaved);");
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["item"]["id"], "saved-1") << saved.dump();
    EXPECT_EQ(saved[0]["item"]["url"], kUrl);
    // The saved item comes into the Library list.
    EXPECT_TRUE(wait_for("[...document.querySelectorAll('ul[aria-label=\"Saved items\"] .library-title')]"
                         ".some(e => e.textContent === 'example.com')"))
        << eval("return document.querySelector('[data-testid=\"library-page\"]').innerText;");
  });
  std::vector<json::Json> saves;
  for (auto& request : service().requests_to("/api/v2/saved/items")) {
    if (request["method"] == "POST") saves.push_back(request);
  }
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["json"], (json::Json{{"url", kUrl}}));
  EXPECT_EQ(saves[0]["status"], 201);
  EXPECT_EQ(saves[0]["authorization"], "Bearer fake-e2e-token");
  EXPECT_EQ(saves[0]["origin"], "corvenly-app://localhost");
}

}  // namespace
}  // namespace corvenly::testing
