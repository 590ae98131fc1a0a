// The page without the service: the Library read from the local mirror and
// the kept answers once the service is gone, and the block a mandatory
// upgrade puts on every request to it.
#include "e2e/page/page_harness.hpp"

#include <filesystem>
#include <string>

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";

// The titles of the Library list, sorted: the seeded items share their
// saved second, and the service and the mirror break that tie each their
// own way.
constexpr const char* kLibraryTitles = R"(
  return JSON.stringify([...document.querySelectorAll('ul[aria-label="Saved items"] .library-title')]
                          .map(e => e.textContent).sort());)";

std::string library_rows_are(int count) {
  return "document.querySelectorAll('ul[aria-label=\"Saved items\"] li').length === " + std::to_string(count);
}

// The items in the local mirror, as the native status tells the page.
constexpr const char* kLocalItemCount = R"(
  const status = await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
  return String(status.local_item_count);)";

int last_request_number(FakeService& service) {
  const auto all = service.requests();
  return all.empty() ? 0 : all.back().value("n", 0);
}

TEST_F(PageE2E, OfflineTheLibraryComesFromTheMirrorAndUserFromTheSession) {
  seed(5);
  json::Json online_titles;
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_until([&] { return eval(kLocalItemCount) == "5"; })) << eval(kLocalItemCount);
    ASSERT_TRUE(wait_for(library_rows_are(5))) << eval(kLibraryTitles);
    online_titles = eval_json(kLibraryTitles);
    // The list's answer was kept in the native cache.
    ASSERT_TRUE(wait_until([&] {
      return eval(R"(
        const entries = await window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', { limit: 2000 });
        return String(entries.some(e => e.cache_key.startsWith('/api/v2/saved/items?')));)") == "true";
    })) << eval("return JSON.stringify(await window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', { limit: 2000 }));");

    service().stop();
    ASSERT_TRUE(reload());
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(wait_for(library_rows_are(5))) << eval("return document.querySelector('[data-testid=\"library-page\"]').innerText;");
    EXPECT_EQ(eval_json(kLibraryTitles), online_titles);
    // The service really is gone for the page.
    EXPECT_EQ(eval(R"(
      try { await fetch('http://127.0.0.1:8088/__fake/state'); return 'reached'; } catch (e) { return 'unreachable'; })"),
              "unreachable");

    // The list's answer kept in the native cache came back with the page:
    // the wrapper answers it from memory.
    const std::string kept_list = R"(
      try {
        const answer = await window.fetch('/api/v2/saved/items?limit=50&offset=0', { credentials: 'include' });
        const body = await answer.json();
        return JSON.stringify({ tier: answer.headers.get('X-Corvenly-Desktop-Cache'), items: body.items.length });
      } catch (e) { return JSON.stringify({ failed: String(e) }); })";
    ASSERT_TRUE(wait_until([&] { return eval_json(kept_list).value("tier", "") == "HIT"; }, 10000))
        << eval(kept_list);
    EXPECT_EQ(eval_json(kept_list)["items"], 5);

    // "/api/user" through the page's own fetch: the held session answers.
    const auto user = eval_json(R"(
      const answer = await window.fetch('/api/user', { credentials: 'include' });
      return JSON.stringify({ wrapped: window.fetch.__corvenlyDesktopAccelerated === true, status: answer.status,
                              tier: answer.headers.get('X-Corvenly-Desktop-Cache'), body: await answer.json() });)");
    EXPECT_EQ(user["wrapped"], true) << user.dump();
    EXPECT_EQ(user["status"], 200);
    EXPECT_EQ(user["tier"], "OFFLINE-SESSION");
    EXPECT_EQ(user["body"], (json::Json{{"authenticated", true},
                                        {"id", "fake-user-1"},
                                        {"sub", "fake-user-1"},
                                        {"username", "reader@example.com"},
                                        {"email", "reader@example.com"},
                                        {"name", "Sample Reader"},
                                        {"picture", nullptr},
                                        {"is_activated", true},
                                        {"email_verified", true}}));
    // Anything else nobody kept fails as the network does.
    EXPECT_EQ(eval(R"(
      try { await window.fetch('/api/v2/notebooks/never-read'); return 'answered'; } catch (e) { return 'failed'; })"),
              "failed");

    // The search box searches the mirror.
    eval(R"(
      const input = document.getElementById('library-search');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'marginalia');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return 'typed';)");
    ASSERT_TRUE(wait_for("document.querySelector('ul[aria-label=\"Search results\"]')"));
    const auto found = eval_json(R"(
      return JSON.stringify([...document.querySelectorAll('ul[aria-label="Search results"] .library-title')]
                              .map(e => e.textContent));)");
    EXPECT_EQ(found, json::Json::array({"The craft of marginalia (3)"})) << found.dump();

    EXPECT_EQ(policy_violations(), json::Json::array());
    EXPECT_TRUE(fs::exists(screenshot("page-offline-library")));
  });
}

// A 426 from the service: the page blocks itself, shows the update pill,
// and no request but the release check reaches the service any more.
TEST_F(PageE2E, AnUpgradeRequiredAnswerStopsEveryFurtherRequest) {
  seed(3);
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_TRUE(sign_in_stored());
    ASSERT_TRUE(wait_until([&] { return eval(kLocalItemCount) == "3"; })) << eval(kLocalItemCount);
    ASSERT_TRUE(wait_for(library_rows_are(3)));
    pause(1500);  // the prewarm and the first pass have settled
    EXPECT_EQ(eval("return String(!!document.querySelector('[data-testid=\"rail-desktop-update-pill\"]'));"), "false");

    ASSERT_TRUE(service().control("POST", "mode", {{"upgrade_required", true}}));
    const int before = last_request_number(service());
    eval("window.dispatchEvent(new CustomEvent('corvenly:sync-now')); return 'asked';");
    ASSERT_TRUE(wait_for("document.querySelector('[data-testid=\"rail-desktop-update-pill\"]')"))
        << ::testing::PrintToString(service().requests(before));
    // The pass's first request (after its preflight) met the refusal.
    json::Json first;
    for (const auto& request : service().requests(before)) {
      if (request["method"] != "OPTIONS") {
        first = request;
        break;
      }
    }
    EXPECT_EQ(first.value("path", ""), "/api/v2/changes") << first.dump();
    EXPECT_EQ(first["status"], 426) << first.dump();
    pause(1500);  // the update check the 426 started has answered

    // Every trigger from here on stays in the page.
    const int blocked_from = last_request_number(service());
    eval("window.dispatchEvent(new CustomEvent('corvenly:sync-now')); return 'asked';");
    const auto answers = eval_json(R"(
      const read = async (path, init) => {
        const answer = await window.fetch(path, init);
        return { path, status: answer.status, upgrade: answer.headers.get('X-Desktop-Upgrade-Required'),
                 body: await answer.text() };
      };
      return JSON.stringify([
        await read('/api/v2/saved/items?limit=7&offset=0'),
        await read('/api/v2/saved/items', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify({ url: 'https://example.com/blocked' }) }),
        await read('/api/user'),
      ]);)");
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    for (const auto& answer : answers) {
      EXPECT_EQ(answer["status"], 426) << answer.dump();
      EXPECT_EQ(answer["upgrade"], "1") << answer.dump();
      EXPECT_EQ(answer["body"], R"({"error":"desktop_upgrade_required"})") << answer.dump();
    }
    pause(3000);  // a pass, its follow-ups and a revalidation would have gone out by now
    for (const auto& request : service().requests(blocked_from)) {
      EXPECT_TRUE(request.value("path", "").starts_with("/api/v2/desktop/releases")) << request.dump();
    }
    EXPECT_TRUE(fs::exists(screenshot("page-upgrade-required")));
  });
}

}  // namespace
}  // namespace corvenly::testing
