// The account as a person uses it in the real window: signing in through
// the account menu's own link and the system browser, signing out through
// the menu and its confirmation, and the service's media loading with the
// session's tickets.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/page/page_harness.hpp"
#include "support/files.hpp"

namespace corvenly::testing {
namespace {

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
constexpr const char* kSignInLink = "a[href=\"/login\"]";
constexpr const char* kLibrarySignIn = "[data-testid=\"library-page\"] a[href=\"/login\"]";
constexpr const char* kTrigger = "[data-testid=\"account-menu-trigger\"]";
constexpr const char* kSignOutItem = "[role=\"menu\"] [role=\"menuitem\"]";
constexpr const char* kConfirmButton = "[role=\"alertdialog\"] .dialog-actions button:not(.button-secondary)";

std::string present(const std::string& selector) {
  return "document.querySelector(" + json::dump(json::Json(selector)) + ")";
}

std::vector<json::Json> posts_to(FakeService& service, std::string_view path) {
  std::vector<json::Json> posts;
  for (auto& request : service.requests_to(path)) {
    if (request["method"] == "POST") posts.push_back(std::move(request));
  }
  return posts;
}

// Signed out, a real click on the menu's "Sign in" link opens the system
// browser on the authorize page; its callback comes back through a second
// start of the program, the page's bridge exchanges the code and stores the
// session in the keyring, and the menu names the person. Signing out through
// the menu and its dialog empties the keyring and ends the service session.
TEST_F(PageE2E, SignInAndOutThroughTheAccountMenu) {
  std::string token;
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(wait_for(present(kSignInLink))) << eval("return document.body.innerHTML;");
    // Signed out, the Library asks the person to sign in rather than calling itself empty.
    EXPECT_TRUE(wait_for(present(kLibrarySignIn))) << eval("return document.body.innerHTML;");
    EXPECT_EQ(keyring_session(), std::nullopt);
    eval(R"(
      window.__e2eAuth = [];
      window.addEventListener('corvenly:desktop-auth-changed', e => window.__e2eAuth.push({
        reason: e.detail.reason, user: e.detail.session ? e.detail.session.user_id : null }));
      window.addEventListener('corvenly:desktop-auth-error', e => window.__e2eAuth.push({
        error: String(e.detail.error && e.detail.error.message || e.detail.error) }));
      return 'listening';)");
    const std::string page = eval("return location.href;");

    ASSERT_TRUE(click(kSignInLink));
    ASSERT_TRUE(wait_for(present(kTrigger), 40000))
        << ::testing::PrintToString(browser_log()) << eval("return JSON.stringify(window.__e2eAuth);");
    EXPECT_EQ(eval("return location.href;"), page);  // the link did not navigate the page
    // Named by what it shows: the avatar's initial is decoration.
    EXPECT_EQ(eval(std::string("const b = document.querySelector('") + kTrigger +
                   "'); return JSON.stringify([b.getAttribute('aria-label'), b.querySelector('.account-name').textContent]);"),
              R"([null,"Sample Reader"])");
    EXPECT_EQ(eval_json("return JSON.stringify(window.__e2eAuth);"),
              json::Json::parse(R"([{"reason":"login","user":"fake-user-1"}])"));

    // Stored through the program's keyring item, and answered back by it.
    const auto stored = eval_json(R"(
      return JSON.stringify(await window.__CORVENLY_IPC__.invoke('desktop_auth_get_session', {}));)");
    EXPECT_EQ(stored["user_id"], "fake-user-1") << stored.dump();
    token = stored.value("token", "");
    EXPECT_TRUE(token.starts_with("tok-")) << token;
    const auto kept = keyring_session();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->token, token);
    EXPECT_EQ(kept->user_id, "fake-user-1");
    EXPECT_EQ(kept->email, "reader@example.com");
    EXPECT_EQ(kept->name, "Sample Reader");

    // The menu opens on the pointer and says who is signed in.
    ASSERT_TRUE(click(kTrigger));
    ASSERT_TRUE(wait_for(present(kSignOutItem))) << eval("return document.body.innerHTML;");
    const auto menu = eval_json(R"(
      const menu = document.querySelector('[role="menu"]');
      return JSON.stringify({ label: menu.querySelector('.menu-label').textContent,
                              item: menu.querySelector('[role="menuitem"]').textContent });)");
    EXPECT_EQ(menu["label"], "Signed in as Sample Readerreader@example.com") << menu.dump();
    EXPECT_EQ(menu["item"], "Sign out");
    EXPECT_FALSE(screenshot("signed-in-frame").empty());

    // Sign out asks first.
    ASSERT_TRUE(click(kSignOutItem));
    ASSERT_TRUE(wait_for(present(kConfirmButton))) << eval("return document.body.innerHTML;");
    const auto dialog = eval_json(R"(
      const dialog = document.querySelector('[role="alertdialog"]');
      const button = dialog.querySelector('.dialog-actions button:not(.button-secondary)');
      return JSON.stringify({ title: dialog.querySelector('.dialog-title').textContent,
                              message: dialog.querySelector('.dialog-description').textContent,
                              button: button.textContent });)");
    EXPECT_EQ(dialog["title"], "Sign out?") << dialog.dump();
    EXPECT_EQ(dialog["message"],
              "Signing out removes the copy of your Library kept on this computer. It downloads again when you sign back "
              "in.");
    EXPECT_EQ(dialog["button"], "Sign out");
    EXPECT_EQ(keyring_session().has_value(), true);  // nothing is gone before the confirmation

    ASSERT_TRUE(click(kConfirmButton));
    ASSERT_TRUE(wait_for(present(kSignInLink))) << eval("return document.body.innerHTML;");
    EXPECT_TRUE(wait_for("!document.querySelector('[role=\"alertdialog\"]')"));
    // The focus that was on the account button moves to "Sign in".
    EXPECT_TRUE(wait_for("document.activeElement && document.activeElement.matches('nav a[href=\"/login\"]')"))
        << eval("return document.activeElement ? document.activeElement.outerHTML : 'none';");
    EXPECT_TRUE(wait_for(present(kLibrarySignIn))) << eval("return document.body.innerHTML;");
    EXPECT_EQ(eval_json("return JSON.stringify(window.__e2eAuth);"),
              json::Json::parse(R"([{"reason":"login","user":"fake-user-1"},{"reason":"logout","user":null}])"));
    // Nobody: the answer's person is null and it carries no session.
    const auto after = eval_json(R"(
      return JSON.stringify(await window.__CORVENLY_IPC__.invoke('desktop_auth_get_session', {}));)");
    EXPECT_TRUE(after["signed_in_user"].is_null()) << after.dump();
    EXPECT_FALSE(after.contains("token")) << after.dump();
    EXPECT_EQ(keyring_session(), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return !posts_to(service(), "/api/session/logout").empty(); }, 5000));
  });

  const auto log = browser_log();
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("open https://127.0.0.1:8088/authorize?")) << log[0];
  EXPECT_TRUE(log[1].starts_with("callback corvenly://auth-callback?code=")) << log[1];
  EXPECT_EQ(log[2], "handed over, status 0");
  // The page's own bridge exchanged the code once.
  const auto exchanges = posts_to(service(), "/api/auth/desktop-code-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["status"], 200);
  EXPECT_EQ(exchanges[0]["origin"], "corvenly-app://localhost");
  // with the redirect the attempt was started with, as the callback's check answered it
  const auto authorize = service().requests_to("/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0]["query"]["screen_hint"], "login");
  EXPECT_EQ(exchanges[0]["json"]["redirect_uri"], authorize[0]["query"]["redirect_uri"]);
  // Sign-out ended the service's session with the token it had.
  const auto logouts = posts_to(service(), "/api/session/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["authorization"], "Bearer " + token);
}

// The files under `root` that hold any of `texts`, as "file: text".
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    for (const auto& text : texts) {
      if (bytes.find(text) != std::string::npos) {
        found.push_back(std::filesystem::relative(entry.path(), root).string() + ": " + text);
      }
    }
  }
  return found;
}

// A person signs in, the first sync fills the mirror, an item is read, and
// the person signs out through the menu and its dialog and the program ends.
// Nothing of the person stays in the home folder: not in the store, its
// log, the webview's cache and storage or the keyring.
TEST_F(PageE2E, SignOutLeavesNothingOfThePersonOnThisComputer) {
  seed(12);
  const std::vector<std::string> person = {"reader@example.com", "Sample Reader", "of the fake service", "item-00003"};
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    const std::string local_count = R"(
      const status = await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
      return String(status.local_item_count);)";
    ASSERT_TRUE(wait_until([&] { return eval(local_count) == "12"; }, 30000)) << eval(local_count);
    ASSERT_TRUE(wait_for("document.querySelectorAll('.library-title').length === 12"));
    // Read as the page reads an item, through its fetch wrapper.
    EXPECT_EQ(eval(R"(
      const answer = await fetch('http://127.0.0.1:8088/api/v2/saved/items/item-00003');
      return String(answer.status) + ' ' + (await answer.json()).content.includes('of the fake service');)"),
              "200 true");
    ASSERT_FALSE(files_holding(home(), person).empty());

    ASSERT_TRUE(click(kTrigger));
    ASSERT_TRUE(wait_for(present(kSignOutItem)));
    ASSERT_TRUE(click(kSignOutItem));
    ASSERT_TRUE(wait_for(present(kConfirmButton)));
    ASSERT_TRUE(click(kConfirmButton));
    ASSERT_TRUE(wait_for(present(kLibrarySignIn))) << eval("return document.body.innerHTML;");
    EXPECT_EQ(keyring_session(), std::nullopt);
  });
  EXPECT_EQ(files_holding(home(), person), std::vector<std::string>{});
}

// An image the client gives a "/api/" source loads from the service with a
// media ticket that the bridge asks for once for the whole task: the
// property and the attribute are rewritten alike, and a later image of the
// same path takes the ticket already held.
TEST_F(PageE2E, AnApiImageLoadsThroughOneMediaTicket) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_for("window.__corvenlyDesktopMediaRewritersInstalled"));
    const auto before = service().requests_to("/api/media/ticket").size();
    const auto seen = eval_json(R"(
      const until = async (done) => {
        for (let i = 0; i < 400 && !done(); i++) await new Promise(r => setTimeout(r, 25));
      };
      const decoded = async (img) => {
        await until(() => img.src !== '');
        try { await img.decode(); return img.naturalWidth; } catch (e) { return -1; }
      };
      const byProperty = document.createElement('img');
      const byAttribute = document.createElement('img');
      byProperty.src = '/api/media/cover.png';
      byAttribute.setAttribute('src', '/api/media/cover.png');
      document.body.append(byProperty, byAttribute);
      const widths = [await decoded(byProperty), await decoded(byAttribute)];
      const later = new Image();
      later.src = '/api/media/cover.png';
      const laterAtOnce = later.src;
      widths.push(await decoded(later));
      return JSON.stringify({ widths, src: byProperty.src, attribute: byAttribute.getAttribute('src'), laterAtOnce });)",
                                 20000);
    EXPECT_EQ(seen["widths"], json::Json::parse("[48, 48, 48]")) << seen.dump();
    const std::string src = seen.value("src", "");
    EXPECT_TRUE(src.starts_with("http://127.0.0.1:8088/api/media/cover.png?media_ticket=mt-")) << src;
    EXPECT_EQ(seen["attribute"], src);
    EXPECT_EQ(seen["laterAtOnce"], src);  // set at once, with the ticket held

    std::vector<json::Json> asked;
    const auto tickets = service().requests_to("/api/media/ticket");
    for (auto at = before; at < tickets.size(); ++at) {
      if (tickets[at]["method"] == "POST") asked.push_back(tickets[at]);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["authorization"], "Bearer fake-e2e-token");
    EXPECT_EQ(asked[0]["json"]["paths"], json::Json::parse(R"(["/api/media/cover.png"])"));
    EXPECT_EQ(asked[0]["status"], 200);
    // The webview fetched the image itself, with the ticket and no bearer.
    const auto images = service().requests_to("/api/media/cover.png");
    ASSERT_FALSE(images.empty());
    for (const auto& image : images) {
      EXPECT_EQ(image["status"], 200) << image.dump();
      EXPECT_TRUE(image["authorization"].is_null()) << image.dump();
      EXPECT_TRUE(image["query"]["media_ticket"].get<std::string>().starts_with("mt-")) << image.dump();
    }
    EXPECT_EQ(policy_violations(), json::Json::array());
  });
}

}  // namespace
}  // namespace corvenly::testing
