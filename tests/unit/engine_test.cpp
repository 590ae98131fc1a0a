/*
 * Drives a DesktopEngine through its own calls and checks the values, the exact error texts and
 * the settings left in the store. A typical test makes a fresh in-memory engine, arranges rows and
 * settings through the helpers built on with_db, makes the call, and reads the store or the status
 * back. Those helpers hold the engine's store lock while their callback runs, so a callback works
 * on the database it is handed and not on the engine. Where order between threads matters, a gate
 * stops the worker at a known point, the test makes its call, and the gate is then opened. Tests
 * that need a real file make one in a temporary folder, and the last test damages, fills or locks
 * such files and starts the engine on them again.
 */
#include "engine/desktop_engine.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <chrono>
#include <set>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "db/local_database.hpp"
#include "shell_commands/store_status.hpp"
#include "support/auth_fakes.hpp"
#include "support/damaged_store.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/previous_store.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::engine {
namespace {

namespace fs = std::filesystem;
using db::LocalDatabase;
using db::LocalLibraryItem;
using update_service::DesktopUpdatePreferences;
using update_service::UpdateState;

// A std::string, so that it compares directly with the error strings and the optional strings the
// tests get back.
const std::string kPoisoned(kPoisonedLock);

// The error text of a failed call; "" for a success.
template <class R>
std::string error_of(const R& result) {
  // A failure with an empty text would look the same as a success here, so a test that expects ""
  // relies on errors having words.
  return result.has_value() ? std::string() : result.error();
}

// Counts up from a start byte, so each draw differs and is known.
class CountingRandom final : public crypto::RandomSource {
 public:
  // The byte wraps from 0xff to 0x00. From the default start a draw of 32 bytes gives 00 to 1f and
  // leaves next at 0x20, so the following draw begins there.
  Result<void> fill(std::span<std::uint8_t> out) override {
    ++calls;
    for (auto& b : out) b = next++;
    return ok();
  }
  // Open to the tests, which may choose the first byte of the next draw before the engine asks for
  // one.
  std::uint8_t next = 0;
  // Counts draws, not bytes: one fill of 32 bytes adds one. A test can thus tell an id that was
  // read back from one that was made again.
  int calls = 0;
};

// Leaves the given bytes untouched and returns a fixed text, which lets a test check that the
// engine passes the source's own error on.
class FailingRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t>) override { return fail("random source unavailable"); }
};

// A fixed machine of 16 GiB, so that the expected texts do not depend on where the tests run. The
// shift needs the ull suffix, as 16 << 30 does not fit in an int.
models::HardwareProfile test_hardware() { return models::profile_for(16ull << 30, "x86_64"); }

// With no random source given, the environment keeps its default. A source that is given stays the
// caller's and must outlive the engine, so the tests declare it first.
std::unique_ptr<DesktopEngine> memory_engine(crypto::RandomSource* random = nullptr) {
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  if (random != nullptr) environment.random = random;
  auto engine = DesktopEngine::new_in_memory(environment);
  EXPECT_TRUE(engine.has_value()) << engine.error();
  // Moves the owning pointer out of the result. The engine itself stays at its address, so
  // references taken to it later hold.
  return std::move(*engine);
}

// Direct store access for arranging and inspecting, under the store lock.
void with_db(DesktopEngine& engine, const std::function<void(LocalDatabase&)>& work) {
  // The guard lives until work returns, so a callback with several statements is one hold of the
  // lock. The lock fails on a poisoned store, which means this helper cannot look into one. A
  // failed ASSERT in here leaves this function only; the calling test goes on.
  auto guard = engine.store.lock();
  ASSERT_TRUE(guard.has_value()) << guard.error();
  work(**guard);
}

// Stores the text exactly as given, with no check that it is the JSON its reader expects, which is
// how the tests plant unreadable values.
void set(DesktopEngine& engine, std::string_view key, std::string_view value) {
  with_db(engine, [&](LocalDatabase& db) { ASSERT_TRUE(db.set_setting(key, value).has_value()); });
}

// An absent key gives nullopt, which differs from a stored empty text. The text comes back as
// stored, so a JSON string still has its quotes.
std::optional<std::string> setting(DesktopEngine& engine, std::string_view key) {
  std::optional<std::string> out;
  with_db(engine, [&](LocalDatabase& db) { out = *db.get_setting(key); });
  return out;
}

// Takes several statements separated by semicolons, as the test that drops two tables in one call
// needs.
void exec(DesktopEngine& engine, const char* sql) {
  with_db(engine, [&](LocalDatabase& db) {
    const auto done = db.connection().exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  });
}

// Title and content are built from the id, and the content has the word "searchable" in it, so a
// search for that word finds each item made here unless a test replaces its content. Fields not
// set below keep their defaults.
LocalLibraryItem item(std::string id, std::string user, std::string saved_at = "2026-01-01T00:00:00Z") {
  LocalLibraryItem out;
  out.id = std::move(id);
  out.user_id = std::move(user);
  // Reads out.id because the parameter id has been moved from by now.
  out.title = "Notes on " + out.id;
  out.content = "searchable words about " + out.id;
  out.saved_at = std::move(saved_at);
  // Copies from out for the same reason: the parameter saved_at is already moved from.
  out.updated_at = out.saved_at;
  return out;
}

void add_items(DesktopEngine& engine, const std::vector<LocalLibraryItem>& items) {
  with_db(engine, [&](LocalDatabase& db) {
    ASSERT_TRUE(db.upsert_library_items_batch(items).has_value());
  });
}

using testing::TempDir;

// --- Effective user --------------------------------------------------------

// A file SQLite refuses to open as a database.
constexpr std::string_view kNotAStore = "this is not a database, only some text that is long enough to be read";

// The rules in order: a requested id is trimmed, Unicode spaces included, and wins if anything is
// left that is not exactly "local-user". Otherwise the stored session's user is taken, and if
// there is none the answer is "local-user". For example " local-user " trims to the placeholder
// and so gives "u1" from the session, while "LOCAL-USER" differs in case and is kept as an id.
TEST(EffectiveUser, RequestedIdAndStoredSession) {
  struct Case {
    // An absent id and a blank one are separate rows in the table, although both lead to the
    // stored session.
    std::optional<std::string> requested;
    std::optional<std::string> stored_session;
    std::string expected;
  };
  // The token is empty, and the session still names its user: the lookup asks for a token field,
  // not for a token with something in it.
  const std::string session_u1 = R"({"token":"","user_id":"u1"})";
  const Case cases[] = {
      {" abc ", std::nullopt, "abc"},
      {"\u00a0abc\u3000", session_u1, "abc"},
      {"LOCAL-USER", session_u1, "LOCAL-USER"},
      {"local-user", session_u1, "u1"},
      {" local-user ", session_u1, "u1"},
      {"", session_u1, "u1"},
      {" \t ", session_u1, "u1"},
      {std::nullopt, session_u1, "u1"},
      {std::nullopt, std::nullopt, "local-user"},
      {"local-user", std::nullopt, "local-user"},
      {std::nullopt, R"({"token":"t","user_id":" u2 "})", " u2 "},
      {std::nullopt, R"(["t","u3",null,null,null,5])", "u3"},
      {std::nullopt, R"({"token":"t","user_id":""})", "local-user"},
      {std::nullopt, R"({"token":"t","user_id":" \u2003 "})", "local-user"},
      {std::nullopt, "not json", "local-user"},
      {std::nullopt, R"({"user_id":"u4"})", "local-user"},
      {std::nullopt, R"({"token":"t","user_id":"u5","expires_at_ms":"soon"})", "local-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<absent>") + " / " + c.stored_session.value_or("<none>"));
    // A new engine for each row, so that a session stored by one row cannot answer for the next.
    auto engine = memory_engine();
    if (c.stored_session) set(*engine, kAuthSessionKey, *c.stored_session);
    EXPECT_EQ(engine->resolve_effective_user_id(c.requested), c.expected);
  }
}

TEST(EffectiveUser, PoisonedStoreGivesLocalUserWhileStatusFails) {
  auto engine = memory_engine();
  set(*engine, kAuthSessionKey, R"({"token":"","user_id":"u1"})");
  // Comes after the session is stored, because the helper that stores it takes the lock in the way
  // that fails once it is poisoned.
  engine->store.lock_ignoring_poison().poison();
  // The session in the store names u1, but it can no longer be read, so the answer falls back and
  // no error is given. A usable requested id is answered all the same on the next line.
  EXPECT_EQ(engine->resolve_effective_user_id(std::nullopt), "local-user");
  EXPECT_EQ(engine->resolve_effective_user_id(" abc "), "abc");
  const auto status = engine->get_status("local-user");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), kPoisoned);
}

// --- Runtime status ----------------------------------------------------------

constexpr const char* kHardwareJson =
    R"({"os_family":"macos","arch":"x86_64","unified_memory_gib":16,"supports_apple_vision":true,)"
    R"("supports_apple_foundation_models":false,"recommended_pack_id":"core_custodial"})";

// Compares the whole text, so field order, nulls and number forms are all part of what is checked.
// A field added to the status, or a changed description of a pack, has to be added here too.
TEST(RuntimeStatus, EmptyStoreByteExact) {
  auto engine = memory_engine();
  const auto status = engine->get_status("local-user");
  ASSERT_TRUE(status.has_value()) << status.error();
  // The first part is made a std::string because kHardwareJson is a pointer: it cannot be joined
  // to the literals by placing them side by side, and two pointers cannot be added.
  EXPECT_EQ(write_runtime_status(*status),
            std::string(R"({"version":"1.0.0","build_number":136,"product_name":"Corvenly",)"
                        R"("environment":"production","hardware":)") +
                kHardwareJson +
                R"(,"vault":{"enabled":false,"vault_root_path":null,"watched_intake_path":null},)"
                R"("model_packs":[{"id":"core_custodial","name":"Core custodial pack","description":)"
                R"("Local everyday reading voice (Kokoro-82M), local media transcription, and instant )"
                R"(semantic indexing.","download_size_mb":720,"min_memory_gib":8,"included_workloads":)"
                R"(["tts_everyday","transcribe_audio","embed_query","clean_pdf"],"enabled":true,)"
                R"("installed":false},{"id":"deep_sensemaker","name":"Deep sensemaker pack",)"
                R"("description":"Instant local Strata structure previews, local entity extraction, )"
                R"(and offline Ask over your kept Library.","download_size_mb":2450,"min_memory_gib":16,)"
                R"("included_workloads":["strata_preview","entity_extractor","assistant_condense",)"
                R"("offline_ask"],"enabled":false,"installed":false}],"sync_cursor":null,)"
                R"("pending_outbox_count":0,"local_item_count":0,"intake":{"last_checked_at":null,)"
                R"("saved":0,"skipped":0,"failed":0,"blocked":0}})");
}

// Puts rows of several users in each table that is counted, so a query that forgets the user gives
// a wrong number. The folder path keeps its outer spaces from the stored setting to the written
// status.
TEST(RuntimeStatus, PopulatedStoreCountsOnlyTheGivenUser) {
  auto engine = memory_engine();
  set(*engine, kVaultConfigKey,
      R"({"enabled":true,"vault_root_path":" /home/p/Notes ","watched_intake_path":null})");
  set(*engine, kModelPacksKey,
      R"([{"id":"p1","name":"P","description":"D","download_size_mb":1,"min_memory_gib":2,)"
      R"("included_workloads":["w"],"enabled":true,"installed":true}])");
  set(*engine, db::kIntakeLastPassKey,
      R"({"last_checked_at":"2026-02-02T00:00:00Z","saved":3,"skipped":1,"failed":2,"blocked":4})");
  add_items(*engine, {item("a", "u1"), item("b", "u1"), item("c", "u2"), item("d", "local-user")});
  // Of the three rows of u1 one is done, which leaves 2 pending. Both of those are for item a, so
  // the count is of rows and not of distinct items.
  exec(*engine,
       "INSERT INTO offline_mutation_outbox (user_id, mutation_type, item_id, payload_json, status, "
       "created_at) VALUES ('u1','m','a','{}','pending','t'), ('u1','m','b','{}','done','t'), "
       "('u2','m','c','{}','pending','t'), ('u1','m','a','{}','pending','t')");
  // One cursor for each of two users: the status below must show cur-7 and not the later cur-9.
  with_db(*engine, [](LocalDatabase& db) {
    ASSERT_TRUE(db.set_change_cursor("u1", "cur-7", 7, "t").has_value());
    ASSERT_TRUE(db.set_change_cursor("u2", "cur-9", 9, "t").has_value());
  });

  const auto status = engine->get_status("u1");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(write_runtime_status(*status),
            std::string(R"({"version":"1.0.0","build_number":136,"product_name":"Corvenly",)"
                        R"("environment":"production","hardware":)") +
                kHardwareJson +
                R"(,"vault":{"enabled":true,"vault_root_path":" /home/p/Notes ",)"
                R"("watched_intake_path":null},"model_packs":[{"id":"p1","name":"P","description":"D",)"
                R"("download_size_mb":1,"min_memory_gib":2,"included_workloads":["w"],"enabled":true,)"
                R"("installed":true}],"sync_cursor":"cur-7","pending_outbox_count":2,)"
                R"("local_item_count":2,"intake":{"last_checked_at":"2026-02-02T00:00:00Z",)"
                R"("saved":3,"skipped":1,"failed":2,"blocked":4}})");

  // The same store seen by another user: one item of its own (d), nothing pending, and no cursor,
  // as none was set for it.
  const auto local = engine->get_status("local-user");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->local_item_count, 1u);
  EXPECT_EQ(local->pending_outbox_count, 0u);
  EXPECT_EQ(local->sync_cursor, std::nullopt);
}

// The status is put together in a fixed order: folder choices, packs, cursor, outbox. Most rows
// break two of these steps at once and expect the error of the earlier one, so a change of that
// order shows up here. The last row breaks the outbox alone.
TEST(RuntimeStatus, TheFirstFailingStepIsTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"folder choices before packs",
       {{kVaultConfigKey, R"({"vault_root_path":null})"}, {kModelPacksKey, "{}"}},
       nullptr, "missing field `enabled`"},
      {"packs before the store reads",
       {{kModelPacksKey, R"([{"id":"p"}])"}}, "DROP TABLE change_cursor_state",
       "missing field `name`"},
      {"cursor before outbox",
       {}, "DROP TABLE change_cursor_state; DROP TABLE offline_mutation_outbox",
       "no such table: change_cursor_state"},
      {"outbox", {}, "DROP TABLE offline_mutation_outbox", "no such table: offline_mutation_outbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = memory_engine();
    // The settings go in first and the tables are dropped afterwards, so the arranging does not
    // depend on what the statement removes.
    for (const auto& [key, value] : c.settings) set(*engine, key, value);
    if (c.sql != nullptr) exec(*engine, c.sql);
    const auto status = engine->get_status("local-user");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
  }
}

// The intake counts are the exception among the stored values the status shows: an unreadable text
// gives the default counts, where unreadable folder choices or packs fail the whole status.
TEST(RuntimeStatus, UnreadableIntakeStatusIsTheDefault) {
  auto engine = memory_engine();
  set(*engine, db::kIntakeLastPassKey, "not json");
  const auto status = engine->get_status("local-user");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->intake, db::IntakeStatus{});
}

// --- Construction ------------------------------------------------------------

TEST(Construction, FileEngineStartsFromTheStoredPreferences) {
  // Each row gives the text stored before the start and the preferences the engine must then hold.
  struct Case {
    const char* stored;  // nullptr: no setting
    bool auto_download;
    const char* channel;
  };
  // Preferences are read whole or not at all. The third row says false for auto_download but has
  // no channel, so both fields come from the defaults and the expected value is true. The
  // channel's name is not checked against a list: "nightly" comes through as stored.
  const Case cases[] = {
      {nullptr, true, "stable"},
      {"not json", true, "stable"},
      {R"({"auto_download":false})", true, "stable"},
      {R"({"auto_download":false,"channel":"beta"})", false, "beta"},
      {R"({"auto_download":true,"channel":"nightly"})", true, "nightly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "<none>");
    TempDir dir;
    const fs::path file = dir.path / db::kDatabaseFileName;
    // The store opened in this block is closed at its end, before the engine opens the same file.
    if (c.stored != nullptr) {
      auto db = LocalDatabase::open_file(file);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->set_setting(kUpdatePreferencesKey, c.stored).has_value());
    }
    EngineEnvironment environment;
    environment.hardware = test_hardware();
    auto engine = DesktopEngine::new_file(file, environment);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    // An engine on a file uses the keychain, and one in memory does not, as the next test checks.
    EXPECT_TRUE((*engine)->use_keychain);
    const auto status = (*engine)->get_update_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, UpdateState::Idle);
    EXPECT_EQ(status->current_version, "1.0.0");
    EXPECT_EQ(status->current_build, 136u);
    // The status carries auto_download twice, once by itself and once inside the preferences, and
    // both must agree with the stored value.
    EXPECT_EQ(status->auto_download, c.auto_download);
    EXPECT_EQ(status->preferences, (DesktopUpdatePreferences{c.auto_download, c.channel}));
  }
}

TEST(Construction, InMemoryEngineAndAFileThatIsNoStore) {
  auto engine = memory_engine();
  EXPECT_FALSE(engine->use_keychain);
  EXPECT_FALSE(engine->intake_running.load());
  EXPECT_FALSE(engine->pending_pkce.is_poisoned());
  const auto status = engine->get_update_status();
  ASSERT_TRUE(status.has_value());
  // The last argument is the automatic download, which is on when nothing is stored.
  EXPECT_EQ(*status, update_service::DesktopUpdateStatus::idle("1.0.0", 136, true));
  EXPECT_EQ(engine->hardware.recommended_pack_id, "core_custodial");

  // A file that is no store is set aside, kept as it was, and a fresh
  // store takes its place.
  TempDir dir;
  const fs::path file = dir.path / "junk.sqlite3";
  testing::write_file(file, kNotAStore);
  // The name of the file set aside ends in the time of the clock, so a fixed clock makes that name
  // known in advance.
  testing::FixedClock clock;
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  environment.clock = &clock;
  const auto fresh = DesktopEngine::new_file(file, environment);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ((*fresh)->get_status("local-user")->local_item_count, 0u);
  // The name is the original file name followed by ".damaged-" and the time, beside the new store.
  // Comparing the content shows that the old bytes were moved and not rewritten.
  EXPECT_EQ(testing::read_file(dir.path / "junk.sqlite3.damaged-2023-11-14T22:13:20Z"), kNotAStore);
}

// --- A store that opens in the background -----------------------------------

// Holds an older store's rebuild at its first step until released.
struct RebuildHold {
  // Guards both flags. One condition variable serves both directions, the rebuild saying it has
  // arrived and the test letting it go, which is why both sides use notify_all and wait with a
  // predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  // The returned function keeps a pointer to this object, so the hold must outlive the engine that
  // calls it; the tests declare it before the engine. The flag released is not set back, so calls
  // of the hook after the first release pass straight through.
  std::function<void(std::uint64_t)> hook() {
    return [this](std::uint64_t) {
      std::unique_lock lock(mutex);
      reached = true;
      changed.notify_all();
      // Waiting gives the mutex up, without which neither wait_reached nor release could get it
      // while the rebuild stands here.
      changed.wait(lock, [this] { return released; });
    };
  }
  // Returns at once if the rebuild has already arrived, because the flag stays set. There is no
  // time limit: if the hook is never called, this waits on.
  void wait_reached() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A store of the previous version with items of u1, a session copy and
// stored update preferences.
void write_previous_store(const fs::path& file, int items) {
  // The store is closed when this function returns, so the engine under test finds a file that
  // nobody else has open.
  auto db = LocalDatabase::open_file(file);
  ASSERT_TRUE(db.has_value()) << db.error();
  std::vector<LocalLibraryItem> batch;
  for (int i = 0; i < items; ++i) batch.push_back(item("i" + std::to_string(i), "u1"));
  ASSERT_TRUE(db->upsert_library_items_batch(batch).has_value());
  ASSERT_TRUE(db->set_setting(kUpdatePreferencesKey, R"({"auto_download":false,"channel":"beta"})"));
  ASSERT_TRUE(db->set_setting(kAuthSessionKey, R"({"token":"","user_id":"u1"})"));
  // Comes last, since the lines above write through the current code, which works on the current
  // layout.
  ASSERT_TRUE(testing::make_previous_version(db->connection()));
}

// The engine is there before its store: what needs the store (or what is
// read from it) waits for it and then answers from the rebuilt store; what
// does not answers at once.
TEST(BackgroundOpen, CallsDuringTheRebuildAnswerOnceTheStoreIsThere) {
  // Checks the calls from both sides: while the rebuild is held, those that can answer without the
  // store must return, and the others must get the rebuilt store's values once it is let go.
  TempDir dir;
  const fs::path file = dir.path / db::kDatabaseFileName;
  write_previous_store(file, 1500);
  testing::MemoryKeychain keychain;
  auth::DesktopAuthSession kept;
  // The store's copy of the session has an empty token, so a session read back with "t-1" can only
  // have come from the keychain.
  kept.token = "t-1";
  kept.user_id = "u1";
  ASSERT_TRUE(auth::save_session_to_macos_keychain(kept, keychain));
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  environment.keychain = &keychain;
  // The hold and the list of openings come before the engine and so are destroyed after it,
  // because the opening uses both by reference.
  RebuildHold hold;
  std::vector<StoreOpening> told;
  auto engine = DesktopEngine::open_in_background(
      file, [&told](const StoreOpening& opening) { told.push_back(opening); }, environment, hold.hook());
  // From here to the release the store cannot be there. A call on this thread that waited for it
  // would hang the test instead of failing it.
  hold.wait_reached();
  // No store needed: the hardware, and the session in the keychain.
  EXPECT_EQ(engine->hardware.recommended_pack_id, "core_custodial");
  const auto session = engine->get_auth_session();
  ASSERT_TRUE(session.has_value() && session->has_value()) << error_of(session);
  EXPECT_EQ((*session)->token, "t-1");

  // Filled in by the other thread and read after join, which is what makes the values visible here
  // without a lock.
  std::optional<Result<DesktopRuntimeStatus>> status;
  std::optional<Result<update_service::DesktopUpdateStatus>> update;
  // These calls need the store, so they run on their own thread while this one goes on to release
  // the rebuild. They may start before or after the release, and the expected answers are the same
  // either way.
  std::thread calls([&] {
    status = engine->get_status("u1");
    update = engine->get_update_status();
  });
  hold.release();
  calls.join();
  ASSERT_TRUE(status->has_value()) << status->error();
  EXPECT_EQ((*status)->local_item_count, 1500u);
  ASSERT_TRUE(update->has_value());
  // The update status needs the store too: its preferences come from a stored setting, and the
  // default would have been true and "stable".
  EXPECT_EQ((*update)->preferences, (DesktopUpdatePreferences{false, "beta"}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, StoreOpening::Kind::File);
  EXPECT_EQ(told[0].rebuild.kind, db::Rebuild::Done);
  EXPECT_TRUE(engine->use_keychain);
  // A prefix query in SQLite's full-text syntax: "se"* matches "searchable", which is in all 1500
  // items, and the limit cuts the answer to 5. It shows that the index can be searched after the
  // rebuild.
  const auto searched = engine->search_library_items("u1", "\"se\"*", 5);
  ASSERT_TRUE(searched.has_value()) << searched.error();
  EXPECT_EQ(searched->size(), 5u);
}

// Stopped during the rebuild (the program ends): the store file stays as it
// was, the engine's store calls fail with the poisoned text, and nothing
// waits for ever.
TEST(BackgroundOpen, AStopDuringTheRebuildLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path file = dir.path / db::kDatabaseFileName;
  write_previous_store(file, 1500);
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  RebuildHold hold;
  std::vector<StoreOpening> told;
  auto engine = DesktopEngine::open_in_background(
      file, [&told](const StoreOpening& opening) { told.push_back(opening); }, environment, hold.hook());
  hold.wait_reached();
  // On a thread of its own because the rebuild is still held: if the stop waits for the opening to
  // end, calling it here would never reach the release below.
  std::thread stopping([&] { engine->stop_opening(); });
  while (!engine->opening_stopped()) std::this_thread::yield();
  // Let go only after the stop has been noted, so the rebuild finds it when it comes out of the
  // hook. Released earlier, the rebuild might finish first and the test would check nothing.
  hold.release();
  stopping.join();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, StoreOpening::Kind::Stopped);
  EXPECT_EQ(error_of(engine->get_status("u1")), kPoisoned);
  // The update status has a lock of its own and still answers when the store does not.
  EXPECT_TRUE(engine->get_update_status().has_value());
  // Ends the engine before the file is opened again below.
  engine.reset();

  // Opened as a plain connection, so that looking at the file does not go through the store's own
  // opening.
  auto raw = db::Connection::open(file.string());
  ASSERT_TRUE(raw.has_value());
  auto version = raw->prepare("PRAGMA user_version");
  ASSERT_TRUE(version.has_value() && *version->step());
  // The version number is still that of the previous store, and the side file with the ending
  // ".rebuild" is gone: the rebuild has left neither a half-changed store nor a remainder.
  EXPECT_EQ(*version->column_int64(0), 0);
  EXPECT_FALSE(fs::exists(file.string() + ".rebuild"));
}

// A store that cannot be opened (a file where its folder would be): the
// engine runs on a fresh store in memory, the keychain unused, and says why.
TEST(BackgroundOpen, AStoreThatCannotBeOpenedGivesTheInMemoryStore) {
  TempDir dir;
  const fs::path file = dir.path / "support" / "junk.sqlite3";
  // A plain file where the folder should be stops the store's path for any user, root included,
  // which file modes would not do.
  testing::write_file(dir.path / "support", "a file, not a folder");
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  std::vector<StoreOpening> told;
  auto engine = DesktopEngine::open_in_background(
      file, [&told](const StoreOpening& opening) { told.push_back(opening); }, environment);
  // Waits for the opening to end, so that the list of openings can be checked.
  engine->wait_until_open();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, StoreOpening::Kind::InMemory);
  EXPECT_EQ(told[0].error, "unable to open database file");
  EXPECT_FALSE(engine->use_keychain);
  // An empty text means the call succeeded: the store in memory answers like any other.
  EXPECT_EQ(error_of(engine->get_status("local-user")), "");
  EXPECT_EQ(*engine->get_update_status(), update_service::DesktopUpdateStatus::idle("1.0.0", 136, true));
}

// --- Poisoned locks ----------------------------------------------------------

TEST(PoisonedStore, EveryStoreRequestFailsWithTheLockText) {
  // Goes through the requests in one table, so that a new request on the store can be checked by
  // adding a row.
  auto engine = memory_engine();
  engine->store.lock_ignoring_poison().poison();
  auto& e = *engine;
  // The arguments are placeholders: the lock is asked for before they matter, and each call must
  // give the lock's text and not an error about its input.
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> calls = {
      {"apply", [&] { return error_of(e.apply_changes_and_hydrate("u", {}, {}, "now")); }},
      {"get item", [&] { return error_of(e.get_library_item("u", "a")); }},
      {"list", [&] { return error_of(e.list_library_items("u", std::nullopt, 5)); }},
      {"search", [&] { return error_of(e.search_library_items("u", "x", 5)); }},
      {"ids", [&] { return error_of(e.list_local_item_ids("u")); }},
      {"kept", [&] { return error_of(e.list_kept_item_ids("u")); }},
      {"fingerprints", [&] { return error_of(e.mirror_fingerprints("u")); }},
      {"cache", [&] { return error_of(e.get_all_api_cache("u", 5)); }},
      {"put cache", [&] { return error_of(e.put_api_cache("u", "k", "b", 1)); }},
      {"delete cache", [&] { return error_of(e.delete_api_cache_prefix("u", "k")); }},
      {"get prefs", [&] { return error_of(e.get_update_preferences()); }},
      {"set prefs", [&] { return error_of(e.set_update_preferences({})); }},
      {"record error", [&] { return error_of(e.record_update_install_error("m")); }},
      {"packs", [&] { return error_of(e.set_model_pack_state("p", true, true)); }},
      {"route", [&] { return error_of(e.route_workload({"i", "w"})); }},
      {"hash", [&] { return error_of(e.installation_hash()); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), kPoisoned);
  }
  // This call has no error to return, so a store that cannot be read looks the same as one with no
  // message in it.
  EXPECT_EQ(e.restore_update_install_error(), std::nullopt);
  // The status lock is a different lock and still works.
  EXPECT_TRUE(e.get_update_status().has_value());
}

TEST(PoisonedStatus, StatusCallsFailAndPreferencesAreStillStored) {
  auto engine = memory_engine();
  set(*engine, kUpdateInstallErrorKey, R"("disk full")");
  // Poisons the status lock and leaves the store lock alone, the reverse of the test above.
  engine->update_status.lock_ignoring_poison().poison();
  EXPECT_EQ(error_of(engine->get_update_status()), kPoisoned);
  EXPECT_EQ(error_of(engine->set_update_status({})), kPoisoned);

  // Saving goes to the store and is then copied into the status. The copy cannot be made here, and
  // the call still reports success because the stored value is what counts at the next read.
  const auto saved = engine->set_update_preferences({false, "beta"});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(setting(*engine, kUpdatePreferencesKey), R"({"auto_download":false,"channel":"beta"})");

  // The message is deleted before the status is touched, so it is lost.
  EXPECT_EQ(engine->restore_update_install_error(), std::nullopt);
  EXPECT_EQ(setting(*engine, kUpdateInstallErrorKey), std::nullopt);
}

// --- Changes feed through the engine -----------------------------------------

TEST(ApplyChanges, ExpiredCursorShowsNullInTheStatus) {
  // Applies a normal page and then an expired one, to show that the second leaves the items alone
  // and clears the cursor.
  auto engine = memory_engine();
  sync::ChangesFeedPage first;
  first.cursor = "c1";
  first.events = {{1, "item.updated", "a", "t"}};
  const auto applied = engine->apply_changes_and_hydrate("u1", first, {item("a", "u1")}, "t1");
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, (sync::SyncCommitReport{1, 0, "c1", false}));
  EXPECT_EQ(engine->get_status("u1")->sync_cursor, "c1");

  // A copy of the first page, so it still carries the cursor "c1". With the expired mark set, that
  // cursor must not be kept.
  sync::ChangesFeedPage expired = first;
  expired.cursor_expired = true;
  expired.events = {{2, "item.deleted", "a", "t"}};
  const auto reconciled = engine->apply_changes_and_hydrate("u1", expired, {item("b", "u1")}, "t2");
  ASSERT_TRUE(reconciled.has_value());
  // Nothing of the expired page is applied: its event would delete a and its item would add b, yet
  // both counts are 0 and the store still has one item. The missing cursor tells the caller that
  // no place in the feed is held.
  EXPECT_EQ(*reconciled, (sync::SyncCommitReport{0, 0, std::nullopt, true}));
  const auto status = engine->get_status("u1");
  EXPECT_EQ(status->sync_cursor, std::nullopt);
  EXPECT_EQ(status->local_item_count, 1u);
}

// Holds the store's connection inside an SQL function until opened, for
// each key it is given.
struct SqlGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Keys that have arrived at the gate, and keys that are let through. Neither set loses a key, so
  // an arrival or a release that comes early is not missed.
  std::set<std::string> reached, open;

  // Static and with this signature because SQLite calls it as a C function; the gate comes back
  // through the user data given at registration. It runs on the thread that executes the
  // statement, which therefore stands still inside the write with the store lock held.
  static void function(sqlite3_context* context, int, sqlite3_value** args) {
    auto* gate = static_cast<SqlGate*>(sqlite3_user_data(context));
    const std::string key(reinterpret_cast<const char*>(sqlite3_value_text(args[0])));
    std::unique_lock lock(gate->mutex);
    gate->reached.insert(key);
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open.contains(key); });
    // The trigger's SELECT throws its result away, so null will do.
    sqlite3_result_null(context);
  }
  // The time limit turns a gate that is never reached into a failed assertion instead of a test
  // that hangs.
  bool wait_reached(const std::string& key) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached.contains(key); });
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex);
    open.insert(key);
    changed.notify_all();
  }
  // Opens `keys` when it goes: declared after the work's futures, it lets
  // that work go before they wait for it, whatever assertion ended the test.
  struct OpenAtEnd {
    SqlGate& gate;
    std::vector<std::string> keys;
    // Opening a key a second time changes nothing, so this also works at the end of a test that
    // has opened its keys itself.
    ~OpenAtEnd() {
      for (const auto& key : keys) gate.release(key);
    }
  };
};

// A page of 250 items is written 100 at a time, each batch under its own
// hold of the store lock: a search that comes while the first batch is
// written answers before the second one is, with the first batch's items.
// It waited for the whole page before (and a page of 100,000 items held
// every search for seconds).
TEST(ApplyChanges, ASearchAnswersBetweenTheBatchesOfALargePage) {
  // The ids i1000 to i1249 fall into batches of 100, 100 and 50. One gate stops in the middle of
  // the first batch (i1050) and the other in the middle of the second (i1150), so the search has
  // to get its answer between them.
  auto engine = memory_engine();
  SqlGate gate;
  with_db(*engine, [&](LocalDatabase& db) {
    // Registered on the store's own connection, since an SQL function is known only to the
    // connection it was made on.
    ASSERT_EQ(sqlite3_create_function_v2(db.connection().handle(), "test_gate", 1, SQLITE_UTF8, &gate,
                                         &SqlGate::function, nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  // A temporary trigger belongs to this connection and is not written into the store's schema. Its
  // WHEN clause stops the write at two chosen items and lets the others pass.
  exec(*engine,
       "CREATE TEMP TRIGGER gate AFTER INSERT ON saved_items_audio "
       "WHEN NEW.item_id IN ('i1050', 'i1150') BEGIN SELECT test_gate(NEW.item_id); END");
  sync::ChangesFeedPage page;
  page.cursor = "c";
  std::vector<LocalLibraryItem> items;
  // Starting at 1000 gives all ids the same length, so their order as text is their order as
  // numbers, and it is clear which batch an id falls into.
  for (int i = 1000; i < 1250; ++i) {
    items.push_back(item("i" + std::to_string(i), "u1"));
    page.events.push_back({static_cast<std::uint64_t>(i), "item.updated", items.back().id, "t"});
  }
  std::future<Result<sync::SyncCommitReport>> applied;
  std::future<Result<std::vector<LocalLibraryItem>>> searched;
  const SqlGate::OpenAtEnd open_at_end{gate, {"i1050", "i1150"}};
  applied = std::async(std::launch::async, [&] { return engine->apply_changes_and_hydrate("u1", page, items, "t"); });
  ASSERT_TRUE(gate.wait_reached("i1050"));
  searched = std::async(std::launch::async, [&] { return engine->search_library_items("u1", "searchable", 200); });
  // Waits up to about 30 seconds until the search is queued for the store lock. If the gate were
  // opened before that, the first batch could end and the second begin with no search waiting, and
  // the test would prove nothing.
  for (int i = 0; i < 30000 && engine->waiting_for_store() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(engine->waiting_for_store(), 1u);
  gate.release("i1050");
  // Only noted here and asserted after the second gate is open, so that a failure does not leave
  // the writer standing in it.
  const bool answered = searched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.release("i1150");
  ASSERT_TRUE(answered) << "the search waited for the whole page";
  const auto found = searched.get();
  ASSERT_TRUE(found) << found.error();
  // The limit was 200, so 100 is exactly the first batch: committed in full, with nothing of the
  // second.
  EXPECT_EQ(found->size(), 100u);
  EXPECT_TRUE(gate.wait_reached("i1150"));
  const auto report = applied.get();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (sync::SyncCommitReport{250, 0, "c", false}));
}

// One item larger than a step's bound in bytes is still one step, which
// holds the store for as long as its text takes to write (a 200 MB value:
// 20 to 30 s). A search that comes while that step runs is answered beside
// it, from what the store file holds, before the step ends; it waited for
// the whole step before. The step here waits on a gate until the search has
// answered, so only that order lets the test end well.
TEST(ApplyChanges, ASearchIsAnsweredWhileOneLargeItemIsWritten) {
  // The engine is on a file here, because the search is to be answered from what that file holds
  // while the store's connection is busy.
  TempDir dir;
  EngineEnvironment environment;
  environment.hardware = test_hardware();
  auto made = DesktopEngine::new_file(dir.path / db::kDatabaseFileName, environment);
  ASSERT_TRUE(made) << made.error();
  auto& engine = **made;
  // Two items that are committed before the large one, so the search has something to find while
  // the write is under way.
  add_items(engine, {item("a", "u1"), item("b", "u1")});
  SqlGate gate;
  with_db(engine, [&](LocalDatabase& db) {
    ASSERT_EQ(sqlite3_create_function_v2(db.connection().handle(), "test_gate", 1, SQLITE_UTF8, &gate,
                                         &SqlGate::function, nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  exec(engine,
       "CREATE TEMP TRIGGER gate AFTER INSERT ON saved_items_audio "
       "WHEN NEW.item_id = 'large' BEGIN SELECT test_gate(NEW.item_id); END");
  LocalLibraryItem large = item("large", "u1");
  std::string text;
  while (text.size() < sync::kApplyBatchBytes * 3) text += "wallaby ";
  // The text is at least three times the byte bound of a step. The word searched for is added at
  // the end, so the item will match once it is committed.
  large.content = text + "searchable";
  sync::ChangesFeedPage page;
  page.cursor = "c";
  page.events = {{1, "item.updated", "large", "t"}};
  const std::vector<LocalLibraryItem> items{large};
  auto applied = std::async(std::launch::async, [&] { return engine.apply_changes_and_hydrate("u1", page, items, "t"); });
  ASSERT_TRUE(gate.wait_reached("large"));
  // As the search command makes it: whose rows, then the search.
  auto searched = std::async(std::launch::async, [&] {
    // Finding the user also reads the store, so it too has to get by without the lock the writer
    // holds. No session is stored, hence the local user.
    EXPECT_EQ(engine.resolve_effective_user_id(std::nullopt), db::kLocalUser);
    return engine.search_library_items("u1", "searchable", 50);
  });
  const bool answered = searched.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Opened before the assertion: if the test ended with the gate shut, the future of the write
  // would wait for its thread without end.
  gate.release("large");
  ASSERT_TRUE(answered) << "the search waited for the large item's step";
  const auto found = searched.get();
  ASSERT_TRUE(found) << found.error();
  std::set<std::string> ids;
  for (const auto& one : *found) ids.insert(one.id);
  // The large item is inserted but not committed at that moment, so the search must not show it.
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  const auto report = applied.get();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->upserted_count, 1u);
  // The same search after the commit: a, b and the large item.
  EXPECT_EQ(engine.search_library_items("u1", "searchable", 50)->size(), 3u);
}

// --- Library and cache requests ----------------------------------------------

TEST(LibraryRequests, PassTheUserAndArgumentsToTheStore) {
  auto engine = memory_engine();
  auto kept = item("k", "u1", "2026-01-03T00:00:00Z");
  kept.custody_state = "kept";
  kept.fingerprint = "fp-k";
  kept.space_id = "s1";
  // The three items differ in what the calls filter by: user, custody state, fingerprint and
  // space.
  add_items(*engine, {item("a", "u1", "2026-01-01T00:00:00Z"), kept, item("z", "u2")});

  EXPECT_EQ(engine->get_library_item("u1", "k")->value().fingerprint, "fp-k");
  // An item of another user is reported as absent, in the same way as an id that does not exist,
  // and not as an error.
  EXPECT_EQ(*engine->get_library_item("u1", "z"), std::nullopt);
  EXPECT_EQ(*engine->list_local_item_ids("u1"), (std::vector<std::string>{"a", "k"}));
  EXPECT_EQ(*engine->list_kept_item_ids("u1"), (std::vector<std::string>{"k"}));
  EXPECT_EQ(*engine->mirror_fingerprints("u1"),
            (std::vector<MirrorFingerprint>{{"a", std::nullopt}, {"k", "fp-k"}}));
  EXPECT_TRUE(engine->mirror_fingerprints("nobody")->empty());

  // A limit of 0 is treated as 1. The one item returned is k, saved on 3 January, because the list
  // puts the newest first.
  const auto newest = engine->list_library_items("u1", std::nullopt, 0);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().id, "k");
  EXPECT_EQ(engine->list_library_items("u1", "s1", 100)->size(), 1u);
  // An empty space id is a filter like any other and matches nothing here, while nullopt on the
  // call further up means no filter.
  EXPECT_TRUE(engine->list_library_items("u1", "", 100)->empty());

  const auto found = engine->search_library_items("u1", "searchable", 50);
  EXPECT_EQ(found->size(), 2u);
  // The query goes to the full-text search as it is, so an unclosed quote is a syntax error and
  // comes back as a failure, not as an empty list.
  EXPECT_FALSE(engine->search_library_items("u1", "\"open", 50).has_value());

  EXPECT_EQ(write_mirror_fingerprints(*engine->mirror_fingerprints("u1")),
            R"([{"id":"a","fingerprint":null},{"id":"k","fingerprint":"fp-k"}])");
}

TEST(CacheRequests, PutReplacesAndPrefixDeletesWithLikeRules) {
  auto engine = memory_engine();
  // Another person's answer under the same key is not the user's to delete.
  ASSERT_TRUE(engine->put_api_cache("v", "/api/v2/items?of=v", "theirs", 50).has_value());
  ASSERT_TRUE(engine->put_api_cache("u", "/api/v2/items", "old", 500).has_value());
  ASSERT_TRUE(engine->put_api_cache("u", "/api/v2/items", "new", 100).has_value());
  ASSERT_TRUE(engine->put_api_cache("u", "/api/v2/feeds", "{}", 200).has_value());
  ASSERT_TRUE(engine->put_api_cache("u", "/api/v2xitems", "", 300).has_value());
  // Newest first by the stored time: 300, 200, 100. The second put replaced both the body and the
  // time of its key; had the old row stayed with its 500, it would come first.
  EXPECT_EQ(*engine->get_all_api_cache("u", 1000),
            (std::vector<db::LocalApiCacheEntry>{{"/api/v2xitems", "", 300},
                                                 {"/api/v2/feeds", "{}", 200},
                                                 {"/api/v2/items", "new", 100}}));
  // As with the library list, a limit of 0 gives one row.
  EXPECT_EQ(engine->get_all_api_cache("u", 0)->size(), 1u);

  EXPECT_EQ(*engine->delete_api_cache_prefix("u", "/nothing"), 0u);
  // LIKE also ignores the case of ASCII letters, so the prefix in capitals finds "/api/v2/items"
  // and "/api/v2xitems" but not the feeds row, whose next letter is f.
  EXPECT_EQ(*engine->delete_api_cache_prefix("u", "/API/V2_I"), 2u);  // "_" matches "/" and "x"
  // An empty prefix matches all of this user's rows. One was left, and the other user's row is
  // untouched, as the check below shows.
  EXPECT_EQ(*engine->delete_api_cache_prefix("u", ""), 1u);
  EXPECT_TRUE(engine->get_all_api_cache("u", 1000)->empty());
  EXPECT_EQ(*engine->get_all_api_cache("v", 1000), (std::vector<db::LocalApiCacheEntry>{{"/api/v2/items?of=v", "theirs", 50}}));
  // Sent under a sign-in that has changed since, it deletes nothing.
  EXPECT_EQ(engine->delete_api_cache_prefix("v", "", engine->session_generation() + 1).error(),
            engine::kSignedOutSince);
  // The refused call left the row in place.
  EXPECT_EQ(engine->get_all_api_cache("v", 1000)->size(), 1u);
}

// --- Readers of the stored choices -------------------------------------------

TEST(StoredChoices, DefaultsWhenAbsentAndErrorsWhenUnreadable) {
  // A row expects either a value, compared in its written form, or an error. Where both
  // expected_json and error are null an error is still required, and its text is left open.
  struct Case {
    const char* key;
    const char* stored;  // nullptr: absent
    const char* expected_json;  // the value as written back, or nullptr on error
    const char* error;
  };
  // Must stay alive as long as the table, which keeps a pointer into this string.
  const auto defaults = json::dump(models::to_json(models::default_model_packs(test_hardware())));
  const Case cases[] = {
      {kUpdatePreferencesKey, nullptr, R"({"auto_download":true,"channel":"stable"})", nullptr},
      {kUpdatePreferencesKey, R"({"auto_download":false,"channel":"beta"})",
       R"({"auto_download":false,"channel":"beta"})", nullptr},
      {kUpdatePreferencesKey, R"({"auto_download":false})", nullptr, "missing field `channel`"},
      {kUpdatePreferencesKey, "{", nullptr, nullptr},
      {kVaultConfigKey, nullptr, R"({"enabled":false,"vault_root_path":null,"watched_intake_path":null})",
       nullptr},
      {kVaultConfigKey, R"({"enabled":true,"vault_root_path":null,"watched_intake_path":" /w "})",
       R"({"enabled":true,"vault_root_path":null,"watched_intake_path":" /w "})", nullptr},
      {kVaultConfigKey, R"({"vault_root_path":"/v"})", nullptr, "missing field `enabled`"},
      {kModelPacksKey, nullptr, defaults.c_str(), nullptr},
      {kModelPacksKey, R"([])", "[]", nullptr},
      {kModelPacksKey, R"({"id":"x"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.stored ? c.stored : "<absent>"));
    auto engine = memory_engine();
    if (c.stored != nullptr) set(*engine, c.key, c.stored);
    with_db(*engine, [&](LocalDatabase& db) {
      // Each reader's value in its written form, or its error.
      const auto written_form = [](const auto& read, auto&& write) -> Result<std::string> {
        // Brings three readers with different result types into one Result<std::string>, so that
        // the checks below are written once.
        if (!read) return fail(read.error());
        return write(*read);
      };
      Result<std::string> written;
      // Compared as a string_view: comparing the const char* members themselves could compare
      // addresses and not text.
      if (std::string_view(c.key) == kUpdatePreferencesKey) {
        written = written_form(DesktopEngine::load_update_preferences(db), [](const auto& v) {
          return json::dump(update_service::to_json(v));
        });
      } else if (std::string_view(c.key) == kVaultConfigKey) {
        written = written_form(DesktopEngine::load_vault_config(db),
                               [](const auto& v) { return v.to_json_text(); });
      } else {
        written = written_form(DesktopEngine::load_model_packs(db, test_hardware()),
                               [](const auto& v) { return json::dump(models::to_json(v)); });
      }
      if (c.expected_json != nullptr) {
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, c.expected_json);
      } else {
        ASSERT_FALSE(written.has_value());
        if (c.error != nullptr) {
          EXPECT_EQ(written.error(), c.error);
        }
      }
    });
    // Readers never write: an absent setting stays absent, a bad one stays.
    EXPECT_EQ(setting(*engine, c.key), c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
  }
}

TEST(StoredChoices, StoredPacksWinOverTheHardware) {
  auto engine = memory_engine();
  set(*engine, kModelPacksKey, "[]");
  with_db(*engine, [](LocalDatabase& db) {
    // The hardware given here differs from the engine's, and the stored list is empty. The answer
    // stays empty, so a stored empty list counts as a choice and is not filled from the defaults.
    EXPECT_TRUE(DesktopEngine::load_model_packs(db, models::profile_for(1ull << 30, "arm64"))
                    ->empty());
  });
}

// --- Update preferences and the install error --------------------------------

TEST(UpdateSettings, PreferencesAreStoredAndCopiedIntoTheStatus) {
  // The saved value must show up in four places: the call's answer, the stored text, the next
  // read, and the status held in memory. The update state itself must not change.
  auto engine = memory_engine();
  EXPECT_EQ(*engine->get_update_preferences(), (DesktopUpdatePreferences{true, "stable"}));
  const auto saved = engine->set_update_preferences({false, "beta"});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (DesktopUpdatePreferences{false, "beta"}));
  EXPECT_EQ(setting(*engine, kUpdatePreferencesKey), R"({"auto_download":false,"channel":"beta"})");
  EXPECT_EQ(*engine->get_update_preferences(), (DesktopUpdatePreferences{false, "beta"}));
  const auto status = engine->get_update_status();
  EXPECT_FALSE(status->auto_download);
  EXPECT_EQ(status->preferences, (DesktopUpdatePreferences{false, "beta"}));
  EXPECT_EQ(status->state, UpdateState::Idle);

  set(*engine, kUpdatePreferencesKey, R"({"auto_download":true})");
  // The reader goes to the store again and does not answer from the copy in the status, which
  // still has the values saved before.
  EXPECT_EQ(error_of(engine->get_update_preferences()), "missing field `channel`");
}

TEST(UpdateSettings, SetStatusReplacesTheHeldValue) {
  auto engine = memory_engine();
  // Works on a copy: changing it does nothing to the engine until it is handed back.
  auto status = *engine->get_update_status();
  status.state = UpdateState::Available;
  status.available_version = "1.1.0";
  EXPECT_EQ(*engine->set_update_status(status), status);
  EXPECT_EQ(*engine->get_update_status(), status);
}

TEST(UpdateSettings, InstallErrorRoundTripsOnce) {
  // The quotes and the line break check that the message is stored as a JSON string and read back
  // to the same text.
  auto engine = memory_engine();
  const std::string message = "Could not \"swap\" the bundle\nbecause: reasons";
  ASSERT_TRUE(engine->record_update_install_error(message).has_value());
  EXPECT_EQ(setting(*engine, kUpdateInstallErrorKey),
            R"("Could not \"swap\" the bundle\nbecause: reasons")");

  // Taken before the restore, so that the comparison below shows the state and the message as the
  // only two changes.
  auto before = *engine->get_update_status();
  EXPECT_EQ(engine->restore_update_install_error(), message);
  EXPECT_EQ(setting(*engine, kUpdateInstallErrorKey), std::nullopt);
  before.state = UpdateState::Error;
  before.error_message = message;
  EXPECT_EQ(*engine->get_update_status(), before);

  // The first restore deleted the setting, so the second finds nothing. The error it put into the
  // status stays there.
  EXPECT_EQ(engine->restore_update_install_error(), std::nullopt);
  EXPECT_EQ(*engine->get_update_status(), before);
}

TEST(UpdateSettings, AnInstallErrorThatIsNoStringIsDroppedSilently) {
  // The text 42 is valid JSON but no string. The setting is deleted all the same, so the bad value
  // is not met again, and the status keeps what it had.
  auto engine = memory_engine();
  const auto before = *engine->get_update_status();
  set(*engine, kUpdateInstallErrorKey, "42");
  EXPECT_EQ(engine->restore_update_install_error(), std::nullopt);
  EXPECT_EQ(setting(*engine, kUpdateInstallErrorKey), std::nullopt);
  EXPECT_EQ(*engine->get_update_status(), before);
}

// --- Model packs and routing -------------------------------------------------

TEST(ModelPacks, SwitchesAreStoredAndRoutingSeesThem) {
  auto engine = memory_engine();
  const auto defaults = models::default_model_packs(test_hardware());
  // This workload is among those of the deep_sensemaker pack, so its route depends on the pack the
  // steps below switch.
  const models::LocalTaskRequest request{"item-1", "strata_preview"};

  // An unknown id changes nothing but freezes the list as stored.
  EXPECT_EQ(*engine->set_model_pack_state("no_such_pack", true, true), defaults);
  EXPECT_EQ(setting(*engine, kModelPacksKey), json::dump(models::to_json(defaults)));

  struct Step {
    bool enabled;
    bool installed;
    bool sensemaker_active;
  };
  // The pack counts as active for routing only when it is both enabled and installed: either one
  // alone gives false.
  const Step steps[] = {{true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.enabled) + "/" + std::to_string(s.installed));
    const auto packs = engine->set_model_pack_state("deep_sensemaker", s.enabled, s.installed);
    ASSERT_TRUE(packs.has_value());
    EXPECT_EQ(packs->at(1).enabled, s.enabled);
    EXPECT_EQ(packs->at(1).installed, s.installed);
    // The other pack must keep its values while this one is switched.
    EXPECT_EQ(packs->at(0), defaults.at(0));
    EXPECT_EQ(*engine->route_workload(request),
              models::route_task(request, test_hardware(), s.sensemaker_active));
  }
  EXPECT_EQ(engine->get_status("local-user")->model_packs.at(1).installed, true);
}

TEST(ModelPacks, EveryPackWithTheIdChangesAndAnUnreadableListIsAnError) {
  auto engine = memory_engine();
  set(*engine, kModelPacksKey,
      R"([{"id":"p","name":"A","description":"","download_size_mb":1,"min_memory_gib":1,"included_workloads":[],"enabled":false,"installed":false},)"
      R"({"id":"P","name":"B","description":"","download_size_mb":1,"min_memory_gib":1,"included_workloads":[],"enabled":false,"installed":false},)"
      R"({"id":"p","name":"C","description":"","download_size_mb":1,"min_memory_gib":1,"included_workloads":[],"enabled":false,"installed":false}])");
  // Both packs with the id "p" change and the one with "P" does not: the match is by exact case
  // and does not stop at the first hit.
  const auto packs = engine->set_model_pack_state("p", true, false);
  ASSERT_TRUE(packs.has_value());
  EXPECT_TRUE(packs->at(0).enabled);
  EXPECT_FALSE(packs->at(1).enabled);
  EXPECT_TRUE(packs->at(2).enabled);

  set(*engine, kModelPacksKey, R"({"not":"a list"})");
  EXPECT_FALSE(engine->set_model_pack_state("p", true, true).has_value());
  EXPECT_FALSE(engine->route_workload({"i", "w"}).has_value());
  // The failed switch wrote nothing, so the unreadable text is still there as it was.
  EXPECT_EQ(setting(*engine, kModelPacksKey), R"({"not":"a list"})");
}

// --- Installation hash -------------------------------------------------------

TEST(InstallationHash, MadeOnceFromRandomHexAndHashedAsText) {
  // The source starts at 0, so the first draw of 32 bytes is known and the id is its 64 hex
  // digits.
  CountingRandom random;
  auto engine = memory_engine(&random);
  const auto first = engine->installation_hash();
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string id =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(setting(*engine, kInstallationIdKey), "\"" + id + "\"");
  // What is hashed is the hex text without the quotes it is stored in, not the 32 bytes behind it.
  EXPECT_EQ(*first, crypto::sha256_hex(id));
  EXPECT_EQ(*engine->installation_hash(), *first);
  EXPECT_EQ(random.calls, 1);

  // With the setting gone, a new id is drawn from the bytes that follow and the hash changes. The
  // id therefore lives in the store and is not kept in the engine.
  with_db(*engine, [](LocalDatabase& db) { ASSERT_TRUE(db.remove_setting(kInstallationIdKey)); });
  const auto second = engine->installation_hash();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(random.calls, 2);
}

// The store lock is held from the read to the write, so racing first calls
// make one id between them.
TEST(InstallationHash, RacingFirstCallsMakeOneId) {
  CountingRandom random;
  auto engine = memory_engine(&random);
  // Sized in advance, so the references handed to the threads stay valid. Each thread writes its
  // own element and needs no lock for it.
  std::vector<std::string> hashes(8);
  std::vector<std::thread> threads;
  for (auto& hash : hashes) {
    // A failed call leaves an empty text, which the length check at the end would catch even if
    // all the calls had failed alike.
    threads.emplace_back([&engine, &hash] { hash = engine->installation_hash().value_or(""); });
  }
  for (auto& t : threads) t.join();
  // The source has no lock of its own. A second draw here would mean that two calls had both found
  // no id.
  EXPECT_EQ(random.calls, 1);
  for (const auto& hash : hashes) EXPECT_EQ(hash, hashes.front());
  EXPECT_EQ(hashes.front().size(), 64u);
}

TEST(InstallationHash, StoredIdsAreUsedAsStoredOrReplaced) {
  struct Case {
    const char* stored;
    bool replaced;
    const char* hashed;  // the text hashed when kept
  };
  // A stored string with anything but spaces in it is used untrimmed, so " ab " is hashed with its
  // spaces. A blank string, a value that is no string and a text that is no JSON are each replaced
  // by a new id.
  const Case cases[] = {
      {R"(" ab ")", false, " ab "},
      {R"("x")", false, "x"},
      {R"("   ")", true, nullptr},
      {R"("")", true, nullptr},
      {"42", true, nullptr},
      {"not json", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    CountingRandom random;
    // From 0xf0 the 32 bytes run to 0xff and go on from 0x00, which gives the new id a beginning
    // that is easy to tell.
    random.next = 0xf0;
    auto engine = memory_engine(&random);
    set(*engine, kInstallationIdKey, c.stored);
    const auto hash = engine->installation_hash();
    ASSERT_TRUE(hash.has_value());
    if (c.replaced) {
      const auto stored = setting(*engine, kInstallationIdKey);
      ASSERT_TRUE(stored.has_value());
      // 64 hex digits and the two quotes of the JSON string. The hash below is taken over the 64
      // digits alone.
      EXPECT_EQ(stored->size(), 66u);
      EXPECT_TRUE(stored->starts_with("\"f0f1f2"));
      EXPECT_EQ(*hash, crypto::sha256_hex(stored->substr(1, 64)));
    } else {
      EXPECT_EQ(*hash, crypto::sha256_hex(c.hashed));
      EXPECT_EQ(random.calls, 0);
    }
  }
}

TEST(InstallationHash, ARandomSourceFailureIsAnErrorAndStoresNothing) {
  FailingRandom random;
  auto engine = memory_engine(&random);
  const auto hash = engine->installation_hash();
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error(), "random source unavailable");
  // The id is drawn before anything is written, so a failure leaves no empty or partial id behind.
  EXPECT_EQ(setting(*engine, kInstallationIdKey), std::nullopt);
}

// --- The store's file in every state a start or the sync may meet ----------

namespace fs = std::filesystem;

// Drops the calling thread's power to pass over file modes (root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) while it lives; threads it
// starts meanwhile have it dropped too.
class NoModeOverride {
 public:
  NoModeOverride() {
    // A process id of 0 in the header means the calling thread. This version of the interface
    // passes the capabilities in two structures of 32 bits each, hence the arrays of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // Both numbers are below 32 and so lie in the first structure. Only the effective set is
    // changed: the permitted set keeps them, without which the destructor could not take them
    // back.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header, dropped) == 0;
  }
  ~NoModeOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Must run on the thread that made the object, since capabilities belong to a thread. Nothing
    // is put back if the drop did not happen.
    if (dropped_) (void)::syscall(SYS_capset, &header, saved_);
  }
  bool dropped() const { return dropped_; }

 private:
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

constexpr int kPersonItems = 20;
constexpr std::string_view kPersonFolders = R"({"enabled":true,"vault_root_path":"/home/pat/Notes","watched_intake_path":null})";
constexpr std::string_view kStamp = "2023-11-14T22:13:20Z";  // the fixed clock's

// The 3000 filler letters make the 20 items about 60,000 bytes, far more than one page of SQLite's
// default 4096 bytes, so damage to a single page or to half the file hits rows while others still
// read. All the items have the word "quokka" for the search.
LocalLibraryItem person_item(int n) {
  LocalLibraryItem out = item("q" + std::to_string(100 + n), "u");
  out.title = "Quokka note " + std::to_string(n);
  out.content = std::string(3000, 'w') + " quokka orchard " + std::to_string(n);
  return out;
}

auth::DesktopAuthSession person_session() {
  auth::DesktopAuthSession session;
  session.token = "tok-pat";
  session.user_id = "u";
  // In milliseconds, and later than the fixed clock's time, which is 1,700,000,000 seconds.
  session.expires_at_ms = 1'800'000'000'000;
  return session;
}

// The page's first pass after the start: one new item and a cursor.
sync::ChangesFeedPage new_page() {
  sync::ChangesFeedPage page;
  page.cursor = "c1";
  // The event's id is the same as that of the item the test hands over with this page.
  page.events = {{1, "item.created", "fresh", "t"}};
  return page;
}



// Fills whatever file system the folder is on, so it is called only where a small disk has been
// mounted. Blocks of 64 KiB come first, and the second file takes the room that is too small for a
// block. Each write is flushed, or the failure would stay hidden in the stream's buffer.
void fill_disk(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string block(1 << 16, '\0');
  while (filler.write(block.data(), block.size()) && filler.flush()) {
  }
  std::ofstream small(folder / "filler-small", std::ios::binary);
  while (small.put('\0') && small.flush()) {
  }
}

// What the person sees of the store after a step: the notice, whether the
// sync can keep anything, how many of their items the Library lists.
struct Seen {
  // An empty notice means that there is nothing to tell. The defaults stand for a store that has
  // not yet reported its opening.
  std::string notice;
  bool writable = true;
  std::uint64_t listed = 0;
  bool operator==(const Seen&) const = default;
};

// Lets the test framework print both values when a row does not match.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{\"" << seen.notice << "\", writable " << seen.writable << ", " << seen.listed << " listed}";
}

// One table over the store's states (rows) and what a start, a list, a
// search, the sync and a sign-in meet in each; then the next start with the
// fault gone. In every row the person either sees what still reads of
// their Library or is told in words why not, nothing of theirs is deleted
// (a damaged file is kept aside as it was, the device's own rows taken
// over where they read), and the next start is whole. Rows that mount a
// small disk, bind the store's folder read-only or drop root's power over
// file modes need root and are skipped without it.
TEST(StoreStates, EveryFaultAtEveryStepAndTheNextStart) {
  using shell_commands::store_notice;
  using shell_commands::store_writable;
  const std::string aside_name = std::string(db::kDatabaseFileName) + ".damaged-" + std::string(kStamp);
  const auto with_name = [&](std::string_view notice) {
    std::string text(notice);
    // Puts the name of the file set aside where the notice has its "{}". The notice must contain
    // one, since replace throws if the position is not found.
    text.replace(text.find("{}"), 2, aside_name);
    return text;
  };
  const std::string set_aside_notice = with_name(shell_commands::kSetAsideNotice);
  // Nothing of the device's own rows read from it, the watched folder's
  // records neither.
  const std::string unread_notice = with_name(shell_commands::kSetAsideUnreadNotice) + " " +
                                    std::string(shell_commands::kIntakeRecordsLostNotice);
  // What is done to the store's files. All of these happen before the start except FullMidSync,
  // which fills the disk between the search and the sync.
  enum class Fault { None, CutShort, FirstPage, ItemPage, FullTextPage, ReadOnly, LockReadOnly, LockUnreadable,
                     FullAtStart, FullMidSync };
  struct Case {
    const char* name;
    Fault fault;
    // Each Seen is compared in full, so a row also states that no notice is shown where its text
    // is empty.
    Seen at_start;
    Seen after_search;  // the search met what the start did not
    std::string search_error;
    std::string sync_error;
    Seen after_sync;
    std::string sign_in_error;
    bool set_aside;  // the damaged file is kept beside the store, as it was
    bool folders_kept;  // the folder choices read in the store after the start
    // Where the damaged file was set aside this is 1, the item the sync brought to the new store;
    // the old items stay in the file beside it.
    std::uint64_t next_start;  // items listed at the next start, the fault gone
  };
  const std::string full(shell_commands::kStoreDiskFullNotice);
  const std::string read_only(shell_commands::kStoreReadOnlyNotice);
  // For example "whole" lists 20 items, and 21 after the sync adds one. With the full-text pages
  // damaged, the start lists all 20 because a list does not use that index; the search then meets
  // the damage, the store is set aside, the list is empty, and the sync brings it to 1.
  const Case cases[] = {
      {"whole", Fault::None, {"", true, 20}, {"", true, 20}, "", "", {"", true, 21}, "", false, true, 21},
      {"cut short", Fault::CutShort, {set_aside_notice, true, 0}, {set_aside_notice, true, 0}, "", "",
       {set_aside_notice, true, 1}, "", true, true, 1},
      {"first page damaged", Fault::FirstPage, {unread_notice, true, 0}, {unread_notice, true, 0}, "", "",
       {unread_notice, true, 1}, "", true, false, 1},
      {"an item-table page damaged", Fault::ItemPage, {set_aside_notice, true, 0}, {set_aside_notice, true, 0}, "",
       "", {set_aside_notice, true, 1}, "", true, true, 1},
      {"a full-text page damaged", Fault::FullTextPage, {"", true, 20}, {set_aside_notice, true, 0},
       "vtable constructor failed: fts_library_items", "", {set_aside_notice, true, 1}, "", true, true, 1},
      // The same person signing in again holds on the keyring's item alone
      // (the store's copy, which never holds the token, stays as it was).
      {"read-only", Fault::ReadOnly, {read_only, false, 20}, {read_only, false, 20}, "",
       "attempt to write a readonly database", {read_only, false, 20}, "", false, true, 20},
      {"lock file read-only", Fault::LockReadOnly, {"", true, 20}, {"", true, 20}, "", "", {"", true, 21}, "", false,
       true, 21},
      {"lock file unreadable", Fault::LockUnreadable, {"", true, 20}, {"", true, 20}, "", "", {"", true, 21}, "",
       false, true, 21},
      // The sign-in's one row fits in the room of the log the failed sync
      // took.
      {"full disk after a clean exit", Fault::FullAtStart, {full, false, 20}, {full, false, 20}, "",
       "database or disk is full", {full, false, 20}, "", false, true, 20},
      {"full disk mid-sync", Fault::FullMidSync, {"", true, 20}, {"", true, 20}, "", "database or disk is full",
       {full, false, 20}, "", false, true, 20},
  };
  // The mounts made below are kept in a private namespace of this process. As a user other than
  // root, or if the namespace cannot be made, the rows that need it are left out.
  const bool root = ::geteuid() == 0 && testing::enter_private_mount_namespace();
  bool through_link = false;
  for (const auto& c : cases) {
    // Every other row reaches the support folder through a link.
    through_link = !through_link;
    SCOPED_TRACE(std::string(c.name) + (through_link ? ", the support folder a link" : ""));
    const bool needs_root = c.fault == Fault::ReadOnly || c.fault == Fault::LockReadOnly ||
                            c.fault == Fault::LockUnreadable || c.fault == Fault::FullAtStart ||
                            c.fault == Fault::FullMidSync;
    // Comes after the link flag has been switched, so a row takes the same path to the folder
    // whether or not others are left out.
    if (needs_root && !root) continue;
    TempDir dir;
    const fs::path folder = dir.path / "support";
    fs::create_directories(folder);
    const bool small_disk = c.fault == Fault::FullAtStart || c.fault == Fault::FullMidSync;
    if (small_disk) {
      // A disk of 8 MiB: room enough for the store and the sync, and quick to fill.
      ASSERT_TRUE(testing::mount_tmpfs(folder, 8u << 20));
    }
    const fs::path file = folder / db::kDatabaseFileName;
    fs::create_directory_symlink(folder, dir.path / "linked support");
    // The engine is given this path, while the damage and the checks use the direct one. Both lead
    // to the same file.
    const fs::path at = through_link ? dir.path / "linked support" / db::kDatabaseFileName : file;
    testing::MemoryKeychain keychain;
    testing::RecordingUrlOpener opener;
    testing::FixedClock clock;
    EngineEnvironment environment;
    environment.hardware = test_hardware();
    environment.keychain = &keychain;
    environment.url_opener = &opener;
    environment.clock = &clock;
    {
      // The person's store as it was before the fault: signed in, 20 items, folders chosen. The
      // engine ends with the block, so its file is closed before it is touched.
      auto made = DesktopEngine::new_file(at, environment);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE((*made)->set_auth_session(person_session()));
      std::vector<LocalLibraryItem> items;
      for (int n = 0; n < kPersonItems; ++n) items.push_back(person_item(n));
      add_items(**made, items);
      set(**made, kVaultConfigKey, kPersonFolders);
    }
    // SQLite removes its write-ahead log when the last connection closes in order. Without that
    // log all the data is in the one file the faults act on.
    ASSERT_FALSE(fs::exists(file.string() + "-wal"));  // a clean exit
    switch (c.fault) {
      case Fault::CutShort:
        fs::resize_file(file, fs::file_size(file) / 2);
        break;
      case Fault::FirstPage:
        // Page 1 of an SQLite file has the header and the root of the schema, so nothing in the
        // file can be found without it. That is why this row alone expects the folder choices to
        // be lost.
        testing::overwrite_pages(file, {1});
        break;
      case Fault::ItemPage:
        // One page out of the item table: enough for the store to be set aside, while the settings
        // in other pages still read and are taken over.
        testing::overwrite_pages(file, {testing::store_pages(file, "saved_items_core").back()});
        break;
      case Fault::FullTextPage:
        // All pages that hold the full-text index, so any search meets the damage wherever its
        // words lie.
        testing::overwrite_pages(file, testing::store_pages(file, "fts_library_items_data"));
        break;
      case Fault::ReadOnly:
        ASSERT_TRUE(testing::bind_read_only(folder));
        break;
      case Fault::LockReadOnly:
        // The lock file alone is made read-only; the store beside it can still be written, so this
        // row expects no notice.
        ASSERT_TRUE(testing::bind_read_only(file.string() + ".lock"));
        break;
      case Fault::LockUnreadable:
        fs::permissions(file.string() + ".lock", fs::perms::none);
        break;
      case Fault::FullAtStart:
        fill_disk(folder);
        break;
      case Fault::None:
      case Fault::FullMidSync:
        break;
    }
    // Taken after the damage is done, as it is the damaged content that has to be found again in
    // the file set aside.
    const std::string damaged = c.set_aside ? crypto::sha256_hex(testing::read_file(file)) : std::string();

    std::vector<StoreOpening> told;
    std::mutex told_mutex;
    // Uses the latest report: a store can be set aside after the start, when a search meets the
    // damage, and the notice then changes. The lock is needed because the callback may run on
    // another thread.
    auto seen = [&](DesktopEngine& engine) {
      Seen out;
      {
        std::lock_guard lock(told_mutex);
        if (!told.empty()) {
          out.notice = store_notice(told.back());
          out.writable = store_writable(told.back());
        }
      }
      // The limit of 100 is above the largest number expected, 21, so the count is not cut off.
      const auto listed = engine.list_library_items("u", std::nullopt, 100);
      EXPECT_TRUE(listed) << listed.error();
      if (listed) out.listed = listed->size();
      return out;
    };
    std::unique_ptr<DesktopEngine> engine;
    {
      // Lives for this block only. The opening has to begin and end inside it, which is why the
      // wait is in here too; what follows runs with root's powers again.
      std::optional<NoModeOverride> plain_user;
      if (c.fault == Fault::LockUnreadable) {
        plain_user.emplace();
        ASSERT_TRUE(plain_user->dropped());
      }
      engine = DesktopEngine::open_in_background(
          at,
          [&](const StoreOpening& opening) {
            std::lock_guard lock(told_mutex);
            told.push_back(opening);
          },
          environment);
      engine->wait_until_open();
    }
    ASSERT_EQ(told.size(), 1u);
    // Even a read-only or full disk gives the store from its file: the engine must not fall back
    // to memory while the file can still be read.
    EXPECT_EQ(told[0].kind, StoreOpening::Kind::File) << told[0].error;
    EXPECT_EQ(seen(*engine), c.at_start) << "at the start";
    const auto folders = engine->store.lock_ignoring_poison()->get_setting(kVaultConfigKey);
    // The read gives a result that holds an optional. A failed read and an absent setting both
    // become nullopt here and count as not kept.
    EXPECT_EQ(folders.value_or(std::nullopt) == std::optional<std::string>(kPersonFolders), c.folders_kept);

    EXPECT_EQ(error_of(engine->search_library_items("u", "quokka", 50)), c.search_error);
    EXPECT_EQ(seen(*engine), c.after_search) << "after a search";

    // The start and the search have already run with room on the disk, so the sync is the first to
    // meet the fault.
    if (c.fault == Fault::FullMidSync) fill_disk(folder);
    LocalLibraryItem fresh = item("fresh", "u");
    // Passes the current sign-in's generation, so the page counts as fetched under it and is not
    // turned away for that reason.
    EXPECT_EQ(error_of(engine->apply_changes_and_hydrate("u", new_page(), {fresh}, "t", engine->session_generation())),
              c.sync_error);
    EXPECT_EQ(seen(*engine), c.after_sync) << "after the sync";

    EXPECT_EQ(error_of(engine->set_auth_session(person_session())), c.sign_in_error);
    // The session can be read in all rows, whatever state the store is in.
    EXPECT_EQ(engine->get_auth_session().value().value_or(auth::DesktopAuthSession{}).user_id, "u");
    // Closes the store, which has to happen before its files are compared and its mounts are taken
    // away.
    engine.reset();

    // Nothing of the person's is deleted: a damaged file is kept aside.
    EXPECT_EQ(fs::exists(folder / aside_name), c.set_aside);
    if (c.set_aside) {
      // The same hash as before the start: the file has been renamed, not repaired or written to.
      EXPECT_EQ(crypto::sha256_hex(testing::read_file(folder / aside_name)), damaged);
    }

    // The fault gone, the next start is whole and says nothing.
    if (c.fault == Fault::ReadOnly) testing::unmount(folder);
    // The lock file without permissions keeps its mode. The next start is made with root's power
    // over modes, which was dropped for the first start only.
    if (c.fault == Fault::LockReadOnly) testing::unmount(file.string() + ".lock");
    if (small_disk) {
      // The room comes back when both fill files go; the store's own files are left as the failed
      // sync left them.
      fs::remove(folder / "filler");
      fs::remove(folder / "filler-small");
    }
    // Empties the list, so that what is seen next can come only from the new start.
    told.clear();
    engine = DesktopEngine::open_in_background(
        at,
        [&](const StoreOpening& opening) {
          std::lock_guard lock(told_mutex);
          told.push_back(opening);
        },
        environment);
    engine->wait_until_open();
    // No notice, even where a file was set aside before: that is told once, and the next start
    // finds a sound store. The items are those the table gives for this row.
    EXPECT_EQ(seen(*engine), (Seen{"", true, c.next_start})) << "at the next start";
    EXPECT_EQ(error_of(engine->search_library_items("u", "quokka", 50)), "");
    // Before the unmount, which could fail while the engine still has files open there.
    engine.reset();
    if (small_disk) testing::unmount(folder);
  }
}

}  // namespace
}  // namespace corvenly::engine
