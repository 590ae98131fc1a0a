// The first start after an upgrade, on a store the previous version left:
// its one-time rebuild runs while the window is up; a second start, a link
// and a close meanwhile; a disk too full for the rebuild.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "auth/keychain.hpp"
#include "auth/session.hpp"
#include "db/local_database.hpp"
#include "e2e/page/page_harness.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/store_status.hpp"
#include "support/previous_store.hpp"
#include "support/private_mounts.hpp"

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
// The owner of the previous store's items; nobody the fake service knows,
// so no sync touches them.
constexpr const char* kOwner = "previous-owner";
// Enough items of about 5 KB that the rebuild takes seconds.
constexpr std::size_t kItems = 4000;

fs::path store_file() { return identity::support_dir_location().dir / "corvenly_local.sqlite3"; }

// Holds the rebuild at its first step until released, or, once the test is
// closing the window, until the program has asked the opening to stop.
struct RebuildHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  std::shared_ptr<engine::DesktopEngine> closing;

  std::function<void(std::uint64_t)> hook() {
    return [this](std::uint64_t) {
      std::unique_lock lock(mutex);
      reached = true;
      while (!released && !(closing && closing->opening_stopped())) {
        changed.wait_for(lock, std::chrono::milliseconds(10));
      }
    };
  }
  bool is_reached() {
    std::lock_guard lock(mutex);
    return reached;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void close_with(std::shared_ptr<engine::DesktopEngine> engine) {
    std::lock_guard lock(mutex);
    closing = std::move(engine);
  }
};

std::string store_state() {
  auto raw = db::Connection::open(store_file().string());
  if (!raw) return raw.error();
  auto stmt = raw->prepare(
      "SELECT (SELECT user_version FROM pragma_user_version) || ' ' || "
      "(SELECT count(*) FROM fts_library_items) || ' ' || (SELECT integrity_check FROM pragma_integrity_check)");
  if (!stmt || !*stmt->step()) return "unreadable";
  return stmt->column_text(0).value_or("");
}

bool rebuild_leftovers() {
  for (const auto& entry : fs::directory_iterator(store_file().parent_path())) {
    if (entry.path().filename().string().find(".rebuild") != std::string::npos) return true;
  }
  return false;
}

// The fake service's person, signed in as a later start finds them: the
// session in the keyring and its copy (no token) in the store at `store`.
void sign_in_kept(const fs::path& store) {
  auth::DesktopAuthSession session;
  session.token = "fake-e2e-token";
  session.user_id = "fake-user-1";
  session.email = "reader@example.com";
  session.name = "Sample Reader";
  // Straight into the file: an open through the store would rebuild it.
  auto raw = db::Connection::open(store.string());
  ASSERT_TRUE(raw) << raw.error();
  auto insert = raw->prepare("INSERT INTO desktop_settings (key, value_json) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  auto copy = session;
  copy.token.clear();
  ASSERT_TRUE(insert->bind_text(1, engine::kAuthSessionKey));
  ASSERT_TRUE(insert->bind_text(2, auth::to_json(copy)));
  ASSERT_TRUE(insert->run());
  auth::SecretToolKeychain keychain{std::string(identity::BUNDLE_IDENTIFIER)};
  ASSERT_TRUE(auth::save_session_to_macos_keychain(session, keychain));
}

constexpr const char* kSignedIn = R"(document.querySelector('[data-testid="account-menu-trigger"]') &&
                                     document.querySelector('[data-testid="account-menu-trigger"]')
                                         .textContent.includes('Sample Reader'))";

const std::string kBanner = "document.querySelector('[data-testid=\"banner\"]')";

std::string banner_says(const std::string& words) {
  return kBanner + " && " + kBanner + ".textContent.includes(" + json::dump(json::Json(words)) + ")";
}

// The store's own answers, as the page would get them.
constexpr const char* kOwnerStatus = R"(
  const status = await window.__CORVENLY_IPC__.invoke('desktop_get_status', { userId: 'previous-owner' });
  const found = await window.__CORVENLY_IPC__.invoke('desktop_search_library_items',
                                                     { userId: 'previous-owner', query: '"ke"*', limit: 5 });
  return JSON.stringify({ items: status.local_item_count, found: found.length });)";

// The window and its page are up while the rebuild has not finished (it is
// held at its first step, so this holds on any machine); a second start
// hands over instead of ending this instance; a link given meanwhile
// reaches the page once; the page says the offline copy is being prepared,
// and once it is, the rebuilt store answers, and the program is still
// running a minute later.
TEST_F(PageE2E, TheFirstStartAfterAnUpgradeShowsTheWindowWhileTheStoreIsRebuilt) {
  ASSERT_TRUE(write_previous_store(store_file(), kOwner, kItems));
  sign_in_kept(store_file());
  RebuildHold hold;
  shell_commands::DesktopEngineFactory factory({}, hold.hook());
  engines = &factory;
  const std::string link = "corvenly://auth-callback?code=during-the-rebuild&state=s";
  const int code = run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    EXPECT_EQ(eval("return window.__CORVENLY_STORE_STATUS__.state;"), "preparing");
    ASSERT_TRUE(wait_until([&] { return hold.is_reached(); }));
    ASSERT_TRUE(wait_for(banner_says("preparing the offline copy")))
        << eval("return document.body.innerText;");
    ASSERT_TRUE(wait_for(kSignedIn)) << eval("return document.body.innerText;");  // the keyring answers
    screenshot("upgrade-preparing");

    EXPECT_EQ(start_again({}), 0);
    EXPECT_NE(window(), nullptr);  // this instance goes on
    EXPECT_EQ(eval(R"(
      window.__e2eCallbacks = [];
      window.addEventListener('corvenly:auth-callback', (event) => window.__e2eCallbacks.push(event.detail.url));
      return 'listening';)"),
              "listening");
    EXPECT_EQ(start_again({link}), 0);
    ASSERT_TRUE(wait_for("window.__e2eCallbacks.length > 0"));

    // The calls waiting for the store wait past the release of WebKit's
    // script context, as they do on a large store.
    pause(kPastScriptContextRelease);
    hold.release();
    ASSERT_TRUE(wait_for("window.__CORVENLY_STORE_STATUS__.state === 'ready'"));
    EXPECT_FALSE(eval_json("return JSON.stringify(!!(" + banner_says("preparing the offline copy") + "));")
                     .get<bool>());
    EXPECT_EQ(eval_json(kOwnerStatus), (json::Json{{"items", kItems}, {"found", 5}}));
    EXPECT_EQ(eval_json("return JSON.stringify(window.__e2eCallbacks);"), json::Json::array({link}));
    EXPECT_EQ(std::count(commands().begin(), commands().end(), "desktop_auth_verify_deep_link"), 1);

    pause(60000);  // the window left open a minute after the rebuild
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(eval("return 'still running';"), "still running");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(store_state(), "1 " + std::to_string(kItems) + " ok");
  EXPECT_FALSE(rebuild_leftovers());
}

// Closing the window while the rebuild runs ends the program at once and
// leaves the store as the previous version left it; the next start
// rebuilds it.
TEST_F(PageE2E, ClosingTheWindowDuringTheRebuildEndsTheProgramAndKeepsTheStore) {
  ASSERT_TRUE(write_previous_store(store_file(), kOwner, kItems));
  RebuildHold hold;
  shell_commands::DesktopEngineFactory factory({}, hold.hook());
  engines = &factory;
  const int code = run_program([&] {
    ASSERT_TRUE(wait_until([&] { return hold.is_reached(); }));
    hold.close_with(app().state().get<engine::DesktopEngine>());
    gtk_window_close(window());
    ASSERT_TRUE(wait_until([&] { return window() == nullptr; }));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(store_state(), "0 " + std::to_string(kItems) + " ok");
  EXPECT_FALSE(rebuild_leftovers());
  auto next = db::LocalDatabase::open_file(store_file());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->rebuild().kind, db::Rebuild::Done);
}

// The previous store on a disk with too little room for the rebuild: the
// person stays signed in (the session is in the keyring), the store opens as
// it was and still answers, and the page says why in plain words. Needs
// root, for a small tmpfs in a mount namespace of the test's own.
TEST_F(PageE2E, OnAFullDiskThePersonStaysSignedInAndIsToldWhy) {
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  const fs::path made = home() / "made" / "corvenly_local.sqlite3";
  ASSERT_TRUE(write_previous_store(made, kOwner, 2000));
  sign_in_kept(made);
  const fs::path support = store_file().parent_path();
  fs::create_directories(support);
  const auto size = fs::file_size(made);
  ASSERT_TRUE(mount_tmpfs(support, size + size / 10));
  fs::copy_file(made, store_file());
  seed(3);
  run_program([&] {
    ASSERT_TRUE(wait_for("window.__CORVENLY_STORE_STATUS__ && window.__CORVENLY_STORE_STATUS__.notice"));
    EXPECT_EQ(eval("return window.__CORVENLY_STORE_STATUS__.notice;"), shell_commands::kDiskFullNotice);
    ASSERT_TRUE(wait_for(banner_says("disk is full"))) << eval("return document.body.innerText;");
    ASSERT_TRUE(wait_for(kSignedIn)) << eval("return document.body.innerText;");
    screenshot("upgrade-disk-full");
    EXPECT_EQ(eval_json(kOwnerStatus), (json::Json{{"items", 2000}, {"found", 5}}));
  });
  EXPECT_FALSE(rebuild_leftovers());
  EXPECT_EQ(store_state().substr(0, 2), "0 ");  // tried again at the next start
  unmount(support);
}

}  // namespace
}  // namespace corvenly::testing
