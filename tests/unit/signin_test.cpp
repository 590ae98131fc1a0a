#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <limits>
#include <span>
#include <sstream>
#include <thread>

#include "auth/callback.hpp"
#include "auth/keychain.hpp"
#include "auth/pkce.hpp"
#include "auth/session.hpp"
#include "db/store_rebuild.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/signin_defaults.hpp"
#include "vault/naming.hpp"
#include "support/auth_fakes.hpp"
#include "support/dying_files.hpp"
#include "support/fault_points.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/hung_files.hpp"
#include "support/shell_commands_harness.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using auth::DesktopAuthSession;
using engine::DesktopEngine;
using testing::FixedClock;
using testing::read_file;
using testing::TempDir;
using testing::write_script;

constexpr std::int64_t kNow = 1'700'000'000'000;

engine::EngineEnvironment environment(auth::Keychain& keychain, auth::UrlOpener& opener) {
  engine::EngineEnvironment env;
  env.hardware = models::profile_for(std::uint64_t{16} << 30, "x86_64");
  env.keychain = &keychain;
  env.url_opener = &opener;
  return env;
}

std::unique_ptr<DesktopEngine> file_engine(const fs::path& db, auth::Keychain& keychain,
                                           auth::UrlOpener& opener) {
  auto made = DesktopEngine::new_file(db, environment(keychain, opener));
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

std::unique_ptr<DesktopEngine> memory_engine(auth::Keychain& keychain, auth::UrlOpener& opener) {
  auto made = DesktopEngine::new_in_memory(environment(keychain, opener));
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

std::optional<std::string> setting(DesktopEngine& engine, std::string_view key) {
  auto db = engine.store.lock_ignoring_poison();
  return db->get_setting(key).value();
}

void put_setting(DesktopEngine& engine, std::string_view key, std::string_view value) {
  auto db = engine.store.lock_ignoring_poison();
  ASSERT_TRUE(db->set_setting(key, value));
}

std::optional<auth::PkceAuthAttempt> held_attempt(DesktopEngine& engine) {
  return *engine.pending_pkce.lock_ignoring_poison();
}

Result<auth::StartPkceResponse> start(DesktopEngine& engine, bool open_browser = false,
                                      std::string_view domain = "tenant.example.com",
                                      std::int64_t now = kNow) {
  return engine.start_pkce_auth(domain, "client123", "https://api.example/", std::nullopt,
                                std::nullopt, now, open_browser);
}

std::string callback(std::string_view state, std::string_view code = "CODE") {
  return std::string(auth::kCallbackPrefix) + "?code=" + std::string(code) +
         "&state=" + std::string(state);
}

DesktopAuthSession session_of(std::string user, std::string token = "tok-secret-1") {
  DesktopAuthSession s;
  s.token = std::move(token);
  s.user_id = std::move(user);
  s.email = "person@example.com";
  s.name = "Pat";
  s.expires_at_ms = kNow + 3'600'000;
  return s;
}

void add_item(DesktopEngine& engine, std::string id, std::string user) {
  db::LocalLibraryItem item;
  item.id = std::move(id);
  item.user_id = std::move(user);
  auto db = engine.store.lock_ignoring_poison();
  ASSERT_TRUE(db->upsert_library_items_batch({item}));
}

std::uint64_t item_count(DesktopEngine& engine, std::string_view user) {
  auto db = engine.store.lock_ignoring_poison();
  return db->count_library_items(user).value();
}

// Every answer kept, whoever's.
std::size_t cache_count(DesktopEngine& engine) {
  auto db = engine.store.lock_ignoring_poison();
  auto count = db->connection().prepare("SELECT count(*) FROM local_api_cache").value();
  EXPECT_TRUE(count.step().value());
  return static_cast<std::size_t>(count.column_int64(0).value());
}

struct SigninTest : ::testing::Test {
  TempDir dir;
  fs::path db_path = dir.path / "corvenly_local.sqlite3";
  testing::MemoryKeychain keychain;
  testing::RecordingUrlOpener opener;
};

// ------------------------------------------------------------ the attempt

TEST_F(SigninTest, StartHoldsTheAttemptInMemoryAndInTheSettings) {
  auto engine = file_engine(db_path, keychain, opener);
  const auto response = start(*engine, /*open_browser=*/false);
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->opened_system_browser);
  EXPECT_TRUE(opener.opened.empty());

  const auto held = held_attempt(*engine);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, response->state);
  EXPECT_EQ(held->code_challenge, response->code_challenge);
  EXPECT_EQ(held->redirect_uri, response->redirect_uri);
  EXPECT_EQ(held->api_origin, "https://api.example");
  EXPECT_EQ(held->created_at_ms, kNow);
  EXPECT_EQ(setting(*engine, "pending_pkce"), auth::to_json(*held));
  // The verifier stays inside the engine.
  EXPECT_EQ(response->authorize_url.find(held->code_verifier), std::string::npos);
  EXPECT_EQ(auth::to_json(*response).find(held->code_verifier), std::string::npos);

  const auto opened = start(*engine, /*open_browser=*/true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->opened_system_browser);
  EXPECT_EQ(opener.opened, std::vector<std::string>{opened->authorize_url});
  EXPECT_TRUE(opened->authorize_url.starts_with("https://tenant.example.com/authorize?"));
}

// Refusals before anything is held leave an earlier attempt pending; a
// browser failure comes after the attempt is kept.
TEST_F(SigninTest, StartFailures) {
  struct Case {
    const char* name;
    std::string domain;
    bool random_fails;
    bool browser_fails;
    std::string error;
    bool replaces_attempt;
  };
  const Case cases[] = {
      {"blank domain", "   ", false, false, "Auth0 domain and client_id are required", false},
      {"only prefixes", "https://http:///", false, false, "Auth0 domain and client_id are required",
       false},
      {"domain with a path", "evil.example/x?a=", false, false,
       "Auth0 domain must be a host name with an optional port", false},
      {"domain with user info", "user@evil.example", false, false,
       "Auth0 domain must be a host name with an optional port", false},
      {"random source fails", "tenant.example.com", true, false, "getrandom failed", false},
      {"browser fails", "tenant.example.com", false, true,
       "macOS /usr/bin/open returned non-zero status", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingUrlOpener browser;
    testing::CountingRandom random;
    auto env = environment(keychain, browser);
    env.random = &random;
    auto engine = std::move(*DesktopEngine::new_in_memory(env));
    const auto first = start(*engine);
    ASSERT_TRUE(first);
    const auto stored_first = setting(*engine, "pending_pkce");

    if (c.random_fails) random.error = "getrandom failed";
    if (c.browser_fails) browser.error = std::string(auth::kOpenerNonZero);
    const auto second = start(*engine, /*open_browser=*/true, c.domain);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), c.error);
    EXPECT_EQ(browser.opened.size(), c.browser_fails ? 1u : 0u);
    const auto held = held_attempt(*engine);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state != first->state, c.replaces_attempt);
    EXPECT_EQ(setting(*engine, "pending_pkce") != stored_first, c.replaces_attempt);
  }
}

TEST_F(SigninTest, SecondStartReplacesTheFirstAndVerifyForgetsOnSuccess) {
  auto engine = file_engine(db_path, keychain, opener);
  const auto first = *start(*engine);
  const auto second = *start(*engine);
  const auto verifier = held_attempt(*engine)->code_verifier;

  EXPECT_EQ(engine->verify_deep_link_callback(callback(first.state), kNow + 1).error(),
            "PKCE state mismatch on auth callback");
  // The refusal kept the attempt: the right callback still passes.
  const auto payload = engine->verify_deep_link_callback(callback(second.state), kNow + 2);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->payload, (auth::VerifiedPkceExchangePayload{"CODE", verifier,
                                                          second.redirect_uri,
                                                          "https://api.example"}));
  EXPECT_FALSE(held_attempt(*engine));
  EXPECT_EQ(setting(*engine, "pending_pkce"), std::nullopt);
  EXPECT_EQ(engine->verify_deep_link_callback(callback(second.state), kNow + 3).error(),
            "No pending desktop sign-in attempt found");
}

TEST_F(SigninTest, PendingAttemptSurvivesARestart) {
  std::string state;
  std::string verifier;
  {
    auto engine = file_engine(db_path, keychain, opener);
    state = start(*engine)->state;
    verifier = held_attempt(*engine)->code_verifier;
  }
  auto restarted = file_engine(db_path, keychain, opener);
  EXPECT_FALSE(held_attempt(*restarted));
  // A refused callback loads the stored attempt and keeps it.
  EXPECT_EQ(restarted->verify_deep_link_callback(callback(state), kNow + 600'001).error(),
            "Desktop sign-in attempt expired; please sign in again");
  EXPECT_TRUE(held_attempt(*restarted));
  EXPECT_TRUE(setting(*restarted, "pending_pkce"));

  const auto payload = restarted->verify_deep_link_callback(callback(state), kNow + 600'000);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->payload.code_verifier, verifier);
  EXPECT_EQ(setting(*restarted, "pending_pkce"), std::nullopt);

  auto third = file_engine(db_path, keychain, opener);
  EXPECT_EQ(third->verify_deep_link_callback(callback(state), kNow).error(),
            "No pending desktop sign-in attempt found");
}

TEST_F(SigninTest, UnreadableStoredAttemptCountsAsNone) {
  auto engine = memory_engine(keychain, opener);
  put_setting(*engine, "pending_pkce", R"({"state":"S"})");
  EXPECT_EQ(engine->verify_deep_link_callback(callback("S"), kNow).error(),
            "No pending desktop sign-in attempt found");
  // The callback's own errors come first.
  EXPECT_EQ(engine->verify_deep_link_callback("corvenly://other?code=C&state=S", kNow).error(),
            "Unsupported deep-link callback URI");
}

// ---------------------------------------------------------- the session

TEST_F(SigninTest, KeychainSessionRoundTripAcrossARestart) {
  const auto session = session_of("user-1");
  {
    auto engine = file_engine(db_path, keychain, opener);
    const auto stored = engine->set_auth_session(session);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, session);  // token included
    auto copy = session;
    copy.token.clear();
    EXPECT_EQ(setting(*engine, "auth_session"), auth::to_json(copy));
    ASSERT_TRUE(keychain.item);
    EXPECT_EQ(*keychain.item, auth::base64url_encode(auth::to_json(session)));
    EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "user-1");
  }
  auto restarted = file_engine(db_path, keychain, opener);
  EXPECT_EQ(restarted->get_auth_session().value(), session);
}

// get in keychain mode: token, user id and expiry from the keychain; the
// missing profile fields from the stored copy of the same user. A copy of
// another user: the store was signed in for them, and the keyring's person
// is nobody here (their rows are not this person's).
TEST_F(SigninTest, KeychainCopyFilledFromTheStoredCopyOfTheSameUser) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_copy;
    std::optional<std::string> email;
    bool signed_in = true;
  };
  const Case cases[] = {
      {"same user", R"({"token":"","user_id":"u","email":"e@x","name":"Other"})", "e@x"},
      {"another user", R"({"token":"","user_id":"U","email":"e@x"})", std::nullopt, false},
      {"no copy", std::nullopt, std::nullopt},
      {"unreadable copy", R"({"user_id":"u","email":"e@x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto engine = file_engine(d.path / "db.sqlite3", keychain, opener);
    DesktopAuthSession in_keychain{"tok", "u", std::nullopt, "Pat", std::nullopt, 5};
    keychain.item = auth::base64url_encode(auth::to_json(in_keychain));
    if (c.stored_copy) put_setting(*engine, "auth_session", *c.stored_copy);
    auto expected = in_keychain;
    expected.email = c.email;
    EXPECT_EQ(engine->get_auth_session().value(), c.signed_in ? std::optional(expected) : std::nullopt);
  }

  // No keychain item, or a blank token in it: signed out, whatever the copy.
  auto engine = file_engine(db_path, keychain, opener);
  put_setting(*engine, "auth_session", R"({"token":"t","user_id":"u"})");
  keychain.item.reset();
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  keychain.item = auth::base64url_encode(R"({"token":" ","user_id":"u"})");
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
}

// The release program's keychain, with a stand-in secret-tool that keeps
// the item in a file and logs its arguments and standard input.
TEST_F(SigninTest, SecretNeverInAnArgumentList) {
  const std::string d = "'" + dir.path.string() + "'";
  const auto tool = dir.path / "secret-tool";
  write_script(tool, "d=" + d + "\n"
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$d/argv.log\"\n"
               "echo >> \"$d/argv.log\"\n"
               "input=$(cat; echo .)\n"
               "printf '%s' \"${input%.}\" >> \"$d/stdin.log\"\n"
               "case \"$1\" in\n"
               "  store) printf '%s' \"${input%.}\" > \"$d/item\";;\n"
               "  lookup) [ -e \"$d/item\" ] || exit 1; cat \"$d/item\";;\n"
               "  clear) [ -e \"$d/item\" ] || exit 1; rm \"$d/item\";;\n"
               "esac\n");
  auth::SecretToolKeychain tool_keychain(std::string(identity::BUNDLE_IDENTIFIER), tool.string());

  const auto session = session_of("user-1", "tok-very-secret");
  const auto secret = auth::base64url_encode(auth::to_json(session));
  ASSERT_TRUE(file_engine(db_path, tool_keychain, opener)->set_auth_session(session));
  auto restarted = file_engine(db_path, tool_keychain, opener);
  EXPECT_EQ(restarted->get_auth_session().value(), session);
  ASSERT_TRUE(restarted->clear_auth_session());
  EXPECT_EQ(restarted->get_auth_session().value(), std::nullopt);

  const auto argv = read_file(dir.path / "argv.log");
  const std::string attrs =
      "[service][" + std::string(identity::BUNDLE_IDENTIFIER) + "][account][session_jwt]";
  // A first sign-in reads what the keyring held, to put it back should the
  // store's part fail; a lookup that finds nothing is told from a locked
  // item by a search.
  EXPECT_EQ(argv, "[lookup]" + attrs + "\n[search]" + attrs + "\n[store][--label=" +
                      std::string(identity::BUNDLE_IDENTIFIER) + " session]" + attrs + "\n[lookup]" + attrs +
                      "\n[clear]" + attrs + "\n[lookup]" + attrs + "\n[search]" + attrs + "\n");
  EXPECT_EQ(argv.find(session.token), std::string::npos);
  EXPECT_EQ(argv.find(secret), std::string::npos);
  EXPECT_EQ(read_file(dir.path / "stdin.log"), secret);
  // Nor does the database (or its journal) hold the token.
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    if (!entry.path().filename().string().starts_with(db_path.filename().string())) continue;
    EXPECT_EQ(read_file(entry.path()).find(session.token), std::string::npos) << entry.path();
  }
}

TEST_F(SigninTest, SetRefusesBlankTokenOrUserAndWritesNothing) {
  struct Case {
    std::string token, user_id, error;
  };
  constexpr std::string_view kRequired = "Session token and user_id are required";
  // A token no request header can carry would fail every request while the
  // person is shown signed in.
  constexpr std::string_view kOneLine = "Session token must be one line of text";
  const Case cases[] = {
      {"", "u", std::string(kRequired)},
      {" \t\u3000", "u", std::string(kRequired)},
      {"tok", "", std::string(kRequired)},
      {"tok", "\n ", std::string(kRequired)},
      {"tok\r\nX-Other: 1", "u", std::string(kOneLine)},
      {"tok\n", "u", std::string(kOneLine)},
      {std::string("to\0k", 4), "u", std::string(kOneLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "|" + c.user_id);
    TempDir d;
    testing::MemoryKeychain fresh;
    auto engine = file_engine(d.path / "db.sqlite3", fresh, opener);
    EXPECT_EQ(engine->set_auth_session(session_of(c.user_id, c.token)).error(), c.error);
    EXPECT_EQ(fresh.saves, 0);
    EXPECT_EQ(setting(*engine, "auth_session"), std::nullopt);
  }
  // Accepted values are kept as given, untrimmed.
  auto engine = memory_engine(keychain, opener);
  const auto padded = session_of(" u ", " t ");
  ASSERT_TRUE(engine->set_auth_session(padded));
  EXPECT_EQ(engine->get_auth_session().value(), padded);
}

// Without a working keyring sign-in fails and the token goes nowhere else.
TEST_F(SigninTest, KeychainFailureFailsSignInWithoutStoringTheToken) {
  auto engine = file_engine(db_path, keychain, opener);
  keychain.save_error = std::string(auth::kKeychainStoreFailed);
  EXPECT_EQ(engine->set_auth_session(session_of("u")).error(),
            "Failed to store session in macOS Keychain");
  EXPECT_EQ(setting(*engine, "auth_session"), std::nullopt);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
}

TEST_F(SigninTest, InMemoryEngineKeepsTheWholeSessionInTheSettings) {
  auto engine = memory_engine(keychain, opener);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  const auto session = session_of("u");
  ASSERT_TRUE(engine->set_auth_session(session));
  EXPECT_EQ(setting(*engine, "auth_session"), auth::to_json(session));
  EXPECT_EQ(engine->get_auth_session().value(), session);
  EXPECT_EQ(keychain.saves + keychain.loads, 0);

  put_setting(*engine, "auth_session", R"({"token":"  ","user_id":"u"})");
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  put_setting(*engine, "auth_session", R"({"user_id":"u"})");
  EXPECT_EQ(engine->get_auth_session().error(), "missing field `token`");
}

// The session caches are reset for another user and for items stored
// before sign-in; the same user keeps the mirror.
TEST_F(SigninTest, AccountSwitchResetsTheSessionCaches) {
  struct Case {
    const char* name;
    std::optional<std::string> signed_in;
    std::string item_owner;
    std::string new_user;
    bool reset;
  };
  const Case cases[] = {
      {"same user", "alice", "alice", "alice", false},
      {"another user", "alice", "alice", "bob", true},
      {"first sign-in, empty mirror", std::nullopt, "", "alice", false},
      {"first sign-in over local-user items", std::nullopt, "local-user", "alice", true},
      {"stored copy of another user, empty mirror", "bob", "", "alice", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::MemoryKeychain fresh;
    auto engine = file_engine(d.path / "db.sqlite3", fresh, opener);
    if (c.signed_in) {
      ASSERT_TRUE(engine->set_auth_session(session_of(*c.signed_in)));
    }
    if (!c.item_owner.empty()) add_item(*engine, "item-1", c.item_owner);
    ASSERT_TRUE(engine->put_api_cache("u", "k", "{}", 1));
    put_setting(*engine, "vault_config", R"({"enabled":true})");

    const auto stored = engine->set_auth_session(session_of(c.new_user, "tok-2"));
    ASSERT_TRUE(stored) << stored.error();
    const auto items = c.item_owner.empty() ? 0 : item_count(*engine, c.item_owner);
    EXPECT_EQ(items, c.reset || c.item_owner.empty() ? 0u : 1u);
    EXPECT_EQ(cache_count(*engine), c.reset ? 0u : 1u);
    EXPECT_EQ(setting(*engine, "vault_config"), R"({"enabled":true})");
    EXPECT_EQ(engine->get_auth_session().value()->user_id, c.new_user);
  }
}

TEST_F(SigninTest, SignOutClearsTheRightKeys) {
  auto engine = file_engine(db_path, keychain, opener);
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  add_item(*engine, "item-1", "u");
  ASSERT_TRUE(engine->put_api_cache("u", "k", "{}", 1));
  const auto attempt = *start(*engine);
  put_setting(*engine, "vault_config", R"({"enabled":false})");
  put_setting(*engine, "intake_last_pass", R"({"last_checked_at":null})");

  ASSERT_TRUE(engine->clear_auth_session());
  EXPECT_FALSE(keychain.item);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(setting(*engine, "auth_session"), std::nullopt);
  EXPECT_EQ(setting(*engine, "intake_last_pass"), std::nullopt);
  EXPECT_EQ(item_count(*engine, "u"), 0u);
  EXPECT_EQ(cache_count(*engine), 0u);
  // The attempt goes from memory and from the store: a callback begun
  // before the sign-out signs nobody in after it, in this run or the next.
  EXPECT_FALSE(held_attempt(*engine));
  EXPECT_EQ(setting(*engine, "pending_pkce"), std::nullopt);
  EXPECT_EQ(engine->verify_deep_link_callback(callback(attempt.state), kNow).error(),
            "No pending desktop sign-in attempt found");
  EXPECT_EQ(file_engine(db_path, keychain, opener)->verify_deep_link_callback(callback(attempt.state), kNow).error(),
            "No pending desktop sign-in attempt found");
  // Kept: the folder choices.
  EXPECT_EQ(setting(*engine, "vault_config"), R"({"enabled":false})");
  // Signing out twice is fine.
  EXPECT_TRUE(engine->clear_auth_session());
}

// A failed keychain delete is reported, and nothing else is undone: the
// person is still signed in, consistently, and can try again. Only a
// sign-in begun before it is over: it went when the sign-out began.
TEST_F(SigninTest, SignOutReportsAFailedKeychainDelete) {
  auto engine = file_engine(db_path, keychain, opener);
  const auto session = session_of("u");
  ASSERT_TRUE(engine->set_auth_session(session));
  add_item(*engine, "item-1", "u");
  (void)start(*engine);
  keychain.remove_error = std::string(auth::kKeychainDeleteFailed);

  EXPECT_EQ(engine->clear_auth_session().error(), "Failed to delete session from macOS Keychain");
  EXPECT_EQ(engine->get_auth_session().value(), session);
  EXPECT_TRUE(setting(*engine, "auth_session"));
  EXPECT_EQ(item_count(*engine, "u"), 1u);
  EXPECT_FALSE(held_attempt(*engine));
  EXPECT_EQ(setting(*engine, "pending_pkce"), std::nullopt);

  keychain.remove_error.reset();
  ASSERT_TRUE(engine->clear_auth_session());
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
}

// ---------------------------------------------------- what sign-out leaves

// Texts of the person that a sign-out must leave nowhere in the store.
constexpr std::string_view kPersonTexts[] = {"Quokka", "marmalade", "pat.quill@example.com"};

db::LocalLibraryItem person_item(std::string id, std::string user, std::string title) {
  db::LocalLibraryItem item;
  item.id = std::move(id);
  item.user_id = std::move(user);
  item.title = std::move(title);
  item.content = "Notes on marmalade and the orchard.";
  item.saved_at = "2024-01-01T00:00:00Z";
  item.updated_at = item.saved_at;
  return item;
}

vault::VaultDocument markdown_of(std::string id, std::string title) {
  vault::VaultDocument d;
  d.item_id = std::move(id);
  d.kind = "article";
  d.title = std::move(title);
  d.markdown = "# " + d.title + "\n\nNotes on marmalade.\n";
  return d;
}

fs::path markdown_path(const fs::path& folder, const vault::VaultDocument& d) {
  return folder / vault::document_rel_paths(d.item_id, d.title, d.space_name).markdown;
}

// The person's store as a sign-out finds it: session, items, a cached list,
// two Markdown copies (the second edited by the person), the record of a
// file left behind in a folder the person moved away from (gone since).
struct PersonOnDisk {
  fs::path folder;
  vault::VaultDocument unchanged = markdown_of("i1", "Quokka orchard");
  vault::VaultDocument edited = markdown_of("i2", "Quokka diary");
  std::string edit = "# Quokka diary\n\nThe person's own words.\n";

  void make(DesktopEngine& engine) {
    auto session = session_of("u");
    session.email = "pat.quill@example.com";
    ASSERT_TRUE(engine.set_auth_session(session));
    {
      auto db = engine.store.lock_ignoring_poison();
      ASSERT_TRUE(db->upsert_library_items_batch(
          {person_item("i1", "u", "Quokka orchard"), person_item("i2", "u", "Quokka diary")}));
      ASSERT_TRUE(db->put_api_cache("u", "/api/v2/saved/items?limit=50", R"({"items":[{"title":"Quokka orchard"}]})", 1));
      db::VaultFileRecord gone{"i3", "Quokka left.md", std::string(64, 'a'), std::nullopt, std::nullopt,
                               std::nullopt, "2024-01-01T00:00:00Z"};
      fs::create_directories(folder.parent_path() / "Old Markdown");
      ASSERT_TRUE(db->leave_vault_root((folder.parent_path() / "Old Markdown").string(), {gone}, {}));
    }
    ASSERT_TRUE(engine.set_vault_config(engine::VaultConfig{true, folder.string(), std::nullopt}, std::nullopt));
    const auto written = engine.vault_write({unchanged, edited});
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(written->written, 2u);
    testing::write_file(markdown_path(folder, edited), edit);
  }
};

// Texts of the person who signs in after the first one.
constexpr std::string_view kNextPersonTexts[] = {"Wombat", "gooseberry", "kit.vale@example.com"};

// What the store file and its log hold of the texts.
std::vector<std::string> texts_in(const fs::path& store_file, std::span<const std::string_view> texts) {
  std::vector<std::string> found;
  for (const auto& file : {store_file, fs::path(store_file.string() + "-wal")}) {
    const std::string bytes = read_file(file);
    for (const auto text : texts) {
      if (bytes.find(text) != std::string::npos) found.push_back(file.filename().string() + ": " + std::string(text));
    }
  }
  return found;
}

std::vector<std::string> person_texts_in(const fs::path& store_file) { return texts_in(store_file, kPersonTexts); }

// The second person ("v") signed in, with an item and a cached answer.
void make_next_person(DesktopEngine& engine) {
  auto session = session_of("v", "tok-v");
  session.email = "kit.vale@example.com";
  ASSERT_TRUE(engine.set_auth_session(session));
  auto item = person_item("v1", "v", "Wombat burrow");
  item.content = "Notes on gooseberry and the hedge.";
  auto db = engine.store.lock_ignoring_poison();
  ASSERT_TRUE(db->upsert_library_items_batch({item}));
  ASSERT_TRUE(db->put_api_cache("v", "/api/v2/saved/items?limit=50", R"({"items":[{"title":"Wombat burrow"}]})", 1));
}

// The state a signed-out start must find: nothing of the person shown or
// kept, the Markdown copies the person did not change gone, the edited one
// still there.
void expect_signed_out_whole(DesktopEngine& engine, const fs::path& store_file, const PersonOnDisk& person) {
  EXPECT_EQ(engine.get_auth_session().value(), std::nullopt);
  EXPECT_EQ(engine.resolve_effective_user_id(std::nullopt), "local-user");
  EXPECT_EQ(item_count(engine, "u"), 0u);
  EXPECT_EQ(cache_count(engine), 0u);
  EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
  {
    auto db = engine.store.lock_ignoring_poison();
    EXPECT_EQ(db->vault_item_ids().value(), std::vector<std::string>{});
    EXPECT_TRUE(db->vault_files_left_behind().value().empty());
  }
  EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
  EXPECT_EQ(read_file(markdown_path(person.folder, person.edited)), person.edit);
}

// The store file, its log and the folder ledgers keep nothing of the
// person: the index's old segments and the deleted pages are gone too.
TEST_F(SigninTest, SignOutLeavesNoTextOfThePersonInTheStoreFile) {
  PersonOnDisk person{dir.path / "Markdown"};
  auto engine = file_engine(db_path, keychain, opener);
  person.make(*engine);
  ASSERT_FALSE(person_texts_in(db_path).empty());

  ASSERT_TRUE(engine->clear_auth_session());
  EXPECT_FALSE(keychain.item);
  expect_signed_out_whole(*engine, db_path, person);
  EXPECT_EQ(fs::file_size(db_path.string() + "-wal"), 0u);
  // The folder choice is the computer's, not the person's.
  EXPECT_TRUE(setting(*engine, "vault_config"));
}

// A sign-out killed at each of its steps: the next start finds the person
// signed in with everything, or signed out with nothing of theirs.
TEST_F(SigninTest, ASignOutKilledAtAnyStepIsFinishedByTheNextStart) {
  struct Case {
    const char* name;
    bool die_before_keychain, die_after_keychain;
    std::optional<std::size_t> die_at_file_change;
  };
  const Case cases[] = {
      {"before the keychain item is removed", true, false, std::nullopt},
      {"after the keychain item is removed", false, true, std::nullopt},
      {"at the first Markdown copy removed", false, false, 0},
      {"not killed", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path store_file = d.path / "corvenly_local.sqlite3";
    const fs::path item = d.path / "keychain-item";
    PersonOnDisk person{d.path / "Markdown"};
    {
      testing::FileKeychain kept(item);
      auto engine = file_engine(store_file, kept, opener);
      person.make(*engine);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing::FileKeychain dying(item);
      dying.die_before_remove = c.die_before_keychain;
      dying.die_after_remove = c.die_after_keychain;
      testing::DyingFiles files;
      files.die_at = c.die_at_file_change;
      auto env = environment(dying, opener);
      env.files = &files;
      auto engine = DesktopEngine::new_file(store_file, env);
      ::_exit(engine && (*engine)->clear_auth_session() ? 0 : 2);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    EXPECT_EQ(killed, std::string_view(c.name) != "not killed");

    testing::FileKeychain kept(item);
    auto engine = file_engine(store_file, kept, opener);
    // Every kill here comes after the sign-out was begun.
    EXPECT_FALSE(kept.has_item());
    expect_signed_out_whole(*engine, store_file, person);
  }
}

// The start's own way of opening the store (on a thread, the window not
// waiting) finishes a sign-out a kill cut short too, and nobody reads as
// signed in while it opens.
TEST_F(SigninTest, TheBackgroundOpenFinishesASignOutCutShort) {
  PersonOnDisk person{dir.path / "Markdown"};
  {
    auto engine = file_engine(db_path, keychain, opener);
    person.make(*engine);
  }
  testing::write_file(db_path.string() + ".signing-out", "");  // killed before the keychain step
  auto engine = DesktopEngine::open_in_background(db_path, {}, environment(keychain, opener));
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "local-user");
  engine->wait_until_open();
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  // The rest of the resume runs once the store is handed out: waited for here.
  engine->stop_opening();
  EXPECT_FALSE(keychain.item);
  expect_signed_out_whole(*engine, db_path, person);
}

// The keyring's answers crossed with each keyring step, through the
// release program's keychain (secret-tool, here a stand-in): the one call
// of the step answers as the row says, every other call works, and then
// the computer starts again with a keyring that works. A keyring that never
// answers is given 100 ms a run; a call stopped before it answered (its
// bound, the way out, a signal) may have happened, and a late one does
// happen once it was stopped (its keyring's daemon makes it, however far
// the tool got before its bound on a busy machine). After every row: nobody is signed in who was
// told signed out or whose sign-out went ahead, nobody's rows are beside
// another person's session, the store opens, and the words are true.
TEST(KeyringStates, EveryAnswerAtEveryStep) {
  // What a save or delete did.
  enum class Change { Made, Refused, Lands, Stopped };
  struct Case {
    std::string answer;
    std::string read;    // the read's words: who it reads ("u", "" for nobody) or the error
    std::string empty;   // the same with no item there
    std::string save;    // the save's: "" or the error
    std::string remove;  // the delete's: "" or the error
    Change change;
  };
  const std::string bound = "secret-tool did not finish within 100 milliseconds and was stopped";
  const std::string quitting = "secret-tool was stopped: the program is quitting";
  const std::string dbus = "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY";
  const std::string read = "Failed to read session from macOS Keychain: ";
  const std::string store = "Failed to store session in macOS Keychain";
  const std::string remove = "Failed to delete session from macOS Keychain: ";
  const Case cases[] = {
      {"at once", "u", "", "", "", Change::Made},
      {"no item", "", "", "", "", Change::Made},
      {"locked", read + "the keyring is locked", "", store, remove + "the keyring is locked", Change::Refused},
      {"garbage", "", "", store, remove + "\uFFFD\uFFFD", Change::Refused},
      {"broken", read + dbus, read + dbus, store, remove + dbus, Change::Refused},
      {"missing", read + "No such file or directory", read + "No such file or directory",
       "No such file or directory", remove + "No such file or directory", Change::Refused},
      {"late", read + bound, read + bound, bound, remove + bound, Change::Lands},
      {"hung", read + bound, read + bound, bound, remove + bound, Change::Stopped},
      {"killed", read + "secret-tool was ended by signal 9", read + "secret-tool was ended by signal 9", store,
       remove + "secret-tool was ended by signal 9", Change::Stopped},
      {"quit", read + quitting, read + quitting, quitting, remove + quitting, Change::Stopped},
  };

  enum class Call { Load, Save, Remove };
  // The call of the step goes to `answering`, every other to `working`.
  struct Routed final : auth::Keychain {
    Routed(auth::Keychain& working, auth::Keychain& answering, Call call)
        : working(working), answering(answering), call(call) {}
    auth::Keychain& working;
    auth::Keychain& answering;
    Call call;
    auth::Keychain& to(Call c) { return c == call ? answering : working; }
    auth::KeychainChange save(std::string_view secret) override { return to(Call::Save).save(secret); }
    Result<std::optional<std::string>> load() override { return to(Call::Load).load(); }
    auth::KeychainChange remove() override { return to(Call::Remove).remove(); }
  };
  // One computer: its store, its keyring, and the keychain of the step.
  struct Computer {
    TempDir dir;
    fs::path db = dir.path / "corvenly_local.sqlite3";
    fs::path tool = testing::write_secret_tool_stand_in(dir.path);
    testing::RecordingUrlOpener opener;
    auth::SecretToolKeychain working{std::string(identity::BUNDLE_IDENTIFIER), tool.string()};
    testing::QuittingRunner quitting;
    testing::LateKeyringRunner late{process::SystemRunner::instance()};
    std::optional<auth::SecretToolKeychain> answering;
    std::optional<Routed> routed;
    std::string answer;
    std::string action;

    Computer(std::string_view how, Call call)
        : answer(how), action(call == Call::Load ? "lookup" : call == Call::Save ? "store" : "clear") {
      process::Limits limits = tools::kSecretToolLimits;
      if (how == "late" || how == "hung") limits.deadline = std::chrono::milliseconds(100);
      if (how == "quit") {
        quitting.only = action;
        limits.deadline = std::chrono::seconds(60);
      }
      process::Runner& runner = how == "quit"   ? static_cast<process::Runner&>(quitting)
                                : how == "late" ? static_cast<process::Runner&>(late)
                                                : process::SystemRunner::instance();
      answering.emplace(std::string(identity::BUNDLE_IDENTIFIER),
                        how == "missing" ? (dir.path / "none").string() : tool.string(), runner, limits);
      routed.emplace(working, *answering, call);
    }
    // u signed in, with an item and a cached answer.
    void sign_in_u() {
      auto engine = file_engine(db, working, opener);
      ASSERT_TRUE(engine->set_auth_session(session_of("u", "tok-u")));
      add_item(*engine, "i-u", "u");
      ASSERT_TRUE(engine->put_api_cache("u", "/api/v2/saved/items?limit=50", "{}", 1));
    }
    // Just before the step: the keyring answers the step's call as the row
    // says (the stand-in goes by the call's action).
    void before() {
      if (answer == "no item") fs::remove(dir.path / "item");
      const bool plain = answer == "at once" || answer == "no item" || answer == "missing";
      const std::string mode = answer == "quit" || answer == "late" ? "hung" : plain ? "" : answer;
      testing::write_file(dir.path / ("mode." + action), mode);
      if (answer == "locked") testing::write_file(dir.path / "mode.search", mode);
    }
    // What was asked lands (a late call), and the keyring works again.
    void settle() {
      if (answer == "late") {
        late.wait_landed();
        EXPECT_TRUE(fs::exists(dir.path / "landed"));
      }
      for (const char* action : {"lookup", "store", "clear", "search"}) {
        fs::remove(dir.path / (std::string("mode.") + action));
      }
    }
    std::unique_ptr<DesktopEngine> start(auth::Keychain& keychain) {
      auto engine = DesktopEngine::open_in_background(db, {}, environment(keychain, opener));
      engine->wait_until_open();
      return engine;
    }
    // The next start, its resumed steps done.
    std::unique_ptr<DesktopEngine> next_start() {
      settle();
      auto engine = start(working);
      engine->stop_opening();
      return engine;
    }
  };
  const auto words = [](const auto& result) { return result ? std::string() : result.error(); };
  // Who reads as signed in ("" for nobody), or the read's error.
  const auto who = [](DesktopEngine& engine) {
    const auto got = engine.get_auth_session();
    return !got ? got.error() : *got ? (*got)->user_id : std::string();
  };
  // u's rows the store holds: the item and the cached answer.
  const auto rows_of_u = [](DesktopEngine& engine) {
    auto db = engine.store.lock_ignoring_poison();
    return db->count_library_items("u").value() + db->get_all_api_cache("u", 2500).value().size();
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const bool read_fails = c.read != "u" && !c.read.empty();
    const bool lands = c.change == Change::Made || c.change == Change::Lands;
    const bool refused = c.change == Change::Refused;
    const std::string signed_out =
        c.change == Change::Made ? "" : refused ? c.remove : engine::sign_out_finishes_at_next_start(c.remove);
    {
      SCOPED_TRACE("the read at start");
      Computer computer(c.answer, Call::Load);
      computer.sign_in_u();
      computer.before();
      EXPECT_EQ(who(*computer.start(*computer.routed)), c.read);
      EXPECT_EQ(who(*computer.next_start()), c.answer == "no item" ? "" : "u");
    }
    {
      SCOPED_TRACE("the read at a sign-in");
      Computer computer(c.answer, Call::Load);
      computer.before();
      EXPECT_EQ(words(computer.start(*computer.routed)->set_auth_session(session_of("v", "tok-v"))), c.empty);
      EXPECT_EQ(who(*computer.next_start()), c.empty.empty() ? "v" : "");
    }
    {
      SCOPED_TRACE("the save at a sign-in");
      Computer computer(c.answer, Call::Save);
      computer.before();
      {
        const auto engine = computer.start(*computer.routed);
        EXPECT_EQ(words(engine->set_auth_session(session_of("v", "tok-v"))), c.save);
        // A save that may have happened is not known in this run, also
        // once it landed: nobody reads as signed in.
        computer.settle();
        EXPECT_EQ(who(*engine), c.change == Change::Made ? "v" : "");
      }
      EXPECT_EQ(who(*computer.next_start()), lands ? "v" : "");
    }
    {
      SCOPED_TRACE("the read at a switch");
      Computer computer(c.answer, Call::Load);
      computer.sign_in_u();
      computer.before();
      EXPECT_EQ(words(computer.start(*computer.routed)->set_auth_session(session_of("v", "tok-v"))),
                read_fails ? c.read : "");
      const auto next = computer.next_start();
      EXPECT_EQ(who(*next), read_fails ? "u" : "v");
      EXPECT_EQ(rows_of_u(*next), read_fails ? 2u : 0u);
    }
    {
      SCOPED_TRACE("the save at a switch");
      Computer computer(c.answer, Call::Save);
      computer.sign_in_u();
      computer.before();
      const bool unknown = c.change == Change::Lands || c.change == Change::Stopped;
      {
        const auto engine = computer.start(*computer.routed);
        EXPECT_EQ(words(engine->set_auth_session(session_of("v", "tok-v"))), c.save);
        // Not refused, the new token may be there: u's rows are gone now,
        // and until the keyring is read again at a start nobody reads as
        // signed in, whatever lands meanwhile.
        EXPECT_EQ(rows_of_u(*engine), refused ? 2u : 0u);
        computer.settle();
        EXPECT_EQ(who(*engine), refused ? "u" : unknown ? "" : "v");
        // What a page that went on as v would have written meanwhile.
        if (unknown) add_item(*engine, "i-v", "v");
      }
      const auto next = computer.next_start();
      EXPECT_EQ(who(*next), lands ? "v" : "u");
      EXPECT_EQ(rows_of_u(*next), refused ? 2u : 0u);
      // Nobody's rows beside another person's session.
      if (who(*next) == "u") {
        EXPECT_EQ(item_count(*next, "v"), 0u);
      }
      EXPECT_FALSE(next->sign_out_unfinished());
    }
    {
      SCOPED_TRACE("the delete at a sign-out");
      Computer computer(c.answer, Call::Remove);
      computer.sign_in_u();
      computer.before();
      {
        const auto engine = computer.start(*computer.routed);
        EXPECT_EQ(words(engine->clear_auth_session()), signed_out);
        // Refused: still signed in, as the person was told; else signed
        // out, and the delete made again at the next start.
        EXPECT_EQ(who(*engine), refused ? "u" : "");
        EXPECT_EQ(rows_of_u(*engine), refused ? 2u : 0u);
      }
      const auto next = computer.next_start();
      EXPECT_EQ(who(*next), refused ? "u" : "");
      EXPECT_EQ(rows_of_u(*next), refused ? 2u : 0u);
      EXPECT_FALSE(next->sign_out_unfinished());
      EXPECT_FALSE(fs::exists(computer.db.string() + ".signing-out"));
    }
    {
      SCOPED_TRACE("the delete at a resumed sign-out");
      Computer computer(c.answer, Call::Remove);
      computer.sign_in_u();
      testing::write_file(computer.db.string() + ".signing-out", "");  // as a kill before the delete leaves it
      computer.before();
      {
        // The store opens and nobody reads as signed in, the delete not
        // waited for: it comes once the store is handed out.
        const auto engine = computer.start(*computer.routed);
        EXPECT_EQ(who(*engine), "");
        EXPECT_EQ(rows_of_u(*engine), 0u);
        engine->stop_opening();  // the resumed delete's end
        EXPECT_EQ(engine->sign_out_unfinished(), c.change != Change::Made);
      }
      // What it could not do waited in the mark, for the next start.
      const auto next = computer.next_start();
      EXPECT_FALSE(next->sign_out_unfinished());
      EXPECT_EQ(who(*next), "");
      EXPECT_FALSE(fs::exists(computer.dir.path / "item"));
    }
    {
      SCOPED_TRACE("the delete at a sign-out on a store in memory");
      Computer computer(c.answer, Call::Remove);
      computer.sign_in_u();
      const fs::path aside = computer.dir.path / "store-aside";
      fs::rename(computer.db, aside);
      // No store can be opened there, and while another instance has the
      // store open the folder is not set aside either.
      fs::create_directory(computer.db);
      auto other_instance = db::StoreLock::open(computer.db.string() + ".lock");
      ASSERT_TRUE(other_instance && other_instance->share(nullptr).value_or(false));
      computer.before();
      {
        engine::StoreOpening told;
        auto engine = DesktopEngine::open_in_background(
            computer.db, [&](const engine::StoreOpening& opening) { told = opening; },
            environment(*computer.routed, computer.opener));
        engine->wait_until_open();
        ASSERT_EQ(told.kind, engine::StoreOpening::Kind::InMemory);
        ASSERT_TRUE(engine->set_auth_session(session_of("w", "tok-w")));
        EXPECT_EQ(words(engine->clear_auth_session()), signed_out);
        EXPECT_EQ(who(*engine), refused ? "w" : "");
      }
      fs::remove(computer.db);
      fs::rename(aside, computer.db);
      const auto next = computer.next_start();
      EXPECT_EQ(who(*next), refused ? "u" : "");
      EXPECT_EQ(rows_of_u(*next), refused ? 2u : 0u);
      EXPECT_FALSE(next->sign_out_unfinished());
    }
  }
}

// Writes the page sent before a sign-out that run after it (tasks run in no
// fixed order) are refused: nothing of the person lands after the clear.
TEST_F(SigninTest, WritesSentBeforeASignOutAreRefusedAfterIt) {
  auto engine = file_engine(db_path, keychain, opener);
  const fs::path folder = dir.path / "Markdown";
  ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{true, folder.string(), std::nullopt}, std::nullopt));
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  const auto sent = engine->session_generation();
  ASSERT_TRUE(engine->clear_auth_session());

  sync::ChangesFeedPage page;
  page.events.push_back({1, "item.updated", "i1", "2024-01-01T00:00:00Z"});
  EXPECT_EQ(engine->apply_changes_and_hydrate("u", page, {person_item("i1", "u", "Quokka orchard")}, "t", sent).error(),
            engine::kSignedOutSince);
  EXPECT_EQ(engine->put_api_cache("u", "/api/v2/saved/items?limit=50", "{}", 1, sent).error(), engine::kSignedOutSince);
  EXPECT_EQ(engine->vault_write({markdown_of("i1", "Quokka orchard")}, sent).error(), engine::kSignedOutSince);
  EXPECT_EQ(item_count(*engine, "u"), 0u);
  EXPECT_EQ(cache_count(*engine), 0u);
  EXPECT_FALSE(fs::exists(markdown_path(folder, markdown_of("i1", "Quokka orchard"))));

  // Sent after it, they are taken; an account switch moves the generation on too.
  EXPECT_TRUE(engine->put_api_cache("u", "k", "{}", 1, engine->session_generation()));
  ASSERT_TRUE(engine->set_auth_session(session_of("v")));
  const auto switched = engine->session_generation();
  ASSERT_TRUE(engine->set_auth_session(session_of("w")));
  EXPECT_EQ(engine->put_api_cache("v", "k", "{}", 2, switched).error(), engine::kSignedOutSince);
}

// Reads sent under an earlier sign-in answer nothing: here the sign-out's
// clear failed (the person is signed out, the rows wait for the mark), so a
// list, item, search or id read the page sent before it would still find
// the first person's rows; after an account switch, the rows are gone and
// an empty answer would stand for the next person's Library.
TEST_F(SigninTest, ReadsSentUnderAnEarlierSignInAreDropped) {
  auto engine = file_engine(db_path, keychain, opener);
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  {
    auto db = engine->store.lock_ignoring_poison();
    ASSERT_TRUE(db->upsert_library_items_batch({person_item("i1", "u", "Quokka orchard")}));
    ASSERT_TRUE(db->put_api_cache("u", "/api/v2/saved/items?limit=50", "{}", 1));
    ASSERT_TRUE(db->connection().exec(
        "CREATE TRIGGER stuck BEFORE DELETE ON local_api_cache BEGIN SELECT RAISE(FAIL, 'database is locked'); END"));
  }
  const auto sent = engine->session_generation();
  struct Read {
    const char* name;
    std::function<std::optional<std::string>(std::optional<engine::SessionGeneration>)> call;
  };
  const auto error = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Read reads[] = {
      {"list", [&](auto under) { return error(engine->list_library_items("u", std::nullopt, 10, under)); }},
      {"item", [&](auto under) { return error(engine->get_library_item("u", "i1", under)); }},
      {"search", [&](auto under) { return error(engine->search_library_items("u", "quokka", 10, under)); }},
      {"ids", [&](auto under) { return error(engine->list_local_item_ids("u", under)); }},
      {"kept ids", [&](auto under) { return error(engine->list_kept_item_ids("u", under)); }},
      {"fingerprints", [&](auto under) { return error(engine->mirror_fingerprints("u", under)); }},
  };
  ASSERT_TRUE(engine->clear_auth_session());
  ASSERT_EQ(item_count(*engine, "u"), 1u);
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    EXPECT_EQ(read.call(sent), std::string(engine::kSignedOutSince));
    EXPECT_EQ(read.call(engine->session_generation()), std::nullopt);
  }
  ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec("DROP TRIGGER stuck"));
  ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
  const auto before_switch = engine->session_generation();
  ASSERT_TRUE(engine->set_auth_session(session_of("w", "tok-w")));
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    EXPECT_EQ(read.call(before_switch), std::string(engine::kSignedOutSince));
  }
}

// A keychain delete that keeps failing at the next start leaves the session
// reading as none, and a later sign-in ends that state.
TEST_F(SigninTest, AnUnfinishedSignOutReadsAsSignedOutUntilTheNextSignIn) {
  {
    auto engine = file_engine(db_path, keychain, opener);
    ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  }
  testing::write_file(db_path.string() + ".signing-out", "");  // as a kill leaves it
  keychain.remove_error = std::string(auth::kKeychainDeleteFailed);
  auto engine = file_engine(db_path, keychain, opener);
  EXPECT_TRUE(keychain.item);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "local-user");
  EXPECT_TRUE(fs::exists(db_path.string() + ".signing-out"));

  // Another sign-out whose keychain delete fails keeps the mark it found.
  EXPECT_EQ(engine->clear_auth_session().error(), "Failed to delete session from macOS Keychain");
  EXPECT_TRUE(fs::exists(db_path.string() + ".signing-out"));

  ASSERT_TRUE(engine->set_auth_session(session_of("u", "tok-new")));
  EXPECT_EQ(engine->get_auth_session().value()->token, "tok-new");
  EXPECT_FALSE(fs::exists(db_path.string() + ".signing-out"));
}

// A start resumes a sign-out whose keyring delete does not answer (an
// unlock prompt nobody answers): the store opens all the same, the calls
// that waited for it read nothing of the person, and a delete that fails
// in the end keeps its step in the mark.
TEST_F(SigninTest, AKeyringThatDoesNotAnswerAtAResumedSignOutNeverHoldsTheStore) {
  PersonOnDisk person{dir.path / "Markdown"};
  {
    auto engine = file_engine(db_path, keychain, opener);
    person.make(*engine);
  }
  const std::string mark = db_path.string() + ".signing-out";
  testing::write_file(mark, "");
  std::promise<void> released;
  std::shared_future<void> answer = released.get_future().share();
  keychain.on_remove = [answer] { answer.wait(); };
  keychain.remove_error = std::string(auth::kKeychainDeleteFailed);
  auto engine = DesktopEngine::open_in_background(db_path, {}, environment(keychain, opener));
  // Queued behind the opening, as the page's boot reads are.
  auto items = std::async(std::launch::async, [&] { return engine->list_library_items("u", std::nullopt, 50); });
  auto cache = std::async(std::launch::async, [&] { return engine->get_all_api_cache("u", 2500); });
  auto opened = std::async(std::launch::async, [&] { engine->wait_until_open(); });
  EXPECT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  released.set_value();
  EXPECT_EQ(items.get().value().size(), 0u);
  EXPECT_EQ(cache.get().value().size(), 0u);
  engine->stop_opening();
  EXPECT_EQ(keychain.removes, 1);
  EXPECT_TRUE(keychain.item);
  // The rest is done; the delete waits, and nobody reads as signed in.
  EXPECT_EQ(read_file(mark), "");
  EXPECT_EQ(item_count(*engine, "u"), 0u);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "local-user");
}

// The release program's keychain at a resumed sign-out, its tool never
// answering (a real child): the delete ends at the tool's deadline and
// fails, and its step waits in the mark, nobody reading as signed in.
TEST_F(SigninTest, AResumedSignOutsKeyringToolThatNeverEndsWaitsInTheMark) {
  PersonOnDisk person{dir.path / "Markdown"};
  {
    auto engine = file_engine(db_path, keychain, opener);
    person.make(*engine);
  }
  const std::string mark = db_path.string() + ".signing-out";
  testing::write_file(mark, "");
  const auto tool = write_script(dir.path / "secret-tool", "exec sleep 600\n");
  auth::SecretToolKeychain hung(std::string(identity::BUNDLE_IDENTIFIER), tool.string(),
                                process::SystemRunner::instance(),
                                process::Limits{std::chrono::milliseconds(300), 64 * 1024, process::OverCap::Fail});
  auto engine = DesktopEngine::open_in_background(db_path, {}, environment(hung, opener));
  engine->wait_until_open();
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  engine->stop_opening();  // the resume, its delete ended by the deadline
  EXPECT_EQ(read_file(mark), "");
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(item_count(*engine, "u"), 0u);
  EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
}

// A store change that fails once the keychain item is gone (a full disk, a
// lock held elsewhere): the person is signed out all the same, the page is
// told so, and the next sign-in finishes what the sign-out began before it
// signs anyone in.
TEST_F(SigninTest, AFailedClearAfterTheKeychainDeleteIsASignOutThatTheNextSignInFinishes) {
  PersonOnDisk person{dir.path / "Markdown"};
  auto engine = file_engine(db_path, keychain, opener);
  person.make(*engine);
  constexpr std::string_view kFull =
      "CREATE TRIGGER full_disk BEFORE DELETE ON local_api_cache BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END";
  ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec(kFull));

  ASSERT_TRUE(engine->clear_auth_session());
  EXPECT_FALSE(keychain.item);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(engine->get_all_api_cache("u", 2500).value().size(), 0u);
  EXPECT_TRUE(fs::exists(db_path.string() + ".signing-out"));
  EXPECT_EQ(item_count(*engine, "u"), 1u + 1u);  // still on disk, for the mark to finish

  ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec("DROP TRIGGER full_disk"));
  ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
  EXPECT_FALSE(fs::exists(db_path.string() + ".signing-out"));
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "v");
  EXPECT_EQ(item_count(*engine, "u"), 0u);
  EXPECT_EQ(cache_count(*engine), 0u);
  EXPECT_EQ(person_texts_in(db_path), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
  EXPECT_EQ(read_file(markdown_path(person.folder, person.edited)), person.edit);
  EXPECT_EQ(engine->vault_tracked_item_ids().value(), std::vector<std::string>{});
}

// A folder at the mark's name (or at the name its list is written under)
// is no mark of ours and can be neither removed nor replaced by a file. Read
// as a whole sign-out, as anything there that is no list, it signs out
// once; then it is moved aside with what it holds, and whoever signs in
// afterwards stays signed in. A sign-out finds the names free again.
TEST_F(SigninTest, AFolderAtTheMarksNameSignsNobodyOutForGood) {
  const std::string mark = db_path.string() + ".signing-out";
  {
    auto engine = file_engine(db_path, keychain, opener);
    ASSERT_TRUE(engine->set_auth_session(session_of("u")));
    add_item(*engine, "item-u", "u");
  }
  fs::create_directory(mark);
  testing::write_file(fs::path(mark) / "kept.txt", "someone's");
  {
    auto engine = file_engine(db_path, keychain, opener);
    EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
    EXPECT_EQ(item_count(*engine, "u"), 0u);
    EXPECT_FALSE(engine->sign_out_unfinished());
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(read_file(mark + ".in-the-way/kept.txt"), "someone's");
    ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
    add_item(*engine, "item-v", "v");
  }
  for (int start = 0; start < 2; ++start) {
    auto engine = file_engine(db_path, keychain, opener);
    EXPECT_EQ(engine->get_auth_session().value()->user_id, "v");
    EXPECT_EQ(item_count(*engine, "v"), 1u);
  }
  {
    auto engine = file_engine(db_path, keychain, opener);
    fs::create_directory(mark);
    fs::create_directory(mark + ".new");
    testing::write_file(fs::path(mark + ".new") / "kept.txt", "also");
    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(read_file(mark + ".new.in-the-way/kept.txt"), "also");
  }
  auto engine = file_engine(db_path, keychain, opener);
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(item_count(*engine, "v"), 0u);
  EXPECT_TRUE(fs::is_directory(mark + ".in-the-way-2"));
}

// The mark belongs to the store file: a run on a store in memory (the file
// would not open) signs in and out without touching it, and the next start
// on the file finishes the sign-out. The web view's data is the file's
// person's, whatever store the run uses: it is cleared all the same.
TEST_F(SigninTest, ARunOnAStoreInMemoryLeavesTheFilesMark) {
  PersonOnDisk person{dir.path / "Markdown"};
  {
    auto engine = file_engine(db_path, keychain, opener);
    person.make(*engine);
  }
  const std::string mark = db_path.string() + ".signing-out";
  testing::write_file(mark, "");
  const fs::path aside = dir.path / "store-aside";
  fs::rename(db_path, aside);
  // No store can be opened there, and while another instance has the store
  // open the folder is not set aside either.
  fs::create_directory(db_path);
  auto other_instance = db::StoreLock::open(db_path.string() + ".lock");
  ASSERT_TRUE(other_instance && other_instance->share(nullptr).value_or(false));
  {
    engine::StoreOpening told;
    auto env = environment(keychain, opener);
    env.web_view = true;
    auto engine = DesktopEngine::open_in_background(
        db_path, [&](const engine::StoreOpening& opening) { told = opening; }, env);
    engine->wait_until_open();
    ASSERT_EQ(told.kind, engine::StoreOpening::Kind::InMemory);
    EXPECT_FALSE(engine->sign_out_unfinished());
    EXPECT_TRUE(engine->web_view_data_to_clear());
    engine->web_view_data_cleared(engine->sign_out_epoch());
    EXPECT_FALSE(engine->web_view_data_to_clear());
    ASSERT_TRUE(engine->set_auth_session(session_of("w", "tok-w")));
    EXPECT_EQ(engine->get_auth_session().value()->user_id, "w");
    ASSERT_TRUE(engine->clear_auth_session());
    ASSERT_TRUE(engine->set_auth_session(session_of("w", "tok-w")));
    EXPECT_TRUE(fs::exists(mark));
  }
  fs::remove(db_path);
  fs::rename(aside, db_path);
  auto engine = file_engine(db_path, keychain, opener);
  expect_signed_out_whole(*engine, db_path, person);
}

// Copies a sign-out could not reach (the drive not mounted) stay recorded
// and go, when unchanged, once their folder is back: at the next start, or
// at the next write into that folder, whoever signed in since.
TEST_F(SigninTest, CopiesOutOfReachAtSignOutGoWhenTheirFolderIsBack) {
  struct Case {
    const char* name;
    bool restart;
  };
  for (const Case c : {Case{"the next start", true}, Case{"the next person's first write", false}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path store_file = d.path / "corvenly_local.sqlite3";
    testing::MemoryKeychain kept;
    PersonOnDisk person{d.path / "Markdown"};
    auto engine = file_engine(store_file, kept, opener);
    person.make(*engine);
    const fs::path away = d.path / "Markdown (not mounted)";
    fs::rename(person.folder, away);

    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
    EXPECT_EQ(engine->vault_tracked_item_ids().value(), std::vector<std::string>{});
    fs::rename(away, person.folder);
    EXPECT_TRUE(fs::exists(markdown_path(person.folder, person.unchanged)));

    if (c.restart) {
      engine.reset();
      engine = file_engine(store_file, kept, opener);
    } else {
      ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
      const auto written = engine->vault_write({markdown_of("v1", "Their own")});
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(engine->vault_tracked_item_ids().value(), std::vector<std::string>{"v1"});
    }
    EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
    EXPECT_EQ(read_file(markdown_path(person.folder, person.edited)), person.edit);
    EXPECT_TRUE(engine->store.lock_ignoring_poison()->vault_files_left_behind().value().empty());
  }
}

// After each start the opener's thread retries the copies a sign-out left
// behind, which looks at their folder: one on a hung mount keeps that
// thread, but not the way out, which waits for it a bounded time.
TEST_F(SigninTest, QuittingDoesNotWaitForAFolderOnAHungMount) {
  PersonOnDisk person{dir.path / "Markdown"};
  {
    auto engine = file_engine(db_path, keychain, opener);
    person.make(*engine);
    fs::rename(person.folder, dir.path / "Markdown (not mounted)");
    ASSERT_TRUE(engine->clear_auth_session());
    fs::rename(dir.path / "Markdown (not mounted)", person.folder);
  }
  testing::HungFiles hung;
  auto env = environment(keychain, opener);
  env.files = &hung;
  auto engine = DesktopEngine::open_in_background(db_path, {}, env);
  hung.entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { engine->stop_opening(std::chrono::milliseconds(200)); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Answering again, the thread finishes its work.
  hung.release();
  stopped.wait();
  engine.reset();
  EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
}

// With a web view, its data is a step of the sign-out: the mark stays until
// the shell has cleared it, and a start that finds the mark says so before
// the store is open. The person's steps are done by then, and the mark says
// only what waits.
TEST_F(SigninTest, TheMarkStaysUntilTheWebViewsDataIsCleared) {
  auto env = environment(keychain, opener);
  env.web_view = true;
  const std::string mark = db_path.string() + ".signing-out";
  {
    auto engine = DesktopEngine::new_file(db_path, env).value();
    ASSERT_TRUE(engine->set_auth_session(session_of("u")));
    EXPECT_FALSE(engine->web_view_data_to_clear());
    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_TRUE(engine->web_view_data_to_clear());
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  }
  EXPECT_EQ(read_file(mark), "web-view\n");
  auto engine = DesktopEngine::open_in_background(db_path, {}, env);
  EXPECT_FALSE(engine->sign_out_unfinished());
  EXPECT_TRUE(engine->web_view_data_to_clear());
  engine->web_view_data_cleared(engine->sign_out_epoch());
  engine->wait_until_open();
  EXPECT_FALSE(engine->sign_out_unfinished());
  EXPECT_FALSE(fs::exists(mark));
}

// --------------------------------------------- a compaction that must wait

// A large Library on `engine`'s store besides what PersonOnDisk makes, and
// the watched folder's records of many files, which stay after a sign-out
// (so compacting what stays needs room too).
void add_large_library(DesktopEngine& engine) {
  auto db = engine.store.lock_ignoring_poison();
  std::vector<db::LocalLibraryItem> items;
  for (int i = 0; i < 600; ++i) {
    auto item = person_item("big" + std::to_string(i), "u", "Quokka notes " + std::to_string(i));
    std::string words;
    for (int w = 0; w < 300; ++w) words += "marmalade" + std::to_string(i * 300 + w) + " ";
    item.content = std::move(words);
    items.push_back(std::move(item));
  }
  ASSERT_TRUE(db->upsert_library_items_batch(items));
  for (int i = 0; i < 12000; ++i) {
    db::IntakeRecord record{std::string(60, 'a') + std::to_string(10000 + i),
                            "A file of the watched folder with a long name " + std::to_string(i) + ".pdf",
                            "notebook", "saved", std::nullopt, "item-" + std::to_string(i), 1, "2024-01-01T00:00:00Z"};
    ASSERT_TRUE(db->upsert_intake_record(record));
  }
}

// Besides what PersonOnDisk makes: `items` more of the person's items of
// about 4 KB each, and `kept` bytes of what stays after a sign-out (the
// watched folder's records, say) in one setting.
void add_bulk(DesktopEngine& engine, int items, std::size_t kept) {
  auto db = engine.store.lock_ignoring_poison();
  std::vector<db::LocalLibraryItem> bulk;
  for (int i = 0; i < items; ++i) {
    auto item = person_item("bulk" + std::to_string(i), "u", "Quokka notes " + std::to_string(i));
    item.content = std::string(4000, 'm') + " marmalade";
    bulk.push_back(std::move(item));
  }
  ASSERT_TRUE(db->upsert_library_items_batch(bulk));
  ASSERT_TRUE(db->set_setting("kept", "\"" + std::string(kept, 'k') + "\""));
}

// Nothing of the first person ("u") can be read through the engine, and
// the second ("v") is signed in.
void expect_only_the_next_person(DesktopEngine& engine) {
  ASSERT_TRUE(engine.get_auth_session().value());
  EXPECT_EQ(engine.get_auth_session().value()->user_id, "v");
  EXPECT_EQ(engine.resolve_effective_user_id(std::nullopt), "v");
  EXPECT_EQ(item_count(engine, "u"), 0u);
  EXPECT_EQ(engine.search_library_items("u", "marmalade", 200).value().size(), 0u);
  EXPECT_EQ(engine.search_library_items("v", "marmalade", 200).value().size(), 0u);
  EXPECT_EQ(engine.get_all_api_cache("u", 2500).value().size(), 0u);
  EXPECT_EQ(engine.vault_tracked_item_ids().value(), std::vector<std::string>{});
}

// A sign-out whose compaction cannot finish (`hold` keeps it from it) is a
// sign-out all the same, and never keeps the next person out: their sign-in
// goes through with nothing of the first person readable, the compaction
// waits under the mark, and the next start after `release` finishes it.
void sign_in_over_a_compaction_that_waits(const fs::path& store_file, const fs::path& folder,
                                          const std::function<void()>& hold, const std::function<void()>& release,
                                          bool file_wiped) {
  testing::MemoryKeychain keychain;
  testing::RecordingUrlOpener opener;
  PersonOnDisk person{folder};
  const std::string mark = store_file.string() + ".signing-out";
  {
    auto engine = file_engine(store_file, keychain, opener);
    person.make(*engine);
    add_large_library(*engine);
    engine->checkpoint_store();
    hold();
    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_FALSE(keychain.item);
    EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
    EXPECT_EQ(read_file(mark), "compaction\n");

    const auto signed_in = engine->set_auth_session(session_of("v", "tok-v"));
    ASSERT_TRUE(signed_in) << signed_in.error();
    expect_only_the_next_person(*engine);
    EXPECT_EQ(read_file(mark), "compaction\n");
    // Without room for a copy, the free pages were overwritten instead.
    if (file_wiped) {
      EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(markdown_path(person.folder, person.unchanged)));
  }
  release();
  auto engine = file_engine(store_file, keychain, opener);
  EXPECT_FALSE(fs::exists(mark));
  expect_only_the_next_person(*engine);
  EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(store_file.string() + "-wal"), 0u);
  EXPECT_EQ(read_file(markdown_path(person.folder, person.edited)), person.edit);
}

TEST_F(SigninTest, ASignOutWhoseLogIsStillReadNeverRefusesTheNextSignIn) {
  std::optional<db::Connection> reader;
  sign_in_over_a_compaction_that_waits(
      db_path, dir.path / "Markdown",
      [&] {
        // Another program in the middle of a read of the store.
        reader.emplace(db::Connection::open(db_path.string()).value());
        ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM saved_items_core"));
      },
      [&] { reader.reset(); }, /*file_wiped=*/false);
}

// Needs root, for a small tmpfs.
TEST_F(SigninTest, ASignOutOnADiskWithLessRoomThanTheStoreNeverRefusesTheNextSignIn) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  const fs::path disk = dir.path / "disk";
  fs::create_directories(disk);
  ASSERT_TRUE(testing::mount_tmpfs(disk, 96u << 20));
  const fs::path store_file = disk / "corvenly_local.sqlite3";
  const fs::path filler = disk / "filler";
  sign_in_over_a_compaction_that_waits(
      store_file, dir.path / "Markdown",
      [&] {
        // 2 MiB left: a third of the store, and less than what stays in it.
        const auto store_size = fs::file_size(store_file);
        ASSERT_GT(store_size, 6u << 20);
        const auto free = db::free_space(disk).value();
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 16, '\0');
        for (std::uint64_t left = free - (2u << 20); left >= block.size(); left -= block.size()) {
          ASSERT_TRUE(out.write(block.data(), block.size()));
        }
        out.close();
        ASSERT_LT(db::free_space(disk).value(), 3u << 20);
      },
      [&] { fs::remove(filler); }, /*file_wiped=*/true);
  testing::unmount(disk);
}

// A web view whose data could not be cleared before the next person signed
// in keeps that step: the next start clears it before its first page, and
// the person signed in since stays signed in.
TEST_F(SigninTest, AWebViewClearThatFailedWaitsForTheNextStartAcrossASignIn) {
  auto env = environment(keychain, opener);
  env.web_view = true;
  const std::string mark = db_path.string() + ".signing-out";
  {
    auto engine = DesktopEngine::new_file(db_path, env).value();
    ASSERT_TRUE(engine->set_auth_session(session_of("u")));
    ASSERT_TRUE(engine->clear_auth_session());
    ASSERT_TRUE(engine->web_view_data_to_clear());  // and the shell's clear fails
    ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
    EXPECT_EQ(engine->get_auth_session().value()->user_id, "v");
    EXPECT_EQ(read_file(mark), "web-view\n");
  }
  auto engine = DesktopEngine::open_in_background(db_path, {}, env);
  EXPECT_TRUE(engine->web_view_data_to_clear());
  EXPECT_FALSE(engine->sign_out_unfinished());
  engine->web_view_data_cleared(engine->sign_out_epoch());
  engine->wait_until_open();
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(engine->get_auth_session().value()->token, "tok-v");
}

// An account switch killed at the keychain's save: the next start finds the
// previous person signed in, or the new one, and never the new token beside
// the previous person's rows.
TEST_F(SigninTest, AnAccountSwitchKilledAtTheKeychainLeavesNoRowsOfTheOtherPerson) {
  struct Case {
    const char* name;
    bool die_before_save;
    const char* signed_in;
  };
  const Case cases[] = {{"before the save", true, "u"}, {"after the save", false, "v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path store_file = d.path / "corvenly_local.sqlite3";
    const fs::path item = d.path / "keychain-item";
    {
      testing::FileKeychain kept(item);
      auto engine = file_engine(store_file, kept, opener);
      PersonOnDisk{d.path / "Markdown"}.make(*engine);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing::FileKeychain dying(item);
      dying.die_before_save = c.die_before_save;
      dying.die_after_save = !c.die_before_save;
      auto engine = DesktopEngine::new_file(store_file, environment(dying, opener));
      ::_exit(engine && (*engine)->set_auth_session(session_of("v", "tok-v")) ? 0 : 2);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    testing::FileKeychain kept(item);
    auto engine = file_engine(store_file, kept, opener);
    EXPECT_EQ(engine->get_auth_session().value()->user_id, c.signed_in);
    EXPECT_EQ(item_count(*engine, "u"), 0u);
    EXPECT_EQ(cache_count(*engine), 0u);
  }
}

// ------------------------------------------- one sign-out's steps are its own

// A start runs the compaction an earlier sign-out left waiting; the person
// signed in since signs out while it runs. That compaction's end is not the
// end of this sign-out's: its own compaction still runs, and nothing of the
// second person stays in the store file or its log.
TEST_F(SigninTest, AStartsWaitingCompactionFinishesNoStepOfALaterSignOut) {
  {
    auto engine = file_engine(db_path, keychain, opener);
    make_next_person(*engine);
  }
  const std::string mark = db_path.string() + ".signing-out";
  testing::write_file(mark, "compaction\n");

  testing::watch_store_statements();
  std::promise<DesktopEngine*> handed_out;
  std::shared_future<DesktopEngine*> engine_of_start = handed_out.get_future().share();
  std::promise<void> deleting, go_on;
  std::shared_future<void> going_on = go_on.get_future().share();
  keychain.on_remove = [&deleting, going_on] {
    deleting.set_value();
    going_on.wait();
  };
  std::future<Result<void>> signed_out;
  std::promise<void> compacting;
  // Inside the start's compaction the sign-out begins, and gets as far as
  // its keyring delete (it does not need the store for that).
  std::optional<testing::ArmedFault> fault;
  fault.emplace(testing::FaultPoint{testing::Seam::Store, "VACUUM"}, [&] {
    compacting.set_value();
    DesktopEngine* engine = engine_of_start.get();
    signed_out = std::async(std::launch::async, [engine] { return engine->clear_auth_session(); });
    deleting.get_future().wait();
  });
  auto engine = DesktopEngine::open_in_background(db_path, {}, environment(keychain, opener));
  handed_out.set_value(engine.get());
  compacting.get_future().wait();
  engine->stop_opening();  // the start's compaction has ended
  fault.reset();
  go_on.set_value();
  ASSERT_TRUE(signed_out.get());

  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_EQ(texts_in(db_path, kNextPersonTexts), std::vector<std::string>{});
}

// The web view's clear counts for the sign-out it was begun for: one that
// ends after the next sign-out began leaves that one's step due.
TEST_F(SigninTest, AWebViewClearCountsForTheSignOutItWasBegunFor) {
  auto env = environment(keychain, opener);
  env.web_view = true;
  auto engine = DesktopEngine::new_file(db_path, env).value();
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  ASSERT_TRUE(engine->clear_auth_session());
  const auto first = engine->sign_out_epoch();
  ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
  ASSERT_TRUE(engine->clear_auth_session());
  engine->web_view_data_cleared(first);
  EXPECT_TRUE(engine->web_view_data_to_clear());
  EXPECT_EQ(read_file(db_path.string() + ".signing-out"), "web-view\n");
  engine->web_view_data_cleared(engine->sign_out_epoch());
  EXPECT_FALSE(engine->web_view_data_to_clear());
  EXPECT_FALSE(fs::exists(db_path.string() + ".signing-out"));
}

// --------------------------------------------------- the mark's own file

// The file seam on a disk that is full for whatever has bytes to write
// (an empty file needs no room) while `full` says so.
class FullDiskFiles final : public testing::FaultyFileSeam {
 public:
  bool full = false;
  files::Io<void> write(const files::File& file, std::string_view bytes) override {
    if (full && !bytes.empty()) return std::unexpected(files::io_error(ENOSPC));
    return FaultyFileSeam::write(file, bytes);
  }
};

// The list of what waits is written ahead, when the mark is made, and put
// in place by a rename, which needs no room; written at neither time, the
// file that would sign the next person out goes when they sign in, and
// what waits is kept in memory and written once there is room again.
TEST_F(SigninTest, AMarkWhoseListCannotBeKeptNeverSignsOutTheNextPerson) {
  using engine::SignOutStep;
  struct Case {
    const char* name;
    bool full_when_made;
    std::string after_persons_steps;  // the file then
    std::string after_sign_in;
  };
  const Case cases[] = {
      {"the disk fills after the mark is made", false, "compaction\nset-aside\n", "compaction\nset-aside\n"},
      {"the disk is full from the start", true, "", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path store_file = d.path / "corvenly_local.sqlite3";
    const fs::path file = store_file.string() + ".signing-out";
    const auto on_file = [&] { return fs::exists(file) ? read_file(file) : std::string("(none)"); };
    FullDiskFiles files;
    engine::SignOutMark mark(store_file, /*web_view=*/false, files);
    files.full = c.full_when_made;
    const auto begun = mark.make();
    ASSERT_TRUE(begun) << begun.error();
    files.full = true;
    for (const auto step : {SignOutStep::Keychain, SignOutStep::Rows, SignOutStep::Markdown}) mark.done(step, begun->epoch);
    EXPECT_FALSE(mark.marked());
    EXPECT_EQ(on_file(), c.after_persons_steps);
    mark.leave_to_sign_in();
    EXPECT_EQ(on_file(), c.after_sign_in);
    EXPECT_TRUE(mark.due(SignOutStep::Compaction));
    files.full = false;
    mark.keep_waiting();
    EXPECT_EQ(on_file(), "compaction\nset-aside\n");
    // What a later start reads.
    engine::SignOutMark later(store_file, /*web_view=*/false, files);
    EXPECT_FALSE(later.marked());
    EXPECT_TRUE(later.due(SignOutStep::Compaction));
  }
}

// The same on a real small disk that fills as the sign-out runs (its clear
// just fits): the next person signs in, and the next start leaves them
// signed in and does the compaction.
TEST_F(SigninTest, ASignOutWhoseDiskFillsNeverSignsOutTheNextPersonAtTheNextStart) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  struct Case {
    const char* name;
    bool full_before_sign_out;
  };
  for (const Case c : {Case{"the disk fills at the keyring delete", false}, Case{"the disk is full from the start", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path disk = d.path / "disk";
    fs::create_directories(disk);
    ASSERT_TRUE(testing::mount_tmpfs(disk, 32u << 20));
    const fs::path store_file = disk / "corvenly_local.sqlite3";
    testing::MemoryKeychain kept;
    testing::FaultyKeychain keychain_of_run(kept);
    PersonOnDisk person{d.path / "Markdown"};
    fs::path filler;
    {
      auto engine = file_engine(store_file, keychain_of_run, opener);
      person.make(*engine);
      // What stays after a sign-out is more than the room the compaction finds.
      add_bulk(*engine, 200, 3u << 20);
      {
        auto db = engine->store.lock_ignoring_poison();
        ASSERT_TRUE(db->checkpoint());
        // A log of about 1 MiB, all of it folded back: the clear reuses it,
        // a copy of the store does not fit in it.
        ASSERT_TRUE(db->set_setting("scratch", "\"" + std::string(1u << 20, 's') + "\""));
        ASSERT_TRUE(db->remove_setting("scratch"));
        ASSERT_TRUE(db->connection().exec("PRAGMA wal_checkpoint(PASSIVE)"));
      }
      std::optional<testing::ArmedFault> fault;
      if (c.full_before_sign_out) {
        filler = testing::fill_disk(disk);
      } else {
        fault.emplace(testing::FaultPoint{testing::Seam::Keyring, "remove"}, [&] { filler = testing::fill_disk(disk); });
      }
      ASSERT_TRUE(engine->clear_auth_session());
      fault.reset();
      EXPECT_EQ(item_count(*engine, "u"), 0u);
      EXPECT_TRUE(fs::exists(store_file.string() + ".signing-out"));
      fs::remove(filler);
      const auto signed_in = engine->set_auth_session(session_of("v", "tok-v"));
      ASSERT_TRUE(signed_in) << signed_in.error();
    }
    auto engine = file_engine(store_file, keychain_of_run, opener);
    expect_only_the_next_person(*engine);
    EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
    EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
    engine.reset();
    testing::unmount(disk);
  }
}

// A compaction on a disk without room for the store's copy: its own
// statements need no more room than one step of the overwrite, so the
// scratch table goes and the log is left empty, also when a kill cut the
// wipe short three steps in and the next start runs it on the same disk.
TEST_F(SigninTest, ACompactionOnANearlyFullDiskNeedsNoRoomBeyondOneStep) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  testing::watch_store_statements();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "a start after a kill three steps into the wipe" : "the sign-out");
    TempDir d;
    const fs::path disk = d.path / "disk";
    fs::create_directories(disk);
    ASSERT_TRUE(testing::mount_tmpfs(disk, 48u << 20));
    const fs::path store_file = disk / "corvenly_local.sqlite3";
    const fs::path item = d.path / "keychain-item";
    PersonOnDisk person{d.path / "Markdown"};
    {
      testing::FileKeychain kept(item);
      auto engine = file_engine(store_file, kept, opener);
      person.make(*engine);
      // More than four steps of the wipe to free, and more to keep than the
      // disk has room for.
      add_bulk(*engine, 1200, 3u << 20);
      engine->checkpoint_store();
    }
    const fs::path filler = disk / "filler";
    {
      const auto free = db::free_space(disk).value();
      std::ofstream out(filler, std::ios::binary);
      const std::string block(1 << 16, '\0');
      for (std::uint64_t left = free - (1600u << 10); left >= block.size(); left -= block.size()) {
        ASSERT_TRUE(out.write(block.data(), block.size()));
      }
    }
    testing::FileKeychain kept(item);
    std::unique_ptr<DesktopEngine> engine;
    if (!killed) {
      engine = file_engine(store_file, kept, opener);
      ASSERT_TRUE(engine->clear_auth_session());
    } else {
      const pid_t pid = ::fork();
      if (pid == 0) {
        testing::FaultPlan::instance().arm({testing::Seam::Store, "INSERT INTO corvenly_free_page_wipe", 4},
                                           testing::die_now);  // the child's own plan: it dies by it
        testing::FileKeychain dying(item);
        auto child = DesktopEngine::new_file(store_file, environment(dying, opener));
        ::_exit(child && (*child)->clear_auth_session() ? 3 : 2);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      engine = file_engine(store_file, kept, opener);
    }
    EXPECT_EQ(db::single_integer(engine->store.lock_ignoring_poison()->connection(),
                                 "SELECT count(*) FROM sqlite_master WHERE name = 'corvenly_free_page_wipe'")
                  .value(),
              0);
    EXPECT_EQ(fs::file_size(store_file.string() + "-wal"), 0u);
    EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
    EXPECT_EQ(read_file(store_file.string() + ".signing-out"), "compaction\n");
    engine.reset();
    // With room, the next start compacts the file.
    fs::remove(filler);
    engine = file_engine(store_file, kept, opener);
    EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
    EXPECT_EQ(db::single_integer(engine->store.lock_ignoring_poison()->connection(), "PRAGMA freelist_count").value(), 0);
    engine.reset();
    testing::unmount(disk);
  }
}

// A Library of many small items on a disk with a fifth of the store free:
// the clear frees their pages whole, so it fits, and the next person's
// sign-in is not refused.
TEST_F(SigninTest, ASignOutOfManySmallItemsOnANearlyFullDiskNeverRefusesTheNextSignIn) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  const fs::path disk = dir.path / "disk";
  fs::create_directories(disk);
  ASSERT_TRUE(testing::mount_tmpfs(disk, 64u << 20));
  const fs::path store_file = disk / "corvenly_local.sqlite3";
  const fs::path filler = disk / "filler";
  {
    auto engine = file_engine(store_file, keychain, opener);
    auto session = session_of("u");
    ASSERT_TRUE(engine->set_auth_session(session));
    std::vector<db::LocalLibraryItem> items;
    for (int i = 0; i < 6000; ++i) {
      auto small = person_item("s" + std::to_string(i), "u", "Quokka " + std::to_string(i));
      small.content = "marmalade " + std::to_string(i);
      items.push_back(std::move(small));
    }
    ASSERT_TRUE(engine->store.lock_ignoring_poison()->upsert_library_items_batch(items));
    engine->checkpoint_store();
  }
  const auto store_size = fs::file_size(store_file);
  {
    const auto free = db::free_space(disk).value();
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, '\0');
    for (std::uint64_t left = free - store_size / 5; left >= block.size(); left -= block.size()) {
      ASSERT_TRUE(out.write(block.data(), block.size()));
    }
  }
  {
    auto engine = file_engine(store_file, keychain, opener);
    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_EQ(engine->store.lock_ignoring_poison()->count_library_items("u").value(), 0u);
    const auto signed_in = engine->set_auth_session(session_of("v", "tok-v"));
    ASSERT_TRUE(signed_in) << signed_in.error();
  }
  fs::remove(filler);
  auto engine = file_engine(store_file, keychain, opener);
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "v");
  EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
  EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
  engine.reset();
  testing::unmount(disk);
}

// ---------------------------------------------- a sign-in holds or changes nothing

// An account switch whose keyring save fails (a locked keyring) changes
// nothing: the person stays signed in with their offline Library, cached
// answers and feed position, and what they sent still counts.
TEST_F(SigninTest, AnAccountSwitchWhoseKeyringSaveFailsChangesNothing) {
  auto engine = file_engine(db_path, keychain, opener);
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  add_item(*engine, "item-1", "u");
  ASSERT_TRUE(engine->put_api_cache("u", "k", "{}", 1));
  ASSERT_TRUE(engine->store.lock_ignoring_poison()->set_change_cursor("u", "cur-7", 7, "t"));
  const auto generation = engine->session_generation();
  keychain.save_error = std::string(auth::kKeychainStoreFailed);

  EXPECT_EQ(engine->set_auth_session(session_of("v", "tok-v")).error(), "Failed to store session in macOS Keychain");
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "u");
  EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "u");
  EXPECT_EQ(item_count(*engine, "u"), 1u);
  EXPECT_EQ(engine->list_library_items("u", std::nullopt, 50).value().size(), 1u);
  EXPECT_EQ(cache_count(*engine), 1u);
  EXPECT_EQ(engine->store.lock_ignoring_poison()->get_change_cursor("u").value(), "cur-7");
  EXPECT_EQ(engine->session_generation(), generation);
  EXPECT_FALSE(fs::exists(db_path.string() + ".signing-out"));
  engine.reset();
  engine = file_engine(db_path, keychain, opener);
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "u");
  EXPECT_EQ(item_count(*engine, "u"), 1u);
}

// A switch whose keyring cannot be read goes no further: what the keyring
// holds could not be put back should the store's step fail too (here a
// disk that fills), and removing it instead would sign the previous person
// out, their rows kept, with only the store's words.
TEST_F(SigninTest, AnAccountSwitchWhoseKeyringReadFailsGoesNoFurther) {
  auto engine = file_engine(db_path, keychain, opener);
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  add_item(*engine, "item-1", "u");
  ASSERT_TRUE(engine->put_api_cache("u", "k", "{}", 1));
  const auto held = keychain.item;
  ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec(
      "CREATE TRIGGER full_disk BEFORE DELETE ON local_api_cache BEGIN SELECT RAISE(FAIL, 'database or disk is full'); "
      "END"));
  keychain.load_error = "Failed to read session from macOS Keychain: the keyring is locked";

  EXPECT_EQ(engine->set_auth_session(session_of("v", "tok-v")).error(),
            "Failed to read session from macOS Keychain: the keyring is locked");
  EXPECT_EQ(keychain.item, held);
  EXPECT_EQ(keychain.saves, 1);
  EXPECT_EQ(keychain.removes, 0);
  EXPECT_FALSE(fs::exists(db_path.string() + ".signing-out"));
  keychain.load_error.reset();
  engine.reset();
  engine = file_engine(db_path, keychain, opener);
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "u");
  EXPECT_EQ(item_count(*engine, "u"), 1u);
  EXPECT_EQ(cache_count(*engine), 1u);
}

// A sign-in on a full disk, whose store cannot take the session's copy:
// refused and nothing changed (the keyring holds what it held), or, for
// the person already signed in, held with the new token.
TEST_F(SigninTest, ASignInOnAFullDiskHoldsOrChangesNothing) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  struct Case {
    const char* name;
    std::optional<std::string> signed_in;  // before
    std::string signing_in;
    std::optional<std::string> error;
    std::optional<std::string> after;  // signed in at the next start, with the token
  };
  const Case cases[] = {
      {"a first sign-in", std::nullopt, "v", "database or disk is full", std::nullopt},
      {"an account switch", "u", "v", "Could not sign in: No space left on device", "tok-u"},
      {"the same person again", "u", "u", std::nullopt, "tok-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path disk = d.path / "disk";
    fs::create_directories(disk);
    ASSERT_TRUE(testing::mount_tmpfs(disk, 4u << 20));
    const fs::path store_file = disk / "corvenly_local.sqlite3";
    testing::MemoryKeychain kept;
    {
      auto engine = file_engine(store_file, kept, opener);
      if (c.signed_in) {
        ASSERT_TRUE(engine->set_auth_session(session_of(*c.signed_in, "tok-" + *c.signed_in)));
        add_item(*engine, "item-1", *c.signed_in);
      }
      engine->checkpoint_store();
      const fs::path filler = testing::fill_disk(disk);
      const auto signed_in = engine->set_auth_session(session_of(c.signing_in, "tok-new"));
      if (c.error) {
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error(), *c.error);
      } else {
        EXPECT_TRUE(signed_in) << signed_in.error();
      }
      fs::remove(filler);
    }
    auto engine = file_engine(store_file, kept, opener);
    const auto session = engine->get_auth_session().value();
    EXPECT_EQ(session ? std::optional<std::string>(session->token) : std::nullopt, c.after);
    if (c.signed_in) {
      EXPECT_EQ(item_count(*engine, *c.signed_in), 1u);
    }
    EXPECT_FALSE(fs::exists(store_file.string() + ".signing-out"));
    engine.reset();
    testing::unmount(disk);
  }
}

// ------------------------------------------------ every step, killed or full

// A sign-out, an account switch (from "u" to "v") and a start that finds a
// sign-out's mark, each cut at one of its steps: the process killed there,
// or the disk full from there until the step's call returns. Then a start,
// a sign-in of another person or another sign-out; then a start with room.
enum class Flow { SignOut, Switch, StartWithMark };
enum class Fault { Kill, DiskFull };
enum class Then { Start, SignIn, SignOut };

struct StepCase {
  const char* name;
  Flow flow;
  testing::FaultPoint at;
  Fault fault;
  Then then;
};

using testing::Seam;
constexpr testing::FaultPoint kMarkMade{Seam::Files, ".signing-out.new (create_file)"};
constexpr testing::FaultPoint kListAhead{Seam::Files, ".signing-out.next (create_file)"};
constexpr testing::FaultPoint kKeyringDelete{Seam::Keyring, "remove"};
constexpr testing::FaultPoint kKeyringSave{Seam::Keyring, "save"};
constexpr testing::FaultPoint kRows{Seam::Store, "DELETE FROM local_api_cache"};
constexpr testing::FaultPoint kMarkdownCopy{Seam::Files, "Quokka"};
constexpr testing::FaultPoint kListInPlace{Seam::Files, ".signing-out.next (rename)"};
constexpr testing::FaultPoint kCompaction{Seam::Store, "VACUUM"};
constexpr testing::FaultPoint kMarkRemoved{Seam::Files, ".signing-out (remove)"};

const StepCase kStepCases[] = {
    {"sign-out: the mark made", Flow::SignOut, kMarkMade, Fault::Kill, Then::SignIn},
    {"sign-out: the mark made", Flow::SignOut, kMarkMade, Fault::DiskFull, Then::Start},
    {"sign-out: the list written ahead", Flow::SignOut, kListAhead, Fault::Kill, Then::SignOut},
    {"sign-out: the list written ahead", Flow::SignOut, kListAhead, Fault::DiskFull, Then::SignIn},
    {"sign-out: the keyring delete", Flow::SignOut, kKeyringDelete, Fault::Kill, Then::Start},
    {"sign-out: the keyring delete", Flow::SignOut, kKeyringDelete, Fault::DiskFull, Then::SignOut},
    {"sign-out: the rows", Flow::SignOut, kRows, Fault::Kill, Then::SignIn},
    {"sign-out: the rows", Flow::SignOut, kRows, Fault::DiskFull, Then::SignIn},
    {"sign-out: a Markdown copy", Flow::SignOut, kMarkdownCopy, Fault::Kill, Then::SignOut},
    {"sign-out: a Markdown copy", Flow::SignOut, kMarkdownCopy, Fault::DiskFull, Then::Start},
    {"sign-out: the list put in place", Flow::SignOut, kListInPlace, Fault::Kill, Then::SignIn},
    {"sign-out: the list put in place", Flow::SignOut, kListInPlace, Fault::DiskFull, Then::SignIn},
    {"sign-out: the compaction", Flow::SignOut, kCompaction, Fault::Kill, Then::Start},
    {"sign-out: the compaction", Flow::SignOut, kCompaction, Fault::DiskFull, Then::SignIn},
    {"sign-out: the mark removed", Flow::SignOut, kMarkRemoved, Fault::Kill, Then::SignIn},
    {"sign-out: the mark removed", Flow::SignOut, kMarkRemoved, Fault::DiskFull, Then::SignOut},

    {"switch: the mark made", Flow::Switch, kMarkMade, Fault::Kill, Then::Start},
    {"switch: the mark made", Flow::Switch, kMarkMade, Fault::DiskFull, Then::SignIn},
    {"switch: the list written ahead", Flow::Switch, kListAhead, Fault::Kill, Then::SignIn},
    {"switch: the list written ahead", Flow::Switch, kListAhead, Fault::DiskFull, Then::Start},
    {"switch: the keyring save", Flow::Switch, kKeyringSave, Fault::Kill, Then::SignOut},
    {"switch: the keyring save", Flow::Switch, kKeyringSave, Fault::DiskFull, Then::Start},
    {"switch: the rows and the copy", Flow::Switch, kRows, Fault::Kill, Then::Start},
    {"switch: the rows and the copy", Flow::Switch, kRows, Fault::DiskFull, Then::SignOut},
    {"switch: the list put in place", Flow::Switch, kListInPlace, Fault::Kill, Then::SignIn},
    {"switch: the list put in place", Flow::Switch, kListInPlace, Fault::DiskFull, Then::Start},
    {"switch: the compaction", Flow::Switch, kCompaction, Fault::Kill, Then::SignOut},
    {"switch: the compaction", Flow::Switch, kCompaction, Fault::DiskFull, Then::Start},
    {"switch: the mark removed", Flow::Switch, kMarkRemoved, Fault::Kill, Then::Start},
    {"switch: the mark removed", Flow::Switch, kMarkRemoved, Fault::DiskFull, Then::SignIn},

    {"start with a mark: the list written ahead", Flow::StartWithMark, kListAhead, Fault::Kill, Then::SignIn},
    {"start with a mark: the list written ahead", Flow::StartWithMark, kListAhead, Fault::DiskFull, Then::Start},
    {"start with a mark: the rows", Flow::StartWithMark, kRows, Fault::Kill, Then::SignOut},
    {"start with a mark: the rows", Flow::StartWithMark, kRows, Fault::DiskFull, Then::SignIn},
    {"start with a mark: the keyring delete", Flow::StartWithMark, kKeyringDelete, Fault::Kill, Then::Start},
    {"start with a mark: the keyring delete", Flow::StartWithMark, kKeyringDelete, Fault::DiskFull, Then::SignIn},
    {"start with a mark: a Markdown copy", Flow::StartWithMark, kMarkdownCopy, Fault::Kill, Then::SignIn},
    {"start with a mark: a Markdown copy", Flow::StartWithMark, kMarkdownCopy, Fault::DiskFull, Then::SignOut},
    {"start with a mark: the list put in place", Flow::StartWithMark, kListInPlace, Fault::Kill, Then::Start},
    {"start with a mark: the list put in place", Flow::StartWithMark, kListInPlace, Fault::DiskFull, Then::SignIn},
    {"start with a mark: the compaction", Flow::StartWithMark, kCompaction, Fault::Kill, Then::SignIn},
    {"start with a mark: the compaction", Flow::StartWithMark, kCompaction, Fault::DiskFull, Then::SignOut},
    {"start with a mark: the mark removed", Flow::StartWithMark, kMarkRemoved, Fault::Kill, Then::SignOut},
    {"start with a mark: the mark removed", Flow::StartWithMark, kMarkRemoved, Fault::DiskFull, Then::SignIn},
};

// Nothing of "u" can be read through the engine, unless "u" is the one
// signed in (a switch that changed nothing, a sign-out that never began).
void expect_nothing_readable_of_u(DesktopEngine& engine, const std::string& attempt_state) {
  const auto session = engine.get_auth_session().value();
  if (session && session->user_id == "u") return;
  EXPECT_NE(engine.resolve_effective_user_id(std::nullopt), "u");
  EXPECT_EQ(engine.list_library_items("u", std::nullopt, 50).value().size(), 0u);
  EXPECT_EQ(engine.search_library_items("u", "marmalade", 50).value().size(), 0u);
  EXPECT_EQ(engine.get_library_item("u", "i1").value(), std::nullopt);
  const auto cached = engine.get_all_api_cache("u", 2500).value();
  for (const auto& entry : cached) {
    EXPECT_EQ(entry.body_json.find("Quokka"), std::string::npos) << entry.cache_key;
  }
  EXPECT_EQ(engine.verify_deep_link_callback(callback(attempt_state), kNow).error(),
            "No pending desktop sign-in attempt found");
}

TEST_F(SigninTest, EveryStepOfASignOutKilledOrOnAFullDiskLeavesNothingOfThePerson) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  testing::watch_store_statements();
  // The person signed in with everything (and a sign-in begun) is made
  // once, then copied onto each row's own small disk, always at one path
  // (the store names its folders by path).
  const fs::path disk = dir.path / "disk";
  const fs::path made = dir.path / "made";
  const fs::path store_file = disk / "corvenly_local.sqlite3";
  const fs::path mark = store_file.string() + ".signing-out";
  const fs::path item = dir.path / "keychain-item";
  fs::create_directories(disk);
  std::string attempt_state;
  {
    ASSERT_TRUE(testing::mount_tmpfs(disk, 4u << 20));
    testing::FileKeychain kept(item);
    auto engine = file_engine(store_file, kept, opener);
    PersonOnDisk{disk / "Markdown"}.make(*engine);
    attempt_state = start(*engine)->state;
    engine.reset();
    fs::copy(disk, made, fs::copy_options::recursive);
    fs::copy_file(item, dir.path / "made-keychain-item");
    testing::unmount(disk);
  }
  for (const auto& c : kStepCases) {
    SCOPED_TRACE(std::string(c.name) + (c.fault == Fault::Kill ? ", killed" : ", disk full"));
    ASSERT_TRUE(testing::mount_tmpfs(disk, 4u << 20));
    fs::copy(made, disk, fs::copy_options::recursive);
    fs::copy_file(dir.path / "made-keychain-item", item, fs::copy_options::overwrite_existing);
    PersonOnDisk person{disk / "Markdown"};
    // As a sign-out killed before its keyring delete leaves it.
    if (c.flow == Flow::StartWithMark) testing::write_file(mark, "");
    const std::string next = c.flow == Flow::Switch ? "w" : "v";

    // The flow, on the seams that pass the plan; its engine and outcome.
    testing::FileKeychain kept(item);
    testing::FaultyKeychain keychain_of_run(kept);
    testing::FaultyFiles files;
    auto env = environment(keychain_of_run, opener);
    env.files = &files;
    env.mark_files = &files;
    const auto run_flow = [&](const std::function<void()>& arm) -> std::pair<std::unique_ptr<DesktopEngine>, bool> {
      if (c.flow == Flow::StartWithMark) arm();
      auto engine = DesktopEngine::new_file(store_file, env).value();
      bool held = true;
      if (c.flow == Flow::SignOut) {
        arm();
        held = engine->clear_auth_session().has_value();
      } else if (c.flow == Flow::Switch) {
        arm();
        held = engine->set_auth_session(session_of("v", "tok-v")).has_value();
      }
      return {std::move(engine), held};
    };
    std::unique_ptr<DesktopEngine> engine;
    bool flow_held = false;
    if (c.fault == Fault::Kill) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        (void)run_flow([&] { testing::FaultPlan::instance().arm(c.at, testing::die_now); });
        ::_exit(3);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
      if (c.then != Then::Start) engine = file_engine(store_file, kept, opener);
    } else {
      fs::path filler;
      std::optional<testing::ArmedFault> fault;
      auto [ran, held] = run_flow([&] { fault.emplace(c.at, [&] { filler = testing::fill_disk(disk); }); });
      ASSERT_TRUE(fault && fault->fired()) << "the step was never reached";
      fault.reset();
      fs::remove(filler);
      engine = std::move(ran);
      flow_held = held;
    }
    if (engine && c.then == Then::SignIn) {
      const auto signed_in = engine->set_auth_session(session_of(next, "tok-" + next));
      EXPECT_TRUE(signed_in) << signed_in.error();
    }
    if (engine && c.then == Then::SignOut) {
      const auto signed_out = engine->clear_auth_session();
      EXPECT_TRUE(signed_out) << signed_out.error();
    }
    if (engine) expect_nothing_readable_of_u(*engine, attempt_state);
    engine.reset();

    engine = file_engine(store_file, kept, opener);
    expect_nothing_readable_of_u(*engine, attempt_state);
    const auto session = engine->get_auth_session().value();
    const std::string who = session ? session->user_id : "(nobody)";
    if (c.then == Then::SignIn) {
      EXPECT_EQ(who, next);
    } else if (c.then == Then::Start && c.flow == Flow::Switch && flow_held) {
      EXPECT_EQ(who, "v");
    }
    if (c.then == Then::SignOut) {
      EXPECT_EQ(who, "(nobody)");
    }
    EXPECT_FALSE(fs::exists(mark));
    if (who != "u") {
      EXPECT_EQ(person_texts_in(store_file), std::vector<std::string>{});
    }
    engine.reset();
    testing::unmount(disk);
  }
}

// ------------------------------------------------------------------ locks

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

TEST_F(SigninTest, PoisonedPendingLock) {
  auto engine = file_engine(db_path, keychain, opener);
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  engine->pending_pkce.lock_ignoring_poison().poison();

  EXPECT_EQ(start(*engine, /*open_browser=*/true).error(), kPoisoned);
  // Taken before the store and the browser: nothing was written or opened.
  EXPECT_EQ(setting(*engine, "pending_pkce"), std::nullopt);
  EXPECT_TRUE(opener.opened.empty());
  put_setting(*engine, "pending_pkce", "{}");
  EXPECT_EQ(engine->verify_deep_link_callback(callback("S"), kNow).error(), kPoisoned);
  EXPECT_EQ(setting(*engine, "pending_pkce"), "{}");
  // Sign-out carries on past it, and past a folder task that failed.
  engine->vault_lock.lock_ignoring_poison().poison();
  EXPECT_TRUE(engine->clear_auth_session());
  EXPECT_EQ(setting(*engine, "auth_session"), std::nullopt);
}

TEST_F(SigninTest, PoisonedStoreLock) {
  struct Case {
    const char* name;
    bool keychain_mode;
  };
  for (const Case& c : {Case{"keychain mode", true}, Case{"settings mode", false}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::MemoryKeychain fresh;
    auto engine = c.keychain_mode ? file_engine(d.path / "db.sqlite3", fresh, opener)
                                  : memory_engine(fresh, opener);
    const auto session = session_of("u");
    ASSERT_TRUE(engine->set_auth_session(session));
    engine->store.lock_ignoring_poison().poison();

    // Start and verify only lose the stored copy of the attempt.
    const auto attempt = start(*engine);
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(engine->verify_deep_link_callback(callback(attempt->state), kNow));

    if (c.keychain_mode) {
      EXPECT_EQ(engine->get_auth_session().value(), session);
    } else {
      EXPECT_EQ(engine->get_auth_session().error(), kPoisoned);
    }
    EXPECT_EQ(engine->set_auth_session(session_of("v")).error(), kPoisoned);
    if (c.keychain_mode) {
      // The keychain item is gone, so the person is signed out; the mark
      // finishes the rest at the next start.
      ASSERT_TRUE(engine->clear_auth_session());
      EXPECT_FALSE(fresh.item);
      EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
    } else {
      EXPECT_EQ(engine->clear_auth_session().error(), kPoisoned);
    }
  }
}

// Starts, callbacks, reads, sign-ins and sign-outs from several threads at
// once: with the pending lock always taken before the store lock none of
// them can wait on another for ever.
TEST_F(SigninTest, ConcurrentSignInWorkFinishes) {
  auto engine = memory_engine(keychain, opener);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&engine, t] {
      for (int i = 0; i < 100; ++i) {
        switch ((t + i) % 4) {
          case 0:
            if (auto r = start(*engine)) {
              (void)engine->verify_deep_link_callback(callback(r->state), kNow);
            }
            break;
          case 1:
            (void)engine->get_auth_session();
            break;
          case 2:
            (void)engine->set_auth_session(session_of("u" + std::to_string(t)));
            break;
          default:
            (void)engine->clear_auth_session();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(engine->store.is_poisoned());
  EXPECT_FALSE(engine->pending_pkce.is_poisoned());
}

// --------------------------------------------------------------- commands

TEST(SigninCommandRules, ProviderDomain) {
  struct Case {
    std::optional<std::string> auth0_domain, domain;
    std::string chosen;
  };
  const std::string builtin(shell_commands::kBuiltInProviderHost);
  const Case cases[] = {
      {std::nullopt, std::nullopt, builtin},
      {"", "tenant.example", builtin},  // a given auth0Domain hides domain
      {"  ", "tenant.example", builtin},
      {"a.example", "tenant.example", "a.example"},
      {std::nullopt, "   ", builtin},
      {std::nullopt, " tenant.example", " tenant.example"},  // passed untrimmed
      {"https://a.example/", std::nullopt, "https://a.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_commands::choose_provider_domain(c.auth0_domain, c.domain), c.chosen)
        << c.auth0_domain.value_or("<none>") << " / " << c.domain.value_or("<none>");
  }
  EXPECT_EQ(builtin.size(), 16u);
}

TEST(SigninCommandRules, ClientId) {
  struct Case {
    std::optional<std::string> given;
    std::string chosen;
  };
  const std::string builtin(shell_commands::kBuiltInDesktopClientId);
  const Case cases[] = {
      {std::nullopt, builtin},
      {"", builtin},
      {" \t ", builtin},
      {"corvenly-desktop", builtin},
      {"  corvenly-desktop ", builtin},
      {"Corvenly-desktop", "Corvenly-desktop"},  // case-sensitive
      {" abc123 ", "abc123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_commands::choose_client_id(c.given), c.chosen) << c.given.value_or("<none>");
  }
  EXPECT_EQ(builtin.size(), 32u);
}

TEST(SigninCommandRules, CurrentTime) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(shell_commands::command_now_ms(FixedClock(-1)), 0);
  EXPECT_EQ(shell_commands::command_now_ms(FixedClock(std::numeric_limits<std::int64_t>::min())),
            0);
  EXPECT_EQ(shell_commands::command_now_ms(FixedClock(kNow)), kNow);
  EXPECT_EQ(shell_commands::command_now_ms(FixedClock(kMax)), kMax);
}

// The commands through the dispatcher, on a file engine with fakes.
struct SigninCommands : SigninTest {
  FixedClock clock{kNow};
  std::shared_ptr<DesktopEngine> engine{file_engine(db_path, keychain, opener)};
  shell_commands::CommandDispatcher dispatcher{
      shell_commands::CommandEnvironment{.engine = engine, .clock = &clock},
      shell_commands::CommandRuntime::Options{2, 2}};

  // The reply as the page receives it: the value, or the error as a string.
  json::Json call(std::string name, std::string args = "{}") {
    std::promise<shell_commands::CommandReply> done;
    auto reply = done.get_future();
    shell_commands::CommandRequest request{std::move(name), shell_commands::CommandRequest::Body::Json,
                                           std::move(args)};
    EXPECT_TRUE(dispatcher.dispatch_desktop_command(
        std::move(request), [&done](shell_commands::CommandReply r) { done.set_value(r); }));
    return json::parse(reply.get().to_json()).value();
  }
};

TEST_F(SigninCommands, StartDefaultsAndArgumentRules) {
  struct Case {
    const char* name;
    std::string args;
    std::string url_prefix;
    std::string client_id;
    bool opened;
  };
  const std::string host(shell_commands::kBuiltInProviderHost);
  const std::string id(shell_commands::kBuiltInDesktopClientId);
  const Case cases[] = {
      {"no arguments", "{}", "https://" + host + "/authorize?", id, true},
      {"auth0Domain hides domain", R"({"auth0Domain":"","domain":"tenant.example"})",
       "https://" + host + "/authorize?", id, true},
      {"domain with a scheme", R"({"domain":" https://tenant.example/ ","openBrowser":null})",
       "https://tenant.example/authorize?", id, true},
      {"legacy client id", R"({"clientId":" corvenly-desktop ","openBrowser":false})",
       "https://" + host + "/authorize?", id, false},
      {"own client id", R"({"clientId":"Corvenly-desktop","openBrowser":true})",
       "https://" + host + "/authorize?", "Corvenly-desktop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.opened.clear();
    const auto reply = call("desktop_auth_start_pkce", c.args);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const auto url = reply["authorize_url"].get<std::string>();
    EXPECT_TRUE(url.starts_with(c.url_prefix)) << url;
    EXPECT_NE(url.find("client_id=" + c.client_id + "&"), std::string::npos) << url;
    EXPECT_EQ(reply["opened_system_browser"], c.opened);
    EXPECT_EQ(opener.opened.size(), c.opened ? 1u : 0u);
    EXPECT_FALSE(reply.contains("code_verifier"));
    EXPECT_EQ(held_attempt(*engine)->state, reply["state"]);
    EXPECT_EQ(held_attempt(*engine)->created_at_ms, kNow);
    EXPECT_EQ(held_attempt(*engine)->api_origin, identity::API_ORIGIN);
  }
}

TEST_F(SigninCommands, StartAndVerifyErrors) {
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"desktop_auth_start_pkce", R"({"auth0Domain":"https:///"})",
       "Auth0 domain and client_id are required"},
      // The page's domain must be a host: no path, user info or other host.
      {"desktop_auth_start_pkce", R"({"domain":"evil.example/phish?x="})",
       "Auth0 domain must be a host name with an optional port"},
      {"desktop_auth_start_pkce", R"({"auth0Domain":"a.example@evil.example"})",
       "Auth0 domain must be a host name with an optional port"},
      {"desktop_auth_start_pkce", R"({"domain":5})",
       "invalid args `domain` for command `desktop_auth_start_pkce`: invalid type: integer `5`, "
       "expected a string"},
      {"desktop_auth_start_pkce", R"({"openBrowser":"yes"})",
       "invalid args `openBrowser` for command `desktop_auth_start_pkce`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"desktop_auth_verify_deep_link", "{}",
       "invalid args `callbackUrl` for command `desktop_auth_verify_deep_link`: command "
       "desktop_auth_verify_deep_link missing required key callbackUrl"},
  };
  const auto pending = call("desktop_auth_start_pkce", R"({"openBrowser":false})");
  const auto stored = setting(*engine, "pending_pkce");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(c.command, c.args), c.error);
    // Nothing opened and the earlier attempt still pending.
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_EQ(held_attempt(*engine)->state, pending["state"]);
    EXPECT_EQ(setting(*engine, "pending_pkce"), stored);
  }
}

// A browser that fails after the start answered (xdg-open's wait has
// passed) is told to the page as a sign-in that failed, while the attempt
// still waits for its callback; once the sign-in went through, nothing is
// said.
TEST_F(SigninCommands, ABrowserThatFailsAfterTheStartAnsweredIsTold) {
  auto shell = std::make_shared<shell_commands::testing::FakeShellServices>();
  shell_commands::CommandDispatcher with_page{
      shell_commands::CommandEnvironment{.engine = engine, .shell = shell, .clock = &clock},
      shell_commands::CommandRuntime::Options{2, 2}};
  auto start = [&] {
    std::promise<shell_commands::CommandReply> done;
    auto reply = done.get_future();
    EXPECT_TRUE(with_page.dispatch_desktop_command(
        shell_commands::CommandRequest{"desktop_auth_start_pkce", shell_commands::CommandRequest::Body::Json, "{}"},
        [&done](shell_commands::CommandReply r) { done.set_value(r); }));
    return json::parse(reply.get().to_json()).value();
  };
  const auto started = start();
  ASSERT_EQ(started["opened_system_browser"], true) << started.dump();
  ASSERT_EQ(opener.late.size(), 1u);
  ASSERT_TRUE(opener.late.back());
  opener.late.back()(std::string(auth::kOpenerNonZero));
  EXPECT_EQ(shell->log(), std::vector<std::string>{
                              "page:window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-error', { detail: { "
                              "error: \"macOS /usr/bin/open returned non-zero status\" } }));"});

  const auto again = start();
  const auto callback_url = json::Json{{"callbackUrl", callback(again["state"].get<std::string>(), "C1")}}.dump();
  ASSERT_TRUE(call("desktop_auth_verify_deep_link", callback_url).is_object());
  opener.late.back()(std::string(auth::kOpenerNonZero));
  EXPECT_EQ(shell->log().size(), 1u);
  shell->close_loop();
}

TEST_F(SigninCommands, SecondStartFailsTheFirstCallback) {
  const auto first = call("desktop_auth_start_pkce", R"({"openBrowser":false})");
  const auto second = call("desktop_auth_start_pkce",
                           R"({"openBrowser":false,"apiOrigin":" https://api.example// "})");
  const auto url_of = [](const json::Json& start) {
    return json::Json{{"callbackUrl", callback(start["state"].get<std::string>(), "C1")}}.dump();
  };
  EXPECT_EQ(call("desktop_auth_verify_deep_link", url_of(first)),
            "PKCE state mismatch on auth callback");
  const auto payload = call("desktop_auth_verify_deep_link", url_of(second));
  ASSERT_TRUE(payload.is_object()) << payload.dump();
  EXPECT_EQ(payload["code"], "C1");
  EXPECT_EQ(payload["api_origin"], "https://api.example");
  EXPECT_EQ(payload["redirect_uri"], second["redirect_uri"]);
  EXPECT_EQ(payload["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(call("desktop_auth_verify_deep_link", url_of(second)),
            "No pending desktop sign-in attempt found");
}

TEST_F(SigninCommands, ClockBeforeTheEpochGivesTimeZero) {
  clock.ms = -5'000;
  const auto start = call("desktop_auth_start_pkce", R"({"openBrowser":false})");
  EXPECT_EQ(held_attempt(*engine)->created_at_ms, 0);
  // Verify takes 0 as well: an attempt made at 0 is still fresh.
  const auto args = json::Json{{"callbackUrl", callback(start["state"].get<std::string>())}};
  EXPECT_TRUE(call("desktop_auth_verify_deep_link", args.dump()).is_object());
}

// Each session command answers the sign-in generation it leaves, which
// moves at a sign-out and at a sign-in of someone new, not at a new token,
// and who is signed in then; nobody is an answer of the same form.
TEST_F(SigninCommands, SessionCommands) {
  EXPECT_EQ(call("desktop_auth_get_session"), json::parse(R"({"sign_in_generation":0,"signed_in_user":null})").value());
  EXPECT_EQ(call("desktop_auth_clear_session"),
            json::parse(R"({"sign_in_generation":1,"signed_in_user":null})").value());

  const auto set = call("desktop_auth_set_session",
                        R"({"session":{"token":"tok","user_id":"u","expires_at":1700000000}})");
  EXPECT_EQ(set, json::parse(R"({"token":"tok","user_id":"u","email":null,"name":null,)"
                             R"("picture":null,"expires_at_ms":1700000000000,"sign_in_generation":2,)"
                             R"("signed_in_user":"u"})")
                     .value());
  EXPECT_EQ(call("desktop_auth_get_session"), set);
  EXPECT_EQ(call("desktop_auth_set_session", R"({"session":{"token":"tok2","user_id":"u"}})")["sign_in_generation"], 2);
  ASSERT_EQ(call("desktop_auth_set_session",
                 R"({"session":{"token":"tok","user_id":"u","expires_at":1700000000}})"), set);
  EXPECT_EQ(json::parse(*setting(*engine, "auth_session")).value()["token"], "");

  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {"{}",
       "invalid args `session` for command `desktop_auth_set_session`: command "
       "desktop_auth_set_session missing required key session"},
      {R"({"session":{"user_id":"u"}})",
       "invalid args `session` for command `desktop_auth_set_session`: missing field `token`"},
      {R"({"session":{"token":" ","user_id":"v"}})", "Session token and user_id are required"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("desktop_auth_set_session", c.args), c.error);
  EXPECT_EQ(call("desktop_auth_get_session"), set);

  const auto signed_out = json::parse(R"({"sign_in_generation":3,"signed_in_user":null})").value();
  EXPECT_EQ(call("desktop_auth_clear_session"), signed_out);
  EXPECT_EQ(call("desktop_auth_get_session"), signed_out);
  keychain.remove_error = std::string(auth::kKeychainDeleteFailed);
  EXPECT_EQ(call("desktop_auth_clear_session"), "Failed to delete session from macOS Keychain");
}

// The commands of one engine, answered as the page receives them: the
// value, or the error as a string.
struct CommandsOf {
  std::shared_ptr<DesktopEngine> engine;
  FixedClock clock{kNow};
  shell_commands::CommandDispatcher dispatcher{shell_commands::CommandEnvironment{.engine = engine, .clock = &clock},
                                               shell_commands::CommandRuntime::Options{2, 2}};
  json::Json call(const std::string& name, const std::string& args = "{}") {
    std::promise<shell_commands::CommandReply> replied;
    auto reply = replied.get_future();
    EXPECT_TRUE(dispatcher.dispatch_desktop_command({name, shell_commands::CommandRequest::Body::Json, args},
                                                    [&replied](shell_commands::CommandReply r) { replied.set_value(r); }));
    return json::parse(reply.get().to_json()).value();
  }
};

// A sign-in command that failed after it moved, or may have moved, who is
// signed in answers who is now, with its words; one that changed nothing
// answers its words alone. Then the session read agrees.
TEST(SigninCommandFailures, AFailureThatMayHaveMovedWhoIsSignedInSaysWhoIsNow) {
  const std::string bound = "secret-tool did not finish within 15 seconds and was stopped";
  const std::string deleting = "Failed to delete session from macOS Keychain: " + bound;
  struct Case {
    const char* name;
    bool signed_in;  // u first
    const char* command;
    std::optional<std::string> save_error, remove_error;
    bool stopped;
    std::string error;
    bool moved;  // answered with the state: then nobody
  };
  const Case cases[] = {
      {"a sign-out whose delete may land yet", true, "desktop_auth_clear_session", std::nullopt, deleting, true,
       engine::sign_out_finishes_at_next_start(deleting), true},
      {"a sign-out the keyring refused", true, "desktop_auth_clear_session", std::nullopt,
       "Failed to delete session from macOS Keychain: the keyring is locked", false,
       "Failed to delete session from macOS Keychain: the keyring is locked", false},
      {"a switch whose save may have happened", true, "desktop_auth_set_session", bound, std::nullopt, true, bound,
       true},
      {"a switch the keyring refused", true, "desktop_auth_set_session", std::string(auth::kKeychainStoreFailed),
       std::nullopt, false, std::string(auth::kKeychainStoreFailed), false},
      {"a sign-in whose save may have happened", false, "desktop_auth_set_session", bound, std::nullopt, true, bound,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::MemoryKeychain keychain;
    testing::RecordingUrlOpener opener;
    CommandsOf commands{file_engine(dir.path / "corvenly_local.sqlite3", keychain, opener)};
    auto& engine = commands.engine;
    const auto call = [&](const std::string& name, const std::string& args) { return commands.call(name, args); };
    if (c.signed_in) {
      ASSERT_TRUE(engine->set_auth_session(session_of("u", "tok-u")));
    }
    const auto before = call("desktop_auth_get_session", "{}");
    keychain.save_error = c.save_error;
    keychain.remove_error = c.remove_error;
    keychain.stopped = c.stopped;
    const auto answer = call(c.command, std::string(c.command) == "desktop_auth_set_session"
                                            ? R"({"session":{"token":"tok-v","user_id":"v"}})"
                                            : "{}");
    keychain.save_error.reset();
    keychain.remove_error.reset();
    const auto now = call("desktop_auth_get_session", "{}");
    if (!c.moved) {
      EXPECT_EQ(answer, c.error);
      EXPECT_EQ(now, before);
      continue;
    }
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["signed_in_user"], nullptr);
    EXPECT_GE(answer["sign_in_generation"].get<std::uint64_t>(), before["sign_in_generation"].get<std::uint64_t>());
    // The read that follows tells the same.
    EXPECT_EQ(now["signed_in_user"], nullptr);
    EXPECT_EQ(now["sign_in_generation"], answer["sign_in_generation"]);
    // Work begun for u before is refused.
    if (c.signed_in) {
      EXPECT_EQ(call("desktop_put_api_cache", json::Json{{"userId", "u"},
                                                         {"cacheKey", "/api/v2/trails"},
                                                         {"bodyJson", "[]"},
                                                         {"updatedAtMs", 1},
                                                         {"signInGeneration", before["sign_in_generation"]}}
                                                  .dump()),
                std::string(engine::kSignedOutSince));
    }
  }
}

// The keyring changed under the program (a save or a delete that landed
// after its caller gave up, another program): a read that finds another
// person than it last told moves the generation, and a keyring that holds
// someone the store was not signed in for reads as nobody, in this run and
// at the next start, which says so (the keyring warning's words).
TEST(KeyringChangedUnderUs, AReadThatFindsAnotherPersonMovesTheGeneration) {
  struct Case {
    const char* name;
    std::function<void(testing::MemoryKeychain&)> change;
  };
  const Case cases[] = {
      {"another person's save landed late",
       [](testing::MemoryKeychain& keychain) {
         ASSERT_TRUE(auth::save_session_to_macos_keychain(session_of("v", "tok-v"), keychain));
       }},
      {"a sign-out's delete landed after the next sign-in", [](testing::MemoryKeychain& keychain) { keychain.item.reset(); }},
  };
  const auto nobody_lost = [](const json::Json& read) {
    EXPECT_EQ(read.value("user_id", ""), "") << read.dump();
    EXPECT_EQ(read["signed_in_user"], nullptr) << read.dump();
    EXPECT_EQ(read["keyring_kept"], false) << read.dump();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path / "corvenly_local.sqlite3";
    testing::MemoryKeychain keychain;
    testing::RecordingUrlOpener opener;
    {
      CommandsOf commands{file_engine(db, keychain, opener)};
      ASSERT_TRUE(commands.engine->set_auth_session(session_of("u", "tok-u")));
      const auto told = commands.call("desktop_auth_get_session");
      ASSERT_EQ(told["signed_in_user"], "u") << told.dump();
      c.change(keychain);
      const auto read = commands.call("desktop_auth_get_session");
      nobody_lost(read);
      ASSERT_TRUE(read.contains("sign_in_generation")) << read.dump();
      EXPECT_GT(read["sign_in_generation"].get<std::uint64_t>(), told["sign_in_generation"].get<std::uint64_t>());
      // u's work sent under the generation it was told is refused.
      const auto late_write = json::Json{{"userId", "u"},
                                         {"cacheKey", "/api/v2/trails"},
                                         {"bodyJson", "[]"},
                                         {"updatedAtMs", 1},
                                         {"signInGeneration", told["sign_in_generation"]}};
      EXPECT_EQ(commands.call("desktop_put_api_cache", late_write.dump()), std::string(engine::kSignedOutSince));
      // Read again, nobody is no news.
      EXPECT_EQ(commands.call("desktop_auth_get_session")["sign_in_generation"], read["sign_in_generation"]);
    }
    CommandsOf next{file_engine(db, keychain, opener)};
    nobody_lost(next.call("desktop_auth_get_session"));
  }
}

// What the page does for a person carries the sign-in it was begun under,
// the sign-in's start, the folder choice and the cache's deletions too:
// sent under an earlier one, each is refused and changes nothing.
TEST_F(SigninCommands, CommandsThatActForAPersonAreCheckedAgainstTheirSignIn) {
  const fs::path folder = dir.path / "Markdown";
  fs::create_directories(folder);
  ASSERT_TRUE(engine->set_auth_session(session_of("u", "tok-u")));
  ASSERT_TRUE(engine->put_api_cache("u", "/api/v2/trails", "[]", 1));
  const auto earlier = engine->session_generation();
  ASSERT_TRUE(engine->clear_auth_session());
  ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
  ASSERT_TRUE(engine->put_api_cache("v", "/api/v2/trails", "[\"of v\"]", 2));
  const std::string under = ",\"signInGeneration\":" + std::to_string(earlier) + "}";
  struct Case {
    const char* command;
    std::string args;
  };
  const Case cases[] = {
      {"desktop_auth_start_pkce", R"({"openBrowser":true)" + under},
      {"desktop_set_vault_config", R"({"config":{"enabled":true,"vault_root_path":")" + folder.string() +
                                       R"(","watched_intake_path":null},"userId":"u")" + under},
      {"desktop_delete_api_cache_prefix", R"({"prefix":"/api/","userId":"v")" + under},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.args), std::string(engine::kSignedOutSince));
  }
  EXPECT_FALSE(held_attempt(*engine));
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_EQ(setting(*engine, "vault_config"), std::nullopt);
  EXPECT_EQ(engine->get_all_api_cache("v", 10)->size(), 1u);
}

// A sign-out whose keyring delete may land yet went ahead: the page hears
// that it finishes at the next start, and the web view's data, a step of
// it, goes too.
TEST_F(SigninTest, ASignOutCommandWhoseDeleteMayLandYetClearsTheWebViewToo) {
  FixedClock clock{kNow};
  auto env = environment(keychain, opener);
  env.web_view = true;
  std::shared_ptr<DesktopEngine> engine = DesktopEngine::new_file(db_path, env).value();
  shell_commands::CommandDispatcher dispatcher{shell_commands::CommandEnvironment{.engine = engine, .clock = &clock},
                                               shell_commands::CommandRuntime::Options{2, 2}};
  const auto sign_out = [&] {
    std::promise<shell_commands::CommandReply> done;
    auto reply = done.get_future();
    EXPECT_TRUE(dispatcher.dispatch_desktop_command(
        {"desktop_auth_clear_session", shell_commands::CommandRequest::Body::Json, "{}"},
        [&done](shell_commands::CommandReply r) { done.set_value(r); }));
    return json::parse(reply.get().to_json()).value();
  };
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  keychain.remove_error = "Failed to delete session from macOS Keychain: secret-tool did not finish within 15 "
                          "seconds and was stopped";
  keychain.stopped = true;
  // It went ahead: the answer says so, and who is signed in now.
  EXPECT_EQ(sign_out()["error"],
            "Could not finish signing out (Failed to delete session from macOS Keychain: secret-tool did not finish "
            "within 15 seconds and was stopped). It will finish the next time Corvenly starts.");
  EXPECT_FALSE(engine->web_view_data_to_clear());
  EXPECT_TRUE(engine->sign_out_unfinished());
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  // One the keyring refused changes nothing, the web view's data included.
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  keychain.stopped = false;
  keychain.remove_error = "Failed to delete session from macOS Keychain: the keyring is locked";
  EXPECT_EQ(sign_out(), "Failed to delete session from macOS Keychain: the keyring is locked");
  EXPECT_FALSE(engine->web_view_data_to_clear());
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "u");
}

// The generation a write is checked against is the one when the page sent
// it: a Markdown write queued behind other folder work while the person
// signs out is refused when its turn comes.
TEST_F(SigninCommands, AWriteIsCheckedAgainstTheSignInItWasSentUnder) {
  const fs::path folder = dir.path / "Markdown";
  ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{true, folder.string(), std::nullopt}, std::nullopt));
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  std::promise<shell_commands::CommandReply> done;
  auto reply = done.get_future();
  std::future<Result<auth::DesktopAuthSession>> switched;
  {
    auto folder_work = engine->vault_lock.lock();  // folder work still running
    ASSERT_TRUE(folder_work);
    shell_commands::CommandRequest request{
        "desktop_vault_write", shell_commands::CommandRequest::Body::Json,
        R"({"documents":[{"item_id":"i1","kind":"article","title":"Quokka orchard","markdown":"# Quokka"}]})"};
    ASSERT_TRUE(dispatcher.dispatch_desktop_command(
        std::move(request), [&done](shell_commands::CommandReply r) { done.set_value(r); }));
    // Another person signs in meanwhile: the store is reset for them (then
    // the switch waits for the folder work, to leave the Markdown folder).
    const auto before = engine->session_generation();
    switched = std::async(std::launch::async, [this] { return engine->set_auth_session(session_of("v")); });
    while (engine->session_generation() == before &&
           switched.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(switched.get());
  EXPECT_EQ(json::parse(reply.get().to_json()).value(), std::string(engine::kSignedOutSince));
  EXPECT_FALSE(fs::exists(markdown_path(folder, markdown_of("i1", "Quokka orchard"))));
}

// A sign-in completes only if no sign-out or other sign-in came since its
// attempt began: the attempt goes when a sign-out's mark is made (a
// callback during its keyring delete verifies nothing), and the session
// save carries the generation the callback was verified under (an exchange
// that answers after a sign-out or another sign-in signs nobody in).
TEST_F(SigninCommands, ASignInEndsAtASignOutOrAnotherSignInSinceItsAttemptBegan) {
  enum class Meanwhile { Nothing, SignOutDuringTheCallback, SignOutDuringTheExchange, SignInDuringTheExchange };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    std::string verified;  // the callback's answer: "" when a payload
    std::string saved;     // the save's answer: "" when the session
    std::optional<std::string> signed_in;
  };
  const std::string no_attempt = "No pending desktop sign-in attempt found";
  const Case cases[] = {
      {"nothing meanwhile", Meanwhile::Nothing, "", "", "u"},
      {"a sign-out while the callback comes", Meanwhile::SignOutDuringTheCallback, no_attempt, "", std::nullopt},
      {"a sign-out while the exchange waits", Meanwhile::SignOutDuringTheExchange, "",
       std::string(engine::kSignedOutSince), std::nullopt},
      {"another sign-in while the exchange waits", Meanwhile::SignInDuringTheExchange, "",
       std::string(engine::kSignedOutSince), "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain.on_remove = nullptr;
    ASSERT_TRUE(engine->clear_auth_session());
    const auto start = call("desktop_auth_start_pkce", R"({"openBrowser":false})");
    const auto url = json::Json{{"callbackUrl", callback(start["state"].get<std::string>())}};
    json::Json verified;
    if (c.meanwhile == Meanwhile::SignOutDuringTheCallback) {
      // The keyring asks for its unlock while the callback comes.
      ASSERT_TRUE(engine->set_auth_session(session_of("v", "tok-v")));
      std::promise<void> asking, answered;
      std::shared_future<void> answer = answered.get_future().share();
      keychain.on_remove = [&asking, answer] {
        asking.set_value();
        answer.wait();
      };
      auto signing_out = std::async(std::launch::async, [this] { return engine->clear_auth_session(); });
      asking.get_future().wait();
      verified = call("desktop_auth_verify_deep_link", url.dump());
      answered.set_value();
      ASSERT_TRUE(signing_out.get());
      keychain.on_remove = nullptr;
    } else {
      verified = call("desktop_auth_verify_deep_link", url.dump());
    }
    if (!c.verified.empty()) {
      EXPECT_EQ(verified, c.verified);
      EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(verified.is_object()) << verified.dump();
    ASSERT_TRUE(verified.contains("sign_in_generation")) << verified.dump();
    if (c.meanwhile == Meanwhile::SignOutDuringTheExchange) {
      ASSERT_TRUE(engine->clear_auth_session());
    }
    if (c.meanwhile == Meanwhile::SignInDuringTheExchange) {
      ASSERT_TRUE(engine->set_auth_session(session_of("w", "tok-w")));
    }
    json::Json save{{"session", {{"token", "tok-u"}, {"user_id", "u"}}}};
    save["signInGeneration"] = verified["sign_in_generation"];
    const auto saved = call("desktop_auth_set_session", save.dump());
    if (c.saved.empty()) {
      EXPECT_TRUE(saved.is_object()) << saved.dump();
    } else {
      EXPECT_EQ(saved, c.saved);
    }
    const auto now = engine->get_auth_session().value();
    EXPECT_EQ(now ? std::optional<std::string>(now->user_id) : std::nullopt, c.signed_in);
  }
}

// --------------------------------------------- the sign-in boundary, whole

// Every effect the native side makes for a person, sent with the sign-in
// generation the page began its work under, against each change of who is
// signed in and each moment it can land. Begun under the first person and
// landing after the change, it is refused; before, it happens and the
// change then takes it away; begun after, it is the next person's. After
// each row nothing of the first person ("Quokka") is in the store, in the
// Markdown folder or in an answer read after the change, and the person who
// signed out is signed out.
TEST(SignInBoundary, EveryEffectIsCheckedAgainstTheSignInItWasBegunUnder) {
  enum class Change { SignOut, Switch, SignOutThenSignIn };
  enum class When { Before, During, After };
  struct Effect {
    const char* name;
    const char* command;
    // The arguments for the work of `user`, whose text is `text`.
    std::function<json::Json(const std::string& user, const std::string& text)> args;
    bool read;
    // Works on the Markdown folder: the folder is chosen, with the first
    // person's copy in it (the others run without one: each copy costs a
    // file's flush).
    bool folder = false;
  };
  const Effect effects[] = {
      {"list", "desktop_list_library_items",
       [](auto& user, auto&) { return json::Json{{"userId", user}, {"limit", 50}}; }, true},
      {"a later page", "desktop_list_library_items",
       [](auto& user, auto&) { return json::Json{{"userId", user}, {"offset", 0}, {"limit", 50}, {"withTotal", true}}; },
       true},
      {"item", "desktop_get_library_item", [](auto& user, auto&) { return json::Json{{"userId", user}, {"itemId", "i1"}}; },
       true},
      {"search", "desktop_search_library_items",
       [](auto& user, auto&) { return json::Json{{"userId", user}, {"query", "quokka"}}; }, true},
      {"cache and preload", "desktop_get_all_api_cache",
       [](auto& user, auto&) { return json::Json{{"userId", user}, {"limit", 100}}; }, true},
      {"status (cursor, count)", "desktop_get_status", [](auto& user, auto&) { return json::Json{{"userId", user}}; },
       true},
      {"tracked copies", "desktop_vault_tracked_item_ids", [](auto&, auto&) { return json::Json::object(); }, true, true},
      {"cache write", "desktop_put_api_cache",
       [](auto& user, auto& text) {
         return json::Json{{"userId", user}, {"cacheKey", "/api/v2/trails"}, {"bodyJson", text + " trail"}, {"updatedAtMs", 5}};
       },
       false},
      {"sync apply", "desktop_apply_changes_and_hydrate",
       [](auto& user, auto& text) {
         return json::Json{
             {"userId", user},
             {"page", {{"events", {{{"seq", 1}, {"event_type", "item.updated"}, {"item_id", "i9"}, {"timestamp", "t"}}}}}},
             {"hydratedItems", {{{"id", "i9"}, {"user_id", user}, {"title", text + " late"}}}}};
       },
       false},
      {"Markdown write", "desktop_vault_write",
       [](auto&, auto& text) {
         return json::Json{{"documents",
                            {{{"item_id", "i9"}, {"kind", "article"}, {"title", text + " late"}, {"markdown", "# " + text}}}}};
       },
       false, true},
      {"Markdown removal", "desktop_vault_remove", [](auto&, auto&) { return json::Json{{"itemIds", {"i1"}}}; }, false,
       true},
      {"session save", "desktop_auth_set_session",
       [](auto& user, auto&) { return json::Json{{"session", {{"token", "tok-" + user + "-again"}, {"user_id", user}}}}; },
       false},
  };
  const auto done = [](const json::Json& answer) { return !answer.is_string(); };
  for (const auto& effect : effects) {
    for (const Change change : {Change::SignOut, Change::Switch, Change::SignOutThenSignIn}) {
      for (const When when : {When::Before, When::During, When::After}) {
        SCOPED_TRACE(std::string(effect.name) + ", change " + std::to_string(static_cast<int>(change)) + ", when " +
                     std::to_string(static_cast<int>(when)));
        TempDir dir;
        testing::MemoryKeychain keychain;
        testing::RecordingUrlOpener opener;
        FixedClock clock{kNow};
        std::shared_ptr<DesktopEngine> engine{memory_engine(keychain, opener)};
        shell_commands::CommandDispatcher dispatcher{shell_commands::CommandEnvironment{.engine = engine, .clock = &clock},
                                                     shell_commands::CommandRuntime::Options{2, 2}};
        const auto call = [&](const std::string& name, const json::Json& args) {
          std::promise<shell_commands::CommandReply> replied;
          auto reply = replied.get_future();
          EXPECT_TRUE(dispatcher.dispatch_desktop_command(
              {name, shell_commands::CommandRequest::Body::Json, args.dump()},
              [&replied](shell_commands::CommandReply r) { replied.set_value(r); }));
          return json::parse(reply.get().to_json()).value();
        };
        const fs::path folder = dir.path / "Markdown";
        if (effect.folder) {
          ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{true, folder.string(), std::nullopt}, std::nullopt));
        }
        const auto first = call("desktop_auth_set_session", {{"session", {{"token", "tok-u"}, {"user_id", "u"}}}});
        ASSERT_TRUE(first.is_object()) << first.dump();
        {
          auto db = engine->store.lock_ignoring_poison();
          ASSERT_TRUE(db->upsert_library_items_batch({person_item("i1", "u", "Quokka orchard")}));
          ASSERT_TRUE(db->put_api_cache("u", "/api/v2/saved/items?limit=50", R"({"items":[{"title":"Quokka orchard"}]})", 1));
          ASSERT_TRUE(db->set_change_cursor("u", "cursor-of-quokka", 7, "t"));
        }
        if (effect.folder) {
          ASSERT_TRUE(engine->vault_write({markdown_of("i1", "Quokka orchard")}));
        }

        const auto make_change = [&]() -> json::Json {
          json::Json answer;
          if (change != Change::Switch) answer = call("desktop_auth_clear_session", json::Json::object());
          if (change != Change::SignOut) {
            answer = call("desktop_auth_set_session", {{"session", {{"token", "tok-v"}, {"user_id", "v"}}}});
          }
          EXPECT_TRUE(answer.is_object()) << answer.dump();
          return answer;
        };
        const auto with_generation = [](json::Json args, const json::Json& of) {
          args["signInGeneration"] = of["sign_in_generation"];
          return args;
        };
        json::Json answer;
        if (when == When::Before) {
          answer = call(effect.command, with_generation(effect.args("u", "Quokka"), first));
          EXPECT_TRUE(done(answer)) << answer.dump();
          make_change();
        } else if (when == When::During) {
          make_change();
          answer = call(effect.command, with_generation(effect.args("u", "Quokka"), first));
          EXPECT_EQ(answer, std::string(engine::kSignedOutSince));
        } else {
          const auto after = make_change();
          // Whose work it is once the change is over: the next person's, or
          // (signed out) nobody's, or a new sign-in's.
          std::string next = change == Change::SignOut ? "local-user" : "v";
          if (change == Change::SignOut && std::string(effect.command) == "desktop_auth_set_session") next = "w";
          answer = call(effect.command, with_generation(effect.args(next, "Wombat"), after));
          EXPECT_TRUE(done(answer)) << answer.dump();
        }

        if (effect.read && when != When::Before) {
          EXPECT_EQ(answer.dump().find("Quokka"), std::string::npos) << answer.dump();
          EXPECT_EQ(answer.dump().find("cursor-of-quokka"), std::string::npos) << answer.dump();
        }
        {
          auto db = engine->store.lock_ignoring_poison();
          auto found = db->connection()
                           .prepare("SELECT (SELECT count(*) FROM saved_items_core WHERE title LIKE '%Quokka%') + "
                                    "(SELECT count(*) FROM local_api_cache WHERE body_json LIKE '%Quokka%') + "
                                    "(SELECT count(*) FROM change_cursor_state WHERE cursor LIKE '%quokka%') + "
                                    "(SELECT count(*) FROM vault_files WHERE rel_path LIKE '%Quokka%')")
                           .value();
          ASSERT_TRUE(found.step().value());
          EXPECT_EQ(found.column_int64(0).value(), 0);
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
          if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("Quokka"), std::string::npos) << entry.path();
          }
        }
        const auto now_signed_in = engine->get_auth_session().value();
        if (now_signed_in) {
          EXPECT_NE(now_signed_in->user_id, "u");
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvenly
