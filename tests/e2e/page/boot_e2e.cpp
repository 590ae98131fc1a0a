// The page's start in the real window, and the road between the page, the
// program and the fake service that the other scenarios build on.
#include "e2e/page/page_harness.hpp"

#include <filesystem>

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";

TEST_F(PageE2E, BootContract) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame)) << eval("return document.body.innerHTML;");
    pause(500);  // a late violation would show
    const auto boot = eval_json(R"(
      const flags = {};
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key.startsWith('corvenly.flag.')) flags[key.slice('corvenly.flag.'.length)] = localStorage.getItem(key);
      }
      return JSON.stringify({
        url: location.href,
        isDesktop: window.corvenlyDesktop && window.corvenlyDesktop.isDesktop,
        invoke: typeof (window.__CORVENLY_IPC__ && window.__CORVENLY_IPC__.invoke),
        bootScreen: document.getElementById('app-boot') !== null,
        flags,
      });)");
    EXPECT_TRUE(boot.value("url", "").starts_with("corvenly-app://localhost/")) << boot.dump();
    EXPECT_EQ(boot["isDesktop"], true);
    EXPECT_EQ(boot["invoke"], "function");
    EXPECT_EQ(boot["bootScreen"], false);  // the first render replaced it
    const json::Json all_on = {{"linked-sources", "on"},
                               {"linked-sources-highlights", "on"},
                               {"linked-sources-kindle-files", "on"},
                               {"linked-sources-readwise-highlights", "on"},
                               {"linked-sources-zotero-annotations", "on"},
                               {"linked-sources-kindle-notebook", "on"},
                               {"linked-sources-bible", "on"},
                               {"custom-topic-courses", "on"}};
    EXPECT_EQ(boot["flags"], all_on);
    EXPECT_EQ(policy_violations(), json::Json::array());
    const auto shot = screenshot("page-boot");
    EXPECT_TRUE(fs::exists(shot)) << shot;
  });
}

// The fake service answers the page across origins as the service does:
// the Origin the webview sends from the app origin is allowed, credentials
// included, a preflighted request passes, the headers the page reads are
// exposed, and an image loads through a media ticket.
TEST_F(PageE2E, TheFakeServiceAnswersThePageAcrossOrigins) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(service().control("POST", "mode", {{"refresh_token", true}}));
    const auto seen = eval_json(R"(
      const api = 'http://127.0.0.1:8088';
      const config = await (await fetch(api + '/api/auth/desktop-config', { credentials: 'include' })).json();
      const answer = await fetch(api + '/api/media/ticket', {
        method: 'POST', credentials: 'include',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer fake-e2e-token' },
        body: JSON.stringify({ paths: ['/api/media/cover.png'] }),
      });
      const tickets = await answer.json();
      const image = new Image();
      image.src = api + '/api/media/cover.png?media_ticket=' + encodeURIComponent(tickets.tickets['/api/media/cover.png']);
      let width = 0;
      try { await image.decode(); width = image.naturalWidth; } catch (e) { width = -1; }
      const refused = new Image();
      refused.src = api + '/api/media/cover.png?media_ticket=not-a-ticket';
      let refusedWidth = 0;
      try { await refused.decode(); refusedWidth = refused.naturalWidth; } catch (e) { refusedWidth = -1; }
      return JSON.stringify({ config, refreshed: answer.headers.get('X-Auth-Token') !== null,
                              expiresIn: tickets.expires_in, width, refusedWidth });)");
    EXPECT_EQ(seen["config"]["auth0_domain"], "127.0.0.1:8088") << seen.dump();
    EXPECT_EQ(seen["config"]["redirect_uri"], "corvenly://auth-callback");
    EXPECT_EQ(seen["refreshed"], true);
    EXPECT_EQ(seen["width"], 48);
    EXPECT_EQ(seen["refusedWidth"], -1);
    EXPECT_EQ(policy_violations(), json::Json::array());
  });
  // What the webview sent (the page's own modules may add requests of theirs).
  const auto config = service().requests_to("/api/auth/desktop-config");
  ASSERT_FALSE(config.empty());
  for (const auto& request : config) EXPECT_EQ(request["origin"], "corvenly-app://localhost");
  std::vector<std::string> ticket_calls;
  for (const auto& request : service().requests_to("/api/media/ticket")) {
    if (request["method"] == "OPTIONS" || request["authorization"] == "Bearer fake-e2e-token") {
      ticket_calls.push_back(request["method"].get<std::string>());
    }
  }
  EXPECT_EQ(ticket_calls, (std::vector<std::string>{"OPTIONS", "POST"}));  // the preflight, then the request
}

// The native sign-in road against the fake: the start command opens the
// fake browser on the fake's authorize page, whose callback a real second
// start of the program hands to the running one; the page receives it,
// the callback verifies, the code exchange answers a token, and the
// session goes through the keyring and back.
TEST_F(PageE2E, ASecondStartDeliversTheSignInCallback) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    eval(R"(
      window.__e2eCallbacks = [];
      window.addEventListener('corvenly:auth-callback', e => window.__e2eCallbacks.push(e.detail.url));
      return 'listening';)");
    const auto started = eval_json(R"(
      const ipc = window.__CORVENLY_IPC__;
      const config = await (await fetch('http://127.0.0.1:8088/api/auth/desktop-config')).json();
      const answer = await ipc.invoke('desktop_auth_start_pkce', {
        auth0Domain: config.auth0_domain, clientId: config.client_id, connection: null, screenHint: 'login' });
      return JSON.stringify(answer);)");
    EXPECT_EQ(started["opened_system_browser"], true) << started.dump();
    ASSERT_TRUE(wait_for("window.__e2eCallbacks.length > 0", 30000)) << ::testing::PrintToString(browser_log());
    // A page whose bridge listens completes the sign-in itself; otherwise
    // the scenario does what the bridge would.
    const std::string stored_session = R"(
      const stored = await window.__CORVENLY_IPC__.invoke('desktop_auth_get_session', {});
      return stored && stored.user_id ? 'stored' : 'none';)";
    const bool by_page = wait_until([&] { return eval(stored_session) == "stored"; }, 5000);
    if (!by_page) {
      const auto exchanged = eval_json(R"(
        const ipc = window.__CORVENLY_IPC__;
        const verified = await ipc.invoke('desktop_auth_verify_deep_link', { callbackUrl: window.__e2eCallbacks[0] });
        const exchange = await fetch('http://127.0.0.1:8088/api/auth/desktop-code-exchange', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ code: verified.code, code_verifier: verified.code_verifier,
                                 redirect_uri: verified.redirect_uri || 'corvenly://auth-callback' }) });
        const body = await exchange.json();
        await ipc.invoke('desktop_auth_set_session', { session: {
          token: body.token, user_id: body.user.sub, email: body.user.email, name: body.user.name, picture: null,
          expires_at_ms: Date.now() + body.expires_in * 1000 } });
        return JSON.stringify({ status: exchange.status });)");
      EXPECT_EQ(exchanged["status"], 200) << exchanged.dump();
    }
    // The session went through the keyring: the store answers it back.
    const auto stored = eval_json(R"(
      return JSON.stringify(await window.__CORVENLY_IPC__.invoke('desktop_auth_get_session', {}));)");
    EXPECT_EQ(stored["user_id"], "fake-user-1") << stored.dump();
    EXPECT_EQ(stored["email"], "reader@example.com");
    EXPECT_TRUE(stored.value("token", "").starts_with("tok-"));
  });
  const auto log = browser_log();
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("open https://127.0.0.1:8088/authorize?")) << log[0];
  EXPECT_TRUE(log[1].starts_with("callback corvenly://auth-callback?code=")) << log[1];
  EXPECT_EQ(log[2], "handed over, status 0");
  const auto authorize = service().requests_to("/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0]["query"]["client_id"], "fakeDesktopClient0123456789abcde");
  EXPECT_EQ(authorize[0]["query"]["code_challenge_method"], "S256");
  ASSERT_EQ(service().requests_to("/api/auth/desktop-code-exchange").back()["status"], 200);
}

}  // namespace
}  // namespace corvenly::testing
