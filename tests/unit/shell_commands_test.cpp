/*
 * Drives the shell's commands through the dispatcher as the desktop shell would: a name and a JSON
 * or byte payload go in, and exactly one reply must come out. The Bridge fixture owns a fixed
 * clock, an engine, a fake shell and a reply log, and builds the dispatcher on first use, so a
 * test arranges its engine before its first call. Calls go through start(), which records a reply
 * index, and call(), value() and error(), which wait on it; with_db() and exec() reach the store
 * directly. Other tests take the argument decoder, the runtime and the single-use reply by
 * themselves. Global operator new is replaced so that one test can count allocations, and tearing
 * down the fixture checks that no call was answered twice or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <latch>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "db/library_item.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "platform/command_message.hpp"
#include "shell_commands/arguments.hpp"
#include "shell_commands/command_table.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/runtime.hpp"
#include "support/shell_commands_harness.hpp"

// Allocation counter for the declined-name check; counts only while armed on
// the calling thread. GCC takes the malloc-backed replacement, once inlined,
// for a mismatched pair; it is the standard form of a replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both variables are per thread, so allocations made by the dispatcher's pool threads while the
// flag is up on the test thread do not disturb the count.
thread_local bool g_count_allocations = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the whole test program, not only for the test that counts. A
// size of 0 is raised to 1 because malloc(0) may return null, which would be taken here for a lack
// of memory and throw.
void* operator new(std::size_t size) {
  if (g_count_allocations) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer comes from it): freed by
// the replacement below, it must come from malloc as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counts like the throwing form, but hands a null from malloc back to the caller, as the nothrow
  // contract asks.
  if (g_count_allocations) ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// All three forms end in free(), because both forms of operator new above take their memory from
// malloc; a mix with another allocator would corrupt the heap.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace corvenly::shell_commands {
namespace {

using testing::CountingRandom;
using testing::FakeShellServices;
using testing::ReplyLog;
using testing::TestClock;
using Body = CommandRequest::Body;

constexpr std::int64_t kNowMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

// The store under the engine's lock, for arranging and inspecting.
void with_db(engine::DesktopEngine& engine, const std::function<void(db::LocalDatabase&)>& work) {
  // The guard is held until work returns, so work should use the database it is handed and not
  // start a command and wait for its answer, since the command may need the same lock.
  auto guard = engine.store.lock();
  // ASSERT leaves only this helper. The calling test runs on, marked as failed, with work never
  // run.
  ASSERT_TRUE(guard.has_value()) << guard.error();
  work(**guard);
}

// Runs SQL that may hold several statements; StatusIsByteExactForTheEffectiveUser passes three at
// once. A failing statement marks the test as failed, but the ASSERT leaves just the lambda.
void exec(engine::DesktopEngine& engine, const std::string& sql) {
  with_db(engine, [&](db::LocalDatabase& db) {
    const auto done = db.connection().exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  });
}

// Builds the smallest item the tests need. An id of "a" gives the title "Notes on a", which is why
// searches for "notes" elsewhere match the items made here.
db::LocalLibraryItem item(std::string id, std::string user, std::string saved_at) {
  db::LocalLibraryItem out;
  out.id = std::move(id);
  out.user_id = std::move(user);
  out.guid = out.id;  // what the store gives back for an empty guid
  out.audio_status = "none";
  out.title = "Notes on " + out.id;
  // The copy must come before the move on the next line; in the other order saved_at would be
  // taken from a string already moved from.
  out.saved_at = saved_at;
  out.updated_at = std::move(saved_at);
  return out;
}

// Stores the items straight through the database, past the dispatcher and its argument decoding,
// so a test can set up rows without relying on the command it examines.
void upsert(engine::DesktopEngine& engine, const std::vector<db::LocalLibraryItem>& items) {
  with_db(engine, [&](db::LocalDatabase& db) {
    const auto done = db.upsert_library_items_batch(items);
    ASSERT_TRUE(done.has_value()) << done.error();
  });
}

// Gives 0 for text that does not parse, after failing the test, so a caller's count comparison can
// still run. Text that parses to something other than an array fails here too, but its size is
// returned.
std::size_t array_size(const std::string& json_text) {
  const auto parsed = json::parse(json_text);
  EXPECT_TRUE(parsed.has_value() && parsed->is_array()) << json_text;
  return parsed.has_value() ? parsed->size() : 0;
}

// A dispatcher over an in-memory engine, a fake shell and a fixed clock. When
// a test ends, the dispatcher is shut down and every started call must have
// received exactly one reply.
class Bridge : public ::testing::Test {
 protected:
  // The order matters: destroying the dispatcher first lets calls still under way deliver their
  // reply, and only then are the counts read. A test that never made a call has no dispatcher, and
  // the reset does nothing.
  void TearDown() override {
    dispatcher_.reset();
    shell_->close_loop();
    const auto counts = replies_.counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i], 1u) << "call " << i << " was answered " << counts[i] << " times";
    }
  }

  // Builds the dispatcher on the first call and returns the same one afterwards. Nothing guards
  // this step, so a test that calls from several threads must have made the dispatcher before it
  // starts them.
  CommandDispatcher& dispatcher() {
    if (!dispatcher_) {
      CommandEnvironment environment;
      // Read once, when the dispatcher is built; changing with_engine_ after the first call has no
      // effect.
      environment.engine = with_engine_ ? engine_ : nullptr;
      environment.shell = shell_;
      environment.clock = &clock_;
      // A picker that no test answers gives up soon.
      environment.folder_picker_wait = std::chrono::milliseconds(50);
      dispatcher_ = std::make_unique<CommandDispatcher>(environment);
    }
    return *dispatcher_;
  }

  // Starts a call; false when the name was declined, which is then answered
  // as the shell answers it.
  bool start(std::string name, std::string args, std::size_t& index, Body body = Body::Json) {
    // The name and the payload move into the request, so from here on the text is reached through
    // the request alone.
    CommandRequest request{std::move(name), body, std::move(args)};
    ReplyCallback reply = replies_.callback(index);
    // std::move only offers the request and the callback. A declining dispatcher leaves both
    // untouched, which the next line relies on when it reads request.name and calls reply;
    // NearMissNamesAreDeclinedUntouchedAndWithoutAllocating holds the dispatcher to it.
    const bool started = dispatcher().dispatch_desktop_command(std::move(request), std::move(reply));
    if (!started) reply(CommandReply::error(command_not_found(request.name)));
    return started;
  }

  // Starts a call and blocks until its reply is logged. The name is passed on as a copy because
  // the failure messages below still need it. A declined name or a missing reply fails the test
  // and comes back as an error reply, so callers can go on without checking for an empty result.
  CommandReply call(std::string name, std::string args, Body body = Body::Json) {
    std::size_t index = 0;
    const bool started = start(name, std::move(args), index, body);
    EXPECT_TRUE(started) << name;
    if (!started) return CommandReply::error("declined");
    auto reply = replies_.wait(index);
    EXPECT_TRUE(reply.has_value()) << name << " did not answer";
    return reply.value_or(CommandReply::error("no reply"));
  }

  // The value's JSON text; a failure of the test on an error reply.
  std::string value(std::string name, std::string args) {
    const auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.text;
  }

  // Expects a failure and returns its text. If the call succeeded after all, the test is marked as
  // failed and the value's text is returned instead, so a comparison by the caller shows what came
  // back.
  std::string error(std::string name, std::string args, Body body = Body::Json) {
    const auto reply = call(name, std::move(args), body);
    EXPECT_FALSE(reply.ok) << name << " answered " << reply.text;
    return reply.text;
  }

  // Members are set up in the order they are declared, and make_engine() is given clock_ and
  // random_, so both must stay above engine_.
  TestClock clock_{kNowMs};
  CountingRandom random_;
  std::shared_ptr<engine::DesktopEngine> engine_ = testing::make_engine(clock_, random_);
  std::shared_ptr<FakeShellServices> shell_ = std::make_shared<FakeShellServices>();
  // A test that wants no engine clears this before its first call.
  bool with_engine_ = true;
  ReplyLog replies_;
  // Declared last so that it would also be destroyed first, before the reply log and the shell
  // that its calls use. Null until dispatcher() is first called.
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

// --- Names -------------------------------------------------------------------

const char* const kAllNames[] = {
    "desktop_get_status",
    "desktop_auth_get_session",
    "desktop_auth_set_session",
    "desktop_auth_clear_session",
    "desktop_auth_start_pkce",
    "desktop_auth_verify_deep_link",
    "desktop_get_update_status",
    "desktop_check_for_updates",
    "desktop_install_and_relaunch_update",
    "desktop_set_update_preferences",
    "desktop_set_vault_config",
    "desktop_installation_hash",
    "desktop_list_local_item_ids",
    "desktop_pick_folder",
    "desktop_set_model_pack_state",
    "desktop_route_local_task",
    "desktop_apply_changes_and_hydrate",
    "desktop_list_library_items",
    "desktop_get_library_item",
    "desktop_search_library_items",
    "desktop_vault_write",
    "desktop_vault_remove",
    "desktop_vault_tracked_item_ids",
    "desktop_list_kept_item_ids",
    "desktop_get_mirror_fingerprints",
    "desktop_intake_pass",
    "desktop_get_all_api_cache",
    "desktop_put_api_cache",
    "desktop_delete_api_cache_prefix",
};

// Checks each name against the table and then runs it with an empty object. Position in kAllNames
// must equal the numeric value of the command's id, so a new command has to be added to the list
// at the matching place.
TEST_F(Bridge, EveryCommandNameStartsItsCommandAndAnswersOnce) {
  // Must be an ASSERT: the loop runs to kCommandCount and would read past the end of a shorter
  // list.
  ASSERT_EQ(std::size(kAllNames), kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandInfo* info = find_command(kAllNames[i]);
    ASSERT_NE(info, nullptr) << kAllNames[i];
    EXPECT_EQ(static_cast<std::size_t>(info->id), i) << "registration order of " << kAllNames[i];
    // Whatever each answers with empty arguments, it answers (once: TearDown).
    call(kAllNames[i], "{}");
  }
}

// A declined name must cost nothing and leave everything with the shell, which still has to answer
// it. Each name differs from a command in a small way: length, case, blanks, an embedded zero byte
// or one letter.
TEST_F(Bridge, NearMissNamesAreDeclinedUntouchedAndWithoutAllocating) {
  // The entry built with an explicit length of 19 holds the 18 letters of the command and a zero
  // byte. A lookup that treated names as C strings would stop at the zero and accept it.
  const std::string cases[] = {
      "desktop_get_statu",                     // 17 bytes
      "desktop_install_and_relaunch_updatex",  // 36 bytes
      "DESKTOP_GET_STATUS",
      "Desktop_get_status",
      "desktop_get_status ",
      " desktop_get_status",
      std::string("desktop_get_status\0", 19),
      "desktop_get_library",            // a prefix of a command
      "desktop_list_library_items_v2",  // a command plus a suffix
      "desktop_get_update_statuz",      // same length as a command
      "",
      "get_status",
  };
  // Fetched before the counting starts, because building the dispatcher on first use allocates and
  // would be charged to the first name.
  CommandDispatcher& handler = dispatcher();
  for (const auto& name : cases) {
    // The request and the callback are made while the counter is off, so just the dispatcher's own
    // work is measured.
    CommandRequest request{name, Body::Json, "{\"limit\":1}"};
    bool called = false;
    // Merely notes that it was called; a declining dispatcher must neither answer nor consume it.
    ReplyCallback reply = [&called](CommandReply) { called = true; };

    g_allocations = 0;
    // Raised only around the one call. The EXPECT macros and their messages may allocate, so the
    // flag goes down again before the first of them.
    g_count_allocations = true;
    const bool started = handler.dispatch_desktop_command(std::move(request), std::move(reply));
    g_count_allocations = false;

    EXPECT_FALSE(started) << name;
    EXPECT_EQ(g_allocations, 0u) << name;
    // Reading the request after std::move is intended here: the point is that a declined request
    // was not moved from.
    EXPECT_EQ(request.name, name) << "the declined request is left as it was";
    EXPECT_EQ(request.payload, "{\"limit\":1}");
    ASSERT_TRUE(static_cast<bool>(reply)) << "the declined reply callback is left to the shell";
    EXPECT_FALSE(called);
  }
  // The name is put into the text as it came. Its trailing blank stays, which is why two blanks
  // stand before "not found".
  EXPECT_EQ(command_not_found("desktop_get_status "), "Command desktop_get_status  not found");
  EXPECT_EQ(command_not_found("DESKTOP_GET_STATUS"), "Command DESKTOP_GET_STATUS not found");
}

TEST_F(Bridge, WithoutAnEngineEngineCommandsAnswerTheMissingStateText) {
  // Has to come before the first call, as the dispatcher takes the engine when it is built.
  with_engine_ = false;
  // Walks the command table itself, so a command added there is tested at once. Commands marked
  // Takes::Engine fail with the bare text, those that look for their state later fail inside a
  // task, and the folder picker succeeds.
  for (const auto& info : kCommands) {
    const auto reply = call(std::string(info.name), "{}");
    if (info.takes == Takes::Engine) {
      ASSERT_FALSE(reply.ok) << info.name;
      EXPECT_EQ(reply.text, "no `engine` state is registered for command `" +
                                std::string(info.name) + "`");
    } else if (info.id == CommandId::CheckForUpdates || info.id == CommandId::InstallAndRelaunchUpdate) {
      ASSERT_FALSE(reply.ok) << info.name;
      // Their work on the blocking pool finds no update driver: a task failure.
      EXPECT_TRUE(std::regex_match(reply.text,
                                   std::regex("task [0-9]+ panicked with message \"no `UpdateService` state is "
                                              "registered for command `" + std::string(info.name) + "`\"")))
          << reply.text;
    } else if (info.name == "desktop_intake_pass") {
      ASSERT_FALSE(reply.ok) << info.name;
      // The pass looks the engine up on the blocking pool: the task fails.
      EXPECT_TRUE(std::regex_match(
          reply.text, std::regex(R"(^task \d+ panicked with message "no `engine` state is )"
                                 R"(registered for command `desktop_intake_pass`"$)")))
          << reply.text;
    } else if (info.id == CommandId::PickFolder) {
      EXPECT_EQ(reply.text, "null");  // no engine needed; nobody answered the chooser
    } else {
      // Catches a new command that does not take the engine directly: it fails here until a branch
      // above says what it answers without one.
      ADD_FAILURE() << info.name << " takes the application handle and is not covered here";
    }
  }
}

// --- Arguments ---------------------------------------------------------------

TEST_F(Bridge, ArgumentErrorsNameTheFirstFailingKeyInDecodingOrder) {
  // One refused call: the command, its payload text, the kind of body, and the full error text
  // expected.
  struct Case {
    const char* command;
    const char* args;
    Body body;
    const char* expected;
  };
  // The text names the key, then the command, then the reason. A value of the wrong kind is an
  // "invalid type", while a number of the right kind but out of range is an "invalid value": -1
  // does not fit u64, and 9223372036854775808 is one more than the largest i64. A float is refused
  // even when it is whole, as 3.0 shows. Where a row holds two bad keys, the one decoded first is
  // reported.
  const Case cases[] = {
      {"desktop_get_library_item", "{}", Body::Json,
       "invalid args `itemId` for command `desktop_get_library_item`: command "
       "desktop_get_library_item missing required key itemId"},
      {"desktop_get_library_item", "{\"itemId\":null}", Body::Json,
       "invalid args `itemId` for command `desktop_get_library_item`: invalid type: null, "
       "expected a string"},
      {"desktop_get_library_item", "{\"itemId\":7}", Body::Json,
       "invalid args `itemId` for command `desktop_get_library_item`: invalid type: integer "
       "`7`, expected a string"},
      // "userId" is decoded first, so it wins over the missing "itemId".
      {"desktop_get_library_item", "{\"userId\":42}", Body::Json,
       "invalid args `userId` for command `desktop_get_library_item`: invalid type: integer "
       "`42`, expected a string"},
      {"desktop_list_library_items", "{\"limit\":-1}", Body::Json,
       "invalid args `limit` for command `desktop_list_library_items`: invalid value: integer "
       "`-1`, expected u64"},
      {"desktop_list_library_items", "{\"limit\":2.5}", Body::Json,
       "invalid args `limit` for command `desktop_list_library_items`: invalid type: floating "
       "point `2.5`, expected u64"},
      {"desktop_list_library_items", "{\"limit\":3.0}", Body::Json,
       "invalid args `limit` for command `desktop_list_library_items`: invalid type: floating "
       "point `3.0`, expected u64"},
      {"desktop_list_library_items", "{\"limit\":\"5\"}", Body::Json,
       "invalid args `limit` for command `desktop_list_library_items`: invalid type: string "
       "\"5\", expected u64"},
      {"desktop_list_library_items", "{\"spaceId\":[],\"limit\":-1}", Body::Json,
       "invalid args `spaceId` for command `desktop_list_library_items`: invalid type: "
       "sequence, expected a string"},
      {"desktop_search_library_items", "{\"query\":null,\"limit\":-1}", Body::Json,
       "invalid args `query` for command `desktop_search_library_items`: invalid type: null, "
       "expected a string"},
      {"desktop_get_all_api_cache", "{\"limit\":true}", Body::Json,
       "invalid args `limit` for command `desktop_get_all_api_cache`: invalid type: boolean "
       "`true`, expected u64"},
      {"desktop_set_model_pack_state", "{\"packId\":\"x\",\"enabled\":\"true\",\"installed\":7}",
       Body::Json,
       "invalid args `enabled` for command `desktop_set_model_pack_state`: invalid type: string "
       "\"true\", expected a boolean"},
      {"desktop_set_model_pack_state", "{\"packId\":\"x\",\"enabled\":true}", Body::Json,
       "invalid args `installed` for command `desktop_set_model_pack_state`: command "
       "desktop_set_model_pack_state missing required key installed"},
      // Arguments that are an array count as every key absent.
      {"desktop_set_model_pack_state", "[\"x\",true,true]", Body::Json,
       "invalid args `packId` for command `desktop_set_model_pack_state`: command "
       "desktop_set_model_pack_state missing required key packId"},
      {"desktop_put_api_cache", "{\"cacheKey\":\"k\",\"bodyJson\":\"{}\",\"updatedAtMs\":1.5}",
       Body::Json,
       "invalid args `updatedAtMs` for command `desktop_put_api_cache`: invalid type: floating "
       "point `1.5`, expected i64"},
      {"desktop_put_api_cache", "{\"cacheKey\":\"k\",\"bodyJson\":\"{}\",\"updatedAtMs\":\"1\"}",
       Body::Json,
       "invalid args `updatedAtMs` for command `desktop_put_api_cache`: invalid type: string "
       "\"1\", expected i64"},
      {"desktop_put_api_cache",
       "{\"cacheKey\":\"k\",\"bodyJson\":\"{}\",\"updatedAtMs\":9223372036854775808}", Body::Json,
       "invalid args `updatedAtMs` for command `desktop_put_api_cache`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"desktop_put_api_cache", "{\"cacheKey\":\"k\",\"bodyJson\":{}}", Body::Json,
       "invalid args `bodyJson` for command `desktop_put_api_cache`: invalid type: map, "
       "expected a string"},
      {"desktop_apply_changes_and_hydrate", "{\"page\":{}}", Body::Json,
       "invalid args `hydratedItems` for command `desktop_apply_changes_and_hydrate`: command "
       "desktop_apply_changes_and_hydrate missing required key hydratedItems"},
      {"desktop_apply_changes_and_hydrate", "{\"page\":{},\"hydratedItems\":{},\"nowIso\":1}",
       Body::Json,
       "invalid args `hydratedItems` for command `desktop_apply_changes_and_hydrate`: invalid "
       "type: map, expected a sequence"},
      {"desktop_apply_changes_and_hydrate", "{\"page\":{},\"hydratedItems\":[],\"nowIso\":1}",
       Body::Json,
       "invalid args `nowIso` for command `desktop_apply_changes_and_hydrate`: invalid type: "
       "integer `1`, expected a string"},
      // A raw byte body fails on the first key read, optional or not.
      {"desktop_get_library_item", "\x01\x02", Body::Bytes,
       "invalid args `userId` for command `desktop_get_library_item`: command "
       "desktop_get_library_item expected a value for key userId but the IPC call used a bytes "
       "payload"},
      {"desktop_put_api_cache", "{}", Body::Bytes,
       "invalid args `cacheKey` for command `desktop_put_api_cache`: command "
       "desktop_put_api_cache expected a value for key cacheKey but the IPC call used a bytes "
       "payload"},
      // A key given twice is refused rather than one of the values kept.
      {"desktop_delete_api_cache_prefix", "{\"prefix\":\"a\",\"prefix\":\"\"}", Body::Json,
       "invalid args `prefix` for command `desktop_delete_api_cache_prefix`: duplicate field "
       "`prefix`"},
      // Commands whose work has not landed still decode what they can.
      {"desktop_vault_remove", "{\"itemIds\":\"a\"}", Body::Json,
       "invalid args `itemIds` for command `desktop_vault_remove`: invalid type: string \"a\", "
       "expected a sequence"},
      {"desktop_vault_remove", "{\"itemIds\":[\"a\",1]}", Body::Json,
       "invalid args `itemIds` for command `desktop_vault_remove`: invalid type: integer `1`, "
       "expected a string"},
      {"desktop_auth_start_pkce", "{\"domain\":5,\"openBrowser\":\"no\"}", Body::Json,
       "invalid args `domain` for command `desktop_auth_start_pkce`: invalid type: integer `5`, "
       "expected a string"},
      {"desktop_auth_verify_deep_link", "{}", Body::Json,
       "invalid args `callbackUrl` for command `desktop_auth_verify_deep_link`: command "
       "desktop_auth_verify_deep_link missing required key callbackUrl"},
      {"desktop_check_for_updates", "{\"interactive\":1}", Body::Json,
       "invalid args `interactive` for command `desktop_check_for_updates`: invalid type: "
       "integer `1`, expected a boolean"},
      {"desktop_set_update_preferences",
       "{\"prefs\":7,\"preferences\":{\"auto_download\":true,\"channel\":\"stable\"}}", Body::Json,
       "invalid args `prefs` for command `desktop_set_update_preferences`: invalid type: "
       "integer `7`, expected struct DesktopUpdatePreferences"},
      {"desktop_pick_folder", "{\"title\":false}", Body::Json,
       "invalid args `title` for command `desktop_pick_folder`: invalid type: boolean `false`, "
       "expected a string"},
      {"desktop_intake_pass", "{\"token\":{}}", Body::Json,
       "invalid args `token` for command `desktop_intake_pass`: invalid type: map, expected a "
       "string"},
  };
  // The fixture is shared by all the rows, so the read after the loop covers them together: it
  // would show a cache entry that any refused put had written.
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args, c.body), c.expected) << c.command << " " << c.args;
  }
  // Nothing reached the store.
  EXPECT_EQ(value("desktop_get_all_api_cache", "{}"), "[]");
}

// A key given twice fails only where the command reads it: one of its
// arguments, or a key that an argument's record reads. Any other repeated
// key is ignored like an unknown one; a later error shows it was passed over.
TEST_F(Bridge, RepeatedKeysFailOnlyWhereTheyAreRead) {
  // A row either fails with error or succeeds with value, and the loop below tells them apart by
  // whether error is null.
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: the call succeeds with `value`
    // Rows that expect an error leave this out. A row with a null error must set it, because
    // comparing a string with a null pointer is undefined.
    const char* value = nullptr;
  };
  // The reply to a page that stores one item and has no cursor, used for the last call of this
  // test.
  const std::string applied_one =
      "{\"upserted_count\":1,\"deleted_count\":0,\"committed_cursor\":null,"
      "\"requires_full_reconcile\":false,\"skipped_count\":0}";
  // Some rows prove that a repeat was passed over by the error that follows. With "refresh" given
  // twice and no "user_id", the answer is the missing "user_id", so decoding went past the
  // repeated key; with "token" given twice, the repeat itself is the error.
  const Case cases[] = {
      {"desktop_get_library_item", R"({"itemId":"none","extra":1,"extra":2})", nullptr, "null"},
      {"desktop_get_library_item", R"({"itemId":"none","extra":{"itemId":1,"itemId":2}})", nullptr, "null"},
      {"desktop_get_library_item", R"({"itemId":"a","itemId":"b"})",
       "invalid args `itemId` for command `desktop_get_library_item`: duplicate field `itemId`"},
      {"desktop_get_library_item", R"({"itemId":"a","userId":"u","userId":"v"})",
       "invalid args `userId` for command `desktop_get_library_item`: duplicate field `userId`"},
      {"desktop_apply_changes_and_hydrate",
       R"({"page":{"events":[{"seq":1,"seq":2,"event_type":"x","item_id":"a","timestamp":"t"}]},"hydratedItems":[]})",
       "invalid args `page` for command `desktop_apply_changes_and_hydrate`: duplicate field `seq`"},
      {"desktop_apply_changes_and_hydrate", R"({"page":{"cursor":"a","cursor":"b"},"hydratedItems":[]})",
       "invalid args `page` for command `desktop_apply_changes_and_hydrate`: duplicate field `cursor`"},
      {"desktop_apply_changes_and_hydrate",
       R"({"page":{},"hydratedItems":[{"id":"h","title":"x","title":"y"}]})",
       "invalid args `hydratedItems` for command `desktop_apply_changes_and_hydrate`: duplicate field "
       "`title`"},
      // Passed over, the repeated key leaves an item that is no record: skipped.
      {"desktop_apply_changes_and_hydrate", R"({"page":{},"hydratedItems":[["h",{"a":1,"a":2}]]})", nullptr,
       "{\"upserted_count\":0,\"deleted_count\":0,\"committed_cursor\":null,"
       "\"requires_full_reconcile\":false,\"skipped_count\":1}"},
      {"desktop_auth_set_session", R"({"session":{"token":"t","token":"u","user_id":"u"}})",
       "invalid args `session` for command `desktop_auth_set_session`: duplicate field `token`"},
      {"desktop_auth_set_session", R"({"session":{"token":"t","refresh":1,"refresh":2}})",
       "invalid args `session` for command `desktop_auth_set_session`: missing field `user_id`"},
      {"desktop_set_vault_config", R"({"config":{"enabled":true,"enabled":false}})",
       "invalid args `config` for command `desktop_set_vault_config`: duplicate field `enabled`"},
      {"desktop_set_vault_config", R"({"config":{"x":1,"x":2}})",
       "invalid args `config` for command `desktop_set_vault_config`: missing field `enabled`"},
      {"desktop_vault_write", R"({"documents":[{"item_id":"a","item_id":"b"}]})",
       "invalid args `documents` for command `desktop_vault_write`: duplicate field `item_id`"},
      // The document reads as far as its missing item_id (the repeated key
      // inside its annotations is not refused), fails alone, and the write
      // then needs a folder.
      {"desktop_vault_write", R"({"documents":[{"annotations":{"k":1,"k":2}}]})",
       "Choose a Markdown folder first."},
      {"desktop_route_local_task", R"({"request":{"workload":"a","workload":"b"}})",
       "invalid args `request` for command `desktop_route_local_task`: duplicate field `workload`"},
      {"desktop_route_local_task", R"({"request":{"x":1,"x":2}})",
       "invalid args `request` for command `desktop_route_local_task`: missing field `item_id`"},
      {"desktop_set_update_preferences", R"({"prefs":{"channel":"a","channel":"b"}})",
       "invalid args `prefs` for command `desktop_set_update_preferences`: duplicate field `channel`"},
      {"desktop_set_update_preferences", R"({"preferences":{"x":1,"x":2}})",
       "invalid args `preferences` for command `desktop_set_update_preferences`: missing field "
       "`auto_download`"},
  };
  for (const auto& c : cases) {
    // A null error selects the successful path, which also checks that the reply was no failure.
    if (c.error == nullptr) {
      EXPECT_EQ(value(c.command, c.args), c.value) << c.args;
    } else {
      EXPECT_EQ(error(c.command, c.args), c.error) << c.args;
    }
  }
  // Keys of the service's item that the record does not read may repeat,
  // also inside an embedded value, which keeps the later one.
  EXPECT_EQ(value("desktop_apply_changes_and_hydrate",
                  R"({"page":{"events":[],"x":1,"x":2},"hydratedItems":[)"
                  R"({"id":"h","tags":[1],"tags":[2],"visual_map":{"a":1,"a":2}}],"nowIso":"n"})"),
            applied_one);
  with_db(*engine_, [](db::LocalDatabase& db) {
    const auto stored = db.get_library_item("local-user", "h");
    // The result has two layers: the outer one says that the store could be read, the inner one
    // that the row exists. Both must hold before the item is used.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // The embedded value is kept as compact JSON text, and of the two values given for "a" the
    // later one, 2, remains.
    EXPECT_EQ((*stored)->visual_map, std::optional<std::string>(R"({"a":2})"));
  });
}

TEST_F(Bridge, CommandsWithoutArgumentsIgnoreWhateverTheyAreGiven) {
  // The first answer serves as the reference. The installation hash suits this test because it
  // stays the same from call to call, so any influence of the payload would show.
  const std::string first = value("desktop_installation_hash", "{}");
  struct Case {
    const char* args;
    Body body;
  };
  // Covers JSON that is no object, an empty text, text that is no JSON and a byte body. A command
  // that decoded its payload before it needed a key would fail on several of these.
  const Case cases[] = {
      {"[1,2]", Body::Json}, {"\"text\"", Body::Json}, {"", Body::Json},
      {"not json", Body::Json}, {"\xff\x00", Body::Bytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value("desktop_installation_hash", c.args), first) << c.args;
  }
  // Unknown keys beside the known ones are ignored.
  EXPECT_EQ(value("desktop_get_library_item", "{\"itemId\":\"none\",\"extra\":[1]}"), "null");
}

TEST(Arguments, OptionalKindsTreatAbsentAndNullAlikeAndDecodeLazily) {
  // Nothing is parsed before a key is read, so broken text costs a command
  // without arguments nothing.
  Arguments broken("desktop_x_command_name", Body::Json, "{");
  // The first key read triggers the parse, so the broken text surfaces as an error of that key,
  // here "a".
  const auto first = broken.optional_text("a");
  ASSERT_FALSE(first.has_value());
  // Only the prefix is compared; the parser's own wording after it is left open.
  EXPECT_TRUE(first.error().starts_with("invalid args `a` for command `desktop_x_command_name`: "))
      << first.error();

  // The numbers sit on the edges of their types: 18446744073709551615 is the largest unsigned
  // 64-bit value and -9223372036854775808 the smallest signed one. Going through a double or the
  // other signedness would change them.
  Arguments args("c", Body::Json,
                 "{\"t\":\"x\",\"n\":null,\"f\":false,\"c\":18446744073709551615,\"s\":"
                 "-9223372036854775808,\"l\":[\"a\",\"\"]}");
  // The star unwraps the result of decoding; what remains is an optional that is empty for a null
  // or an absent key.
  EXPECT_EQ(*args.optional_text("t"), std::optional<std::string>("x"));
  EXPECT_EQ(*args.optional_text("n"), std::nullopt);
  EXPECT_EQ(*args.optional_text("absent"), std::nullopt);
  EXPECT_EQ(*args.optional_flag("f"), std::optional<bool>(false));
  EXPECT_EQ(*args.optional_flag("n"), std::nullopt);
  EXPECT_EQ(*args.optional_count("c"), std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(*args.signed_number("s"), std::numeric_limits<std::int64_t>::min());
  // An empty string inside a list is an element like any other and is not dropped.
  EXPECT_EQ(*args.text_list("l"), (std::vector<std::string>{"a", ""}));
  // signed_number() has no optional form here, so the null that counted as absent for the optional
  // kinds is an error for it.
  EXPECT_EQ(args.signed_number("n").error(),
            "invalid args `n` for command `c`: invalid type: null, expected i64");
}

// --- Defaults, clamps and the time default -------------------------------------

// One engine with 5,001 items of "local-user" and 2,600 cache entries, shared
// by the read-only limit cases.
class Limits : public Bridge {
 protected:
  // Sizes the data to pass the caps being tested: 5,001 items are one more than the 5,000 a list
  // may return, and 2,600 cache entries are more than the 2,500 that read allows. Fewer rows would
  // let a missing cap go unnoticed.
  void SetUp() override {
    std::vector<db::LocalLibraryItem> items;
    for (int i = 0; i < 5001; ++i) {
      // The text is 20 characters and a closing zero, so 32 bytes are enough.
      char saved[32];
      // Spreads the dates while keeping them valid: the day stays within 1 to 28, which each month
      // has. For i = 100 the month is 1 + 4, the day 1 + 16, the hour 4 and the minute 40, giving
      // 2025-05-17T04:40:00Z.
      std::snprintf(saved, sizeof saved, "2025-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28,
                    i % 24, i % 60);
      items.push_back(item("item-" + std::to_string(i), "local-user", saved));
    }
    upsert(*engine_, items);
    // The recursion starts at 0 and adds a row while i is below 2599, so the last value is 2599
    // and 2,600 rows result, from /api/v2/k0 to /api/v2/k2599.
    exec(*engine_,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2599) "
         "INSERT INTO local_api_cache (cache_key, body_json, updated_at_ms, user_id) "
         "SELECT '/api/v2/k' || i, '{}', i, 'local-user' FROM n;");
  }
};

TEST_F(Limits, DefaultsApplyOnlyWhenTheLimitIsMissingAndTheStoreCaps) {
  struct Case {
    const char* command;
    const char* args;
    std::size_t count;
  };
  // A missing or null limit takes the command's default: 100 for the list, 50 for the search, 1000
  // for the cache. A given limit is brought between 1 and the cap, so 0 answers one row and 10000
  // answers 5000. From offset 4990, 5001 - 4990 = 11 rows are left. The largest unsigned values
  // check that neither limit nor offset turns negative on the way to the store.
  const Case cases[] = {
      {"desktop_list_library_items", "{}", 100},
      {"desktop_list_library_items", "{\"limit\":null}", 100},
      {"desktop_list_library_items", "{\"limit\":0}", 1},
      {"desktop_list_library_items", "{\"limit\":2}", 2},
      {"desktop_list_library_items", "{\"limit\":10000}", 5000},
      {"desktop_list_library_items", "{\"limit\":18446744073709551615}", 5000},
      // Paged from an offset: the last page is what is left.
      {"desktop_list_library_items", "{\"offset\":4990,\"limit\":50}", 11},
      {"desktop_list_library_items", "{\"offset\":5001}", 0},
      {"desktop_list_library_items", "{\"offset\":18446744073709551615}", 0},
      {"desktop_search_library_items", "{\"query\":\"notes\"}", 50},
      {"desktop_search_library_items", "{\"query\":\"notes\",\"limit\":null}", 50},
      {"desktop_search_library_items", "{\"query\":\"notes\",\"limit\":1000}", 200},
      {"desktop_search_library_items", "{\"query\":\"notes\",\"limit\":0}", 1},
      // A blank query lists, with the list's cap.
      {"desktop_search_library_items", "{\"query\":\" \\t \",\"limit\":1000}", 1000},
      {"desktop_search_library_items", "{\"query\":\"\"}", 50},
      {"desktop_get_all_api_cache", "{}", 1000},
      {"desktop_get_all_api_cache", "{\"limit\":null}", 1000},
      {"desktop_get_all_api_cache", "{\"limit\":2000}", 2000},
      {"desktop_get_all_api_cache", "{\"limit\":9000}", 2500},
      {"desktop_get_all_api_cache", "{\"limit\":0}", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(array_size(value(c.command, c.args)), c.count) << c.command << " " << c.args;
  }
  // With its count: the list's length beyond the page, past the store's cap.
  const auto page = json::parse(value("desktop_list_library_items", R"({"offset":550,"limit":50,"withTotal":true})")).value();
  // With the total asked for, the answer is an object holding "items" and "total" instead of a
  // bare array.
  EXPECT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["total"], 5001);
  // Asking for the total must not shift the page: both forms start at the same item for the same
  // offset.
  EXPECT_EQ(json::parse(value("desktop_list_library_items", R"({"offset":550,"limit":50})")).value()[0]["id"],
            page["items"][0]["id"]);
}

TEST_F(Bridge, NowIsoDefaultsToTheClocksWholeSecondsAndIsOtherwiseStoredAsGiven) {
  struct Case {
    // What the clock reads during the call, in milliseconds since 1970.
    std::int64_t clock_ms;
    const char* now_iso;  // nullptr: key absent
    const char* stored;
  };
  // A default is cut down to whole seconds, so 999 ms past the start of the second still gives
  // 00:00:00, and a clock before 1970, here at -5000 ms, gives the epoch itself. A null counts as
  // absent, but an empty string is a value and is stored as it is.
  const Case cases[] = {
      {kNowMs + 999, nullptr, "2026-01-01T00:00:00Z"},
      {kNowMs, "null", "2026-01-01T00:00:00Z"},
      {-5'000, nullptr, "1970-01-01T00:00:00Z"},
      {kNowMs, "\"\"", ""},
      {kNowMs, "\"not a time\"", "not a time"},
  };
  for (const auto& c : cases) {
    clock_.set(c.clock_ms);
    std::string args = "{\"page\":{\"cursor\":\"c1\",\"events\":[]},\"hydratedItems\":[]";
    // The entry is pasted in as raw JSON, which is why the strings in the table carry their own
    // quotes and "null" becomes a real null.
    if (c.now_iso != nullptr) args += std::string(",\"nowIso\":") + c.now_iso;
    args += "}";
    EXPECT_EQ(value("desktop_apply_changes_and_hydrate", args),
              "{\"upserted_count\":0,\"deleted_count\":0,\"committed_cursor\":\"c1\","
              "\"requires_full_reconcile\":false,\"skipped_count\":0}");
    // The time cannot be seen in the reply, so it is read back from the row that committing the
    // cursor wrote.
    with_db(*engine_, [&](db::LocalDatabase& db) {
      auto row = db.connection().prepare(
          "SELECT updated_at FROM change_cursor_state WHERE user_id = 'local-user'");
      ASSERT_TRUE(row.has_value());
      // Stepping gives a result that holds a flag: the star reads the flag, which is true only if
      // a row was found.
      ASSERT_TRUE(*row->step());
      EXPECT_EQ(*row->column_text(0), c.stored) << (c.now_iso ? c.now_iso : "absent");
    });
  }
}

// An event or a hydrated item that cannot be read is left out and counted in
// the reply; the rest of the page and the other items are applied.
TEST_F(Bridge, ApplyChangesSkipsUnreadableEventsAndItems) {
  // Two rows to tell the deletions apart: "gone" is named by a complete event, "kept" by one that
  // lacks its timestamp.
  with_db(*engine_, [](db::LocalDatabase& db) {
    ASSERT_TRUE(db.upsert_library_items_batch({item("gone", "local-user", "2026-01-01T00:00:00Z"),
                                               item("kept", "local-user", "2026-01-01T00:00:00Z")})
                    .has_value());
  });
  // Event 1 has no timestamp and is skipped, so "kept" survives. Event 2 deletes "gone". Item "a"
  // has a null title and is skipped, while item "b" is stored. That makes one upsert, one deletion
  // and two skips.
  const std::string args = R"({"page":{"events":[)"
                           R"({"seq":1,"event_type":"item.deleted","item_id":"kept"},)"
                           R"({"seq":2,"event_type":"item.deleted","item_id":"gone","timestamp":"t"},)"
                           R"({"seq":3,"event_type":"item.updated","item_id":"a","timestamp":"t"},)"
                           R"({"seq":4,"event_type":"item.updated","item_id":"b","timestamp":"t"}],"cursor":"c4"},)"
                           R"("hydratedItems":[{"id":"a","title":null},{"id":"b","title":"B"}],"nowIso":"n"})";
  // The cursor c4 is committed in spite of the two skips, so unreadable entries do not hold the
  // feed back.
  EXPECT_EQ(value("desktop_apply_changes_and_hydrate", args),
            "{\"upserted_count\":1,\"deleted_count\":1,\"committed_cursor\":\"c4\","
            "\"requires_full_reconcile\":false,\"skipped_count\":2}");
  with_db(*engine_, [](db::LocalDatabase& db) {
    const auto ids = db.list_library_item_ids("local-user");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::string>{"b", "kept"}));
  });
  // A page whose cursor expired skips nothing: it reads no event and no item.
  EXPECT_EQ(value("desktop_apply_changes_and_hydrate",
                  R"({"page":{"events":[{"seq":5}],"cursor_expired":true},"hydratedItems":[{"id":"x","title":null}]})"),
            "{\"upserted_count\":0,\"deleted_count\":0,\"committed_cursor\":null,"
            "\"requires_full_reconcile\":true,\"skipped_count\":0}");
}

// A page of the feed as the page sends it (JSON.stringify writes a title or
// excerpt the service cut through an emoji as a lone surrogate), read by the
// shell's reader and then the command's: a lone surrogate reads as U+FFFD,
// and nesting counts from the value read whole, so only the one item nested
// too deep is skipped and counted. The shell's reader and the command's
// both refused the whole call before, so none of the page landed.
TEST_F(Bridge, ALoneSurrogateOrADeepValueFailsOnlyItsItemThroughBothReaders) {
  // Makes a value nested to the given depth: nested(2) is "[[]]".
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The depths stand on both sides of the limit: 128 levels in "marks" are accepted for item "c",
  // 129 in item "b" are not. The 300 levels sit under keys the command does not use, "junk" and
  // "ignored", and cost nothing.
  const std::string message =
      R"({"name":"desktop_apply_changes_and_hydrate","args":{"page":{"events":[)"
      R"({"seq":1,"event_type":"item.updated","item_id":"a","timestamp":"t","note":"\ud83d"},)"
      R"({"seq":2,"event_type":"item.updated","item_id":"b","timestamp":"t","junk":)" + nested(300) + R"(},)"
      R"({"seq":3,"event_type":"item.updated","item_id":"c","timestamp":"t"}],"cursor":"c3"},)"
      R"("hydratedItems":[{"id":"a","title":"Cut \ud83d","excerpt":"\ude00 tail"},)"
      R"({"id":"b","title":"B","marks":)" + nested(129) + R"(},)"
      R"({"id":"c","title":"C","marks":)" + nested(128) + R"(,"ignored":)" + nested(300) + R"(}],"nowIso":"n"}})";
  // First pass: the shell's reader splits the message into a name and the arguments' text. The
  // call below decodes that text a second time, so both readers have to cope with the surrogates
  // and the depth.
  const auto read = platform::read_command_message(message);
  ASSERT_TRUE(read) << read.error();
  // Two items stored and one skipped: "b" is the only entry counted, although the event for "b"
  // carries a deep value as well.
  EXPECT_EQ(value(read->name, std::string(read->args)),
            "{\"upserted_count\":2,\"deleted_count\":0,\"committed_cursor\":\"c3\","
            "\"requires_full_reconcile\":false,\"skipped_count\":1}");
  with_db(*engine_, [&](db::LocalDatabase& db) {
    EXPECT_EQ(*db.list_library_item_ids("local-user"), (std::vector<std::string>{"a", "c"}));
    const auto a = db.get_library_item("local-user", "a");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->title, "Cut \uFFFD");
    EXPECT_EQ((*a)->excerpt, "\uFFFD tail");
    const auto c = db.get_library_item("local-user", "c");
    ASSERT_TRUE(c && *c);
    // The deepest accepted value comes back from the store unchanged, not cut or flattened.
    EXPECT_EQ((*c)->marks_json, nested(128));
  });
}

// The write of an item the person opened, as the page sends it ("itemRead"),
// never puts back a version older than the one a sync stored meanwhile: the
// two versions are compared by their updated_at as times. A sync's write
// (no "itemRead") is the service's current version and always goes in.
TEST_F(Bridge, AnItemReadNeverReplacesANewerStoredVersion) {
  // One write over a stored version dated 2026-03-01T10:00:00Z, and whether it replaces it.
  struct Case {
    const char* name;
    const char* updated_at;  // of the item read's answer
    bool item_read;
    bool replaced;
  };
  // The second row is the reason for comparing times: 10:30 at +01:00 is 09:30 UTC, so it is older
  // than the stored 10:00, although its text sorts after it. An equal time replaces the row, and
  // so does a time that cannot be read.
  const Case cases[] = {
      {"an older answer", "2026-03-01T09:00:00Z", true, false},
      {"older as a time, later as a text", "2026-03-01T10:30:00+01:00", true, false},
      {"the same version", "2026-03-01T10:00:00.000Z", true, true},
      {"a newer answer", "2026-03-01T11:00:00Z", true, true},
      {"a time that does not read", "later", true, true},
      {"a sync's write", "2026-03-01T09:00:00Z", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round puts the synced version back first, so a row replaced in one round does not
    // influence the next.
    auto synced = item("a", "local-user", "2026-03-01T10:00:00Z");
    synced.content = "the synced text";
    synced.fingerprint = "fp-synced";
    with_db(*engine_, [&](db::LocalDatabase& db) { ASSERT_TRUE(db.upsert_library_items_batch({synced})); });
    // Differs from the stored item in its content, its version and its missing fingerprint; the
    // checks below use content and fingerprint to tell which of the two versions won.
    auto read = item("a", "local-user", "2026-02-01T00:00:00Z");
    read.updated_at = c.updated_at;
    read.content = "the text read";
    std::string args = R"({"page":{"events":[{"seq":1772358000000,"event_type":"item.updated","item_id":"a",)"
                       R"("timestamp":"2026-03-01T12:00:00.000Z"}],"cursor":null,"cursor_expired":false,)"
                       R"("oldest_retained_seq":null},"hydratedItems":[)" +
                       db::write_library_item(read) + R"(],"userId":"local-user")";
    // The flag is the only difference between an item read and a sync's write. The last two rows
    // of a kind show it: the same 09:00 version is held back with the flag and goes in without it.
    if (c.item_read) args += R"(,"itemRead":true)";
    args += "}";
    // A version held back lowers the upserted count to 0 but is not reported as skipped, because
    // nothing about it was unreadable.
    EXPECT_EQ(value("desktop_apply_changes_and_hydrate", args),
              std::string(R"({"upserted_count":)") + (c.replaced ? "1" : "0") +
                  R"(,"deleted_count":0,"committed_cursor":null,"requires_full_reconcile":false,"skipped_count":0})");
    with_db(*engine_, [&](db::LocalDatabase& db) {
      const auto stored = db.get_library_item("local-user", "a");
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->content, c.replaced ? "the text read" : "the synced text");
      // An item read brings no fingerprint: one it replaces is unknown.
      EXPECT_EQ((*stored)->fingerprint, c.replaced ? std::nullopt : std::optional<std::string>("fp-synced"));
    });
  }
}

// A field of the page that no step uses never refuses it, in any form the
// service may give it, given twice included.
TEST_F(Bridge, AFieldNoStepUsesNeverRefusesThePage) {
  // The last entry carries more than a value: pasted in after the colon it closes the first number
  // and adds the same key a second time. The third is too large for any 64-bit integer.
  const char* values[] = {"-1", "1.5", "100000000000000000000", "\"7\"", "7,\"oldest_retained_seq\":-1"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(value("desktop_apply_changes_and_hydrate",
                    std::string(R"({"page":{"events":[],"cursor":"c1","oldest_retained_seq":)") + v +
                        R"(},"hydratedItems":[]})"),
              R"({"upserted_count":0,"deleted_count":0,"committed_cursor":"c1","requires_full_reconcile":false,)"
              R"("skipped_count":0})");
  }
}

// With "withMore" the search says whether more items match than it
// answers, so the page never counts a full answer as every match.
TEST_F(Bridge, ASearchSaysWhetherMoreItemsMatch) {
  // All three items hold the same word, so the number of matches is known to be 3 whatever the
  // limit.
  std::vector<db::LocalLibraryItem> items;
  for (const char* id : {"a", "b", "c"}) {
    items.push_back(item(id, "local-user", "2026-01-01T00:00:00Z"));
    items.back().content = "quokka";
  }
  with_db(*engine_, [&](db::LocalDatabase& db) { ASSERT_TRUE(db.upsert_library_items_batch(items)); });
  struct Case {
    const char* args;
    std::size_t items;
    bool more;
  };
  // A limit of 2 leaves one match out, so more is true. A limit of 3 fills the page exactly, and
  // more must still be false, which a check on a full page alone would get wrong. The blank query
  // lists the items and reports in the same way.
  const Case cases[] = {
      {R"({"query":"\"quokka\"*","limit":2,"withMore":true})", 2, true},
      {R"({"query":"\"quokka\"*","limit":3,"withMore":true})", 3, false},
      {R"({"query":"\"wombat\"","withMore":true})", 0, false},
      {R"({"query":"  ","limit":2,"withMore":true})", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = json::parse(value("desktop_search_library_items", c.args));
    // Stops this test if the answer is no JSON, since the next lines read fields from it.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["items"].size(), c.items);
    EXPECT_EQ((*answer)["has_more"], c.more);
  }
  // Without it, the answer is the list as before.
  EXPECT_TRUE(json::parse(value("desktop_search_library_items", R"({"query":"quokka","limit":2})"))->is_array());
}

// --- Library wiring -------------------------------------------------------------

TEST_F(Bridge, LibraryCommandsServeTheEffectiveUsersRows) {
  // Writes the session straight into the settings, which makes "u1" the user for calls that name
  // none.
  exec(*engine_,
       "INSERT INTO desktop_settings (key, value_json) VALUES "
       "('auth_session', '{\"token\":\"t\",\"user_id\":\"u1\"}')");
  // Item "a" is saved a day before "b", so lists give b and then a, while the listings of ids and
  // fingerprints below give a and then b.
  auto a = item("a", "u1", "2026-01-02T00:00:00Z");
  a.custody_state = "kept";
  a.fingerprint = "fa";
  auto b = item("b", "u1", "2026-01-03T00:00:00Z");
  auto c = item("c", "u2", "2026-01-04T00:00:00Z");
  // An empty space id is a value and differs from none: a filter on "" finds this item but not "a"
  // or "b", whose space was never set.
  c.space_id = "";
  // The three items go in with one call although "c" belongs to another user; each is stored under
  // the user it names, as the cases for "u2" show.
  const std::string applied = value(
      "desktop_apply_changes_and_hydrate",
      "{\"page\":{\"events\":[]},\"hydratedItems\":[" + db::write_library_item(a) + "," +
          db::write_library_item(b) + "," + db::write_library_item(c) + "]}");
  EXPECT_EQ(applied,
            "{\"upserted_count\":3,\"deleted_count\":0,\"committed_cursor\":null,"
            "\"requires_full_reconcile\":false,\"skipped_count\":0}");

  // The texts are std::string and not pointers because most expectations are built at run time by
  // the store's own writer.
  struct Case {
    const char* command;
    std::string args;
    std::string expected;
  };
  // The rows depend on their order: the two puts must run before the cache is read, and the read
  // before the deletions. The prefix "/api/v2/saved/items?" removes the key written with "Saved",
  // so letter case is ignored, and the empty prefix then removes the one entry left.
  const Case cases[] = {
      // No user given: the signed-in user; "local-user" with blanks counts as none.
      {"desktop_list_library_items", "{}", db::write_library_items({b, a})},
      {"desktop_list_library_items", "{\"userId\":\" local-user \"}",
       db::write_library_items({b, a})},
      {"desktop_list_library_items", "{\"userId\":\"u2\",\"spaceId\":\"\"}",
       db::write_library_items({c})},
      {"desktop_list_library_items", "{\"spaceId\":\"\"}", "[]"},
      {"desktop_get_library_item", "{\"itemId\":\"a\"}", db::write_library_item(a)},
      {"desktop_get_library_item", "{\"itemId\":\"c\"}", "null"},  // another user's
      {"desktop_search_library_items", "{\"query\":\"notes\",\"userId\":\"u2\"}",
       db::write_library_items({c})},
      {"desktop_list_local_item_ids", "{}", "[\"a\",\"b\"]"},
      {"desktop_list_kept_item_ids", "{\"userId\":null}", "[\"a\"]"},
      {"desktop_get_mirror_fingerprints", "{}",
       "[{\"id\":\"a\",\"fingerprint\":\"fa\"},{\"id\":\"b\",\"fingerprint\":null}]"},
      {"desktop_put_api_cache",
       "{\"cacheKey\":\"/api/v2/Saved/items?x\",\"bodyJson\":\"not json\",\"updatedAtMs\":-3}",
       "null"},
      {"desktop_put_api_cache", "{\"cacheKey\":\"\",\"bodyJson\":\"{}\",\"updatedAtMs\":5}", "null"},
      {"desktop_get_all_api_cache", "{}",
       "[{\"cache_key\":\"\",\"body_json\":\"{}\",\"updated_at_ms\":5},"
       "{\"cache_key\":\"/api/v2/Saved/items?x\",\"body_json\":\"not json\","
       "\"updated_at_ms\":-3}]"},
      {"desktop_delete_api_cache_prefix", "{\"prefix\":\"/api/v2/saved/items?\"}", "1"},
      {"desktop_delete_api_cache_prefix", "{\"prefix\":\"\"}", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.command, c.args), c.expected) << c.command << " " << c.args;
  }
  // A query the full-text engine cannot parse answers the store's text.
  EXPECT_FALSE(error("desktop_search_library_items", "{\"query\":\"\\\"\"}").empty());
}

// --- Status and installation -----------------------------------------------------

TEST_F(Bridge, StatusIsByteExactForTheEffectiveUser) {
  // Gives both users their own rows in every counted table. "u1" has two pending changes and one
  // already sent, "u2" has one pending, so the expected counts of 2 and 1 show that both the user
  // and the status are filtered.
  exec(*engine_,
       "INSERT INTO desktop_settings (key, value_json) VALUES "
       "('auth_session', '{\"token\":\"t\",\"user_id\":\"u1\"}'),"
       "('vault_config', '{\"enabled\":true,\"vault_root_path\":\"/home/p/Notes\"}'),"
       "('model_packs', '[{\"id\":\"deep_sensemaker\",\"name\":\"Deep\",\"description\":\"d\","
       "\"download_size_mb\":10,\"min_memory_gib\":16,\"included_workloads\":[\"w\"],"
       "\"enabled\":true,\"installed\":false}]'),"
       "('intake_last_pass', '{\"last_checked_at\":\"2026-01-01T00:00:00Z\",\"saved\":3,"
       "\"skipped\":1,\"failed\":0,\"blocked\":2}');"
       "INSERT INTO change_cursor_state (user_id, cursor, last_seq, updated_at) VALUES "
       "('u1', 'c-17', 17, 'x'), ('u2', 'SEQ:5', 5, 'x');"
       "INSERT INTO offline_mutation_outbox (user_id, mutation_type, item_id, payload_json, "
       "status, created_at) VALUES ('u1','m','a','{}','pending','x'),"
       "('u1','m','b','{}','pending','x'),('u1','m','c','{}','sent','x'),"
       "('u2','m','d','{}','pending','x');");
  // Two items for "u1" and one for "u2", matching the local_item_count in the two answers.
  upsert(*engine_, {item("a", "u1", "2026-01-02T00:00:00Z"), item("b", "u1", "2026-01-02T00:00:00Z"),
                    item("c", "u2", "2026-01-02T00:00:00Z")});

  // The part of the answer that does not depend on the user. It is compared as text, so the order
  // of the keys counts as well. "watched_intake_path" is null because the stored configuration
  // does not have it.
  const std::string head =
      "{\"version\":\"1.0.0\",\"build_number\":136,\"product_name\":\"Corvenly\","
      "\"environment\":\"production\",\"hardware\":{\"os_family\":\"macos\",\"arch\":\"x86_64\","
      "\"unified_memory_gib\":16,\"supports_apple_vision\":true,"
      "\"supports_apple_foundation_models\":false,\"recommended_pack_id\":\"core_custodial\"},"
      "\"vault\":{\"enabled\":true,\"vault_root_path\":\"/home/p/Notes\","
      "\"watched_intake_path\":null},\"model_packs\":[{\"id\":\"deep_sensemaker\",\"name\":"
      "\"Deep\",\"description\":\"d\",\"download_size_mb\":10,\"min_memory_gib\":16,"
      "\"included_workloads\":[\"w\"],\"enabled\":true,\"installed\":false}],";
  const std::string intake =
      "\"intake\":{\"last_checked_at\":\"2026-01-01T00:00:00Z\",\"saved\":3,\"skipped\":1,"
      "\"failed\":0,\"blocked\":2}}";
  const std::string u1 = head +
                         "\"sync_cursor\":\"c-17\",\"pending_outbox_count\":2,"
                         "\"local_item_count\":2," +
                         intake;
  // The stored cursor of "u2" is SEQ:5, yet the answer says null: a cursor of that form is not
  // reported as a sync cursor, unlike c-17.
  const std::string u2 = head +
                         "\"sync_cursor\":null,\"pending_outbox_count\":1,"
                         "\"local_item_count\":1," +
                         intake;
  struct Case {
    const char* args;
    // A reference to u1 or u2 above, which live until the end of the test, so the long texts are
    // not copied.
    const std::string& expected;
  };
  // A missing, null, empty or "local-user" id falls back to the signed-in user. " u2 " with blanks
  // around it is trimmed and then names another user.
  const Case cases[] = {
      {"{}", u1},
      {"{\"userId\":null}", u1},
      {"{\"userId\":\" local-user \"}", u1},
      {"{\"userId\":\"\"}", u1},
      {"{\"userId\":\" u2 \"}", u2},
  };
  for (const auto& c : cases) EXPECT_EQ(value("desktop_get_status", c.args), c.expected) << c.args;
}

TEST_F(Bridge, InstallationHashIsTheSha256OfTheStoredIdText) {
  struct Case {
    const char* stored;  // nullptr: no setting
    std::string id_text;
  };
  // The counting source draws 00 01 02 ... for the first id.
  std::string drawn;
  // Builds the expected id as 64 hex digits, from 00 for the first byte to 1f for the
  // thirty-second.
  for (int i = 0; i < 32; ++i) {
    // Two digits and the closing zero that snprintf writes.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    drawn += hex;
  }
  // The hash covers the id's text as stored, blanks included, and not the JSON quotes around it.
  // In the second row there is no id, so the command has to make one.
  const Case cases[] = {
      {"\"  my-id \"", "  my-id "},  // kept untrimmed
      {nullptr, drawn},
  };
  for (const auto& c : cases) {
    // Removes the id left by the round before; without this the insert could meet an existing key,
    // and the second row would find an id instead of drawing one.
    exec(*engine_, "DELETE FROM desktop_settings WHERE key = 'installation_id'");
    if (c.stored != nullptr) {
      exec(*engine_, std::string("INSERT INTO desktop_settings (key, value_json) VALUES "
                                 "('installation_id', '") + c.stored + "')");
    }
    // The reply is JSON text, so the hash is expected inside quotes.
    const std::string expected = "\"" + crypto::sha256_hex(c.id_text) + "\"";
    EXPECT_EQ(value("desktop_installation_hash", "{}"), expected);
    // Had the first call not stored the id it drew, this one would draw further bytes from the
    // counting source and answer another hash.
    EXPECT_EQ(value("desktop_installation_hash", "[]"), expected) << "stable";
  }
}

TEST_F(Bridge, ModelPackStateFeedsRouting) {
  // Changes the state of one pack and gets the list of packs back. Both flags are set because the
  // routing below is expected to treat the pack as active.
  const auto packs = value("desktop_set_model_pack_state",
                           "{\"packId\":\"deep_sensemaker\",\"enabled\":true,\"installed\":true}");
  EXPECT_NE(packs.find("\"id\":\"deep_sensemaker\""), std::string::npos) << packs;
  const auto request = "{\"item_id\":\"a\",\"workload\":\"no-such-workload\",\"offline_mode\":false,"
                       "\"complex_layout_detected\":false}";
  const auto routed = value("desktop_route_local_task", std::string("{\"request\":") + request + "}");
  // The expected answer comes from calling route_task() directly with the engine's hardware and
  // the pack active. The test thus checks that the command passes the request and the stored state
  // on, not which route is chosen.
  models::LocalTaskRequest expected_request{"a", "no-such-workload", false, std::nullopt, false};
  EXPECT_EQ(routed, json::dump(models::to_json(models::route_task(
                        expected_request, engine_->hardware, /*sensemaker_active=*/true))));
  EXPECT_EQ(error("desktop_route_local_task", "{\"request\":{}}"),
            "invalid args `request` for command `desktop_route_local_task`: missing field "
            "`item_id`");
}

// --- Failures of the task itself ---------------------------------------------------

TEST_F(Bridge, ABodyThatThrowsStillAnswersOnceWithTheTaskFailureText) {
  // What the clock throws and the task text that must come of it.
  struct Case {
    const char* message;  // "" throws a non-exception value
    const char* pattern;
  };
  // The message is quoted as JSON inside the text, so the quotes in it arrive with a backslash
  // before them. A thrown value that is no exception has no message, and the text ends after
  // "panicked".
  const Case cases[] = {
      {"clock \"stopped\"", R"(^task \d+ panicked with message "clock \\"stopped\\""$)"},
      {"", R"(^task \d+ panicked$)"},
  };
  for (const auto& c : cases) {
    // Makes the clock throw, which puts the failure inside the running command and not in the
    // decoding of its arguments.
    clock_.throw_on_read(c.message);
    // Without "nowIso" the command reads the clock.
    const auto text = error("desktop_apply_changes_and_hydrate",
                            "{\"page\":{\"cursor\":\"c\"},\"hydratedItems\":[]}");
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
  }
  // The failure was outside every lock: the store carries on.
  EXPECT_EQ(value("desktop_list_local_item_ids", "{}"), "[]");
}

TEST(Runtime, BlockingWorkAnswersFromItsPoolWithoutHoldingAWorker) {
  ReplyLog replies;  // outlives the runtime's threads
  // A single worker is what makes this a test: if blocking work held it, the second task below
  // could never run.
  CommandRuntime runtime({.workers = 1, .blocking_threads = 2});
  std::size_t index = 0;
  ReplyOnce reply(replies.callback(index), "unanswered");
  // Joins the two tasks: the blocking work waits on it, and only the second worker task opens it.
  std::latch released(1);
  std::thread::id blocking_thread;
  // The reply can only be moved, so the lambda owns it and must be mutable to pass it on to
  // run_blocking().
  runtime.post_worker([&runtime, &released, &blocking_thread, reply = std::move(reply)]() mutable {
    // Hands the work and the reply to the blocking pool. The worker's task ends right after this,
    // before the work has finished.
    runtime.run_blocking(std::move(reply), [&]() -> Result<std::string> {
      blocking_thread = std::this_thread::get_id();
      released.wait();
      return std::string("\"done\"");
    });
  });
  // The only worker must be free again while the blocking work waits.
  runtime.post_worker([&released] { released.count_down(); });
  const auto answer = replies.wait(index);
  ASSERT_TRUE(answer.has_value()) << "the worker was held by the blocking work";
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, "\"done\"");
  // The thread id was written before the reply was sent and is read after the reply was received,
  // so the two accesses do not race.
  EXPECT_NE(blocking_thread, std::this_thread::get_id());
}

TEST(Runtime, AsManyTasksRunAtOnceAsThereAreWorkers) {
  // Every task but the last waits for the last one; a task queued behind a
  // waiting one (on the preferred lane, say) would never let them finish.
  for (std::size_t workers : {2u, 3u, 8u}) {
    CommandRuntime runtime({.workers = workers, .blocking_threads = 1});
    std::atomic<std::size_t> finished{0};
    std::latch go(1);
    // Posts one task fewer than there are workers, each of which occupies its worker. With 8
    // workers, 7 wait and the eighth task below must find the last one free to release them.
    for (std::size_t i = 0; i + 1 < workers; ++i) {
      runtime.post_worker([&] {
        go.wait();
        ++finished;
      });
    }
    runtime.post_worker([&] {
      go.count_down();
      ++finished;
    });
    // A generous bound that turns a stuck pool into a failed check instead of a test that never
    // ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < workers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(finished.load(), workers) << workers << " workers";
    if (finished.load() < workers) go.count_down();  // let the pool join
  }
}

TEST(Runtime, FailedOrDroppedBlockingWorkAnswersItsTaskText) {
  struct Case {
    std::function<Result<std::string>()> work;
    const char* pattern;
  };
  // Covers an exception with a message, a thrown string, a thrown number and an error that is
  // returned. The first two messages are escaped as JSON, so a line break arrives as a backslash
  // and an n. A returned error is the work's own answer and passes through without the task text.
  const Case cases[] = {
      {[]() -> Result<std::string> { throw std::runtime_error("a\"b"); },
       R"(^task \d+ panicked with message "a\\"b"$)"},
      {[]() -> Result<std::string> { throw std::string("line\nbreak"); },
       R"(^task \d+ panicked with message "line\\nbreak"$)"},
      {[]() -> Result<std::string> { throw 7; }, R"(^task \d+ panicked$)"},
      {[]() -> Result<std::string> { return fail("its own error"); }, "^its own error$"},
  };
  // Declared before the runtime so that it is destroyed after it, as the pool's threads write into
  // it.
  ReplyLog replies;
  CommandRuntime runtime({.workers = 1, .blocking_threads = 1});
  for (const auto& c : cases) {
    std::size_t index = 0;
    // Called from the test thread: run_blocking() does not need to be started from a worker.
    runtime.run_blocking(ReplyOnce(replies.callback(index), "unanswered"), c.work);
    const auto answer = replies.wait(index);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(std::regex_match(answer->text, std::regex(c.pattern))) << answer->text;
  }
  // Work handed over after shutdown is dropped, and says so.
  runtime.shutdown();
  std::size_t index = 0;
  // Would answer "null" if it ran, so the cancelled text below also proves that the work was never
  // started.
  runtime.run_blocking(ReplyOnce(replies.callback(index), "unanswered"),
                       []() -> Result<std::string> { return std::string("null"); });
  // A wait of zero means the reply has to be there already: work that is dropped answers before
  // run_blocking() returns.
  const auto dropped = replies.wait(index, std::chrono::milliseconds(0));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(std::regex_match(dropped->text, std::regex(R"(^task \d+ was cancelled$)")))
      << dropped->text;
  // Checks by hand what the Bridge fixture checks on teardown, since this test does not use it.
  for (auto count : replies.counts()) EXPECT_EQ(count, 1u);
}

TEST(Runtime, QuietWorkWaitsForTheWorkersToPauseAndRunsOnce) {
  using namespace std::chrono_literals;
  CommandRuntime runtime({.workers = 2, .blocking_threads = 1});
  std::atomic<int> runs{0};
  // Raw ticks of the steady clock, because both times are written on pool threads and read here,
  // and an atomic takes the plain number.
  std::atomic<std::chrono::steady_clock::rep> ran_at{0};
  std::atomic<std::chrono::steady_clock::rep> task_end{0};
  std::latch release(1);
  // A task that runs past the pause holds the quiet work back until it
  // ends, and the pause counts from its end.
  runtime.post_worker([&] {
    release.wait();
    task_end = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  // Asks for a pause of 50 ms while one of the two workers is still busy. The other worker being
  // idle must not count as quiet.
  runtime.once_quiet(50ms, [&] {
    ran_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ++runs;
  });
  // Three times the pause asked for, so work that ignored the running task would have run by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs.load(), 0) << "ran while a task was running";
  release.count_down();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runs.load(), 1);
  // task_end is taken just before the task returns, so the real pause starts no earlier and the
  // difference is at least 50 ms. The comparison takes the clock's ticks as nanoseconds, which is
  // how libstdc++ counts them.
  EXPECT_GE(ran_at.load() - task_end.load(), std::chrono::nanoseconds(50ms).count());
  // Once: later pauses do not run it again.
  runtime.post_worker([] {});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs.load(), 1);

  // Not yet run at shutdown: dropped, never run.
  CommandRuntime other({.workers = 1, .blocking_threads = 1});
  // Ten seconds are far more than the test needs to reach the shutdown, so the work is certainly
  // still waiting then. It shares the counter, which must stay at 1.
  other.once_quiet(10s, [&] { ++runs; });
  other.shutdown();
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(Bridge, ACallStartedAfterShutdownAnswersCancelled) {
  // Only the runtime is stopped; the dispatcher still exists and knows its names. The call is
  // therefore accepted and not declined, and its reply is the cancelled text.
  dispatcher().runtime().shutdown();
  const auto reply = call("desktop_get_status", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(std::regex_match(reply.text, std::regex(R"(^task \d+ was cancelled$)"))) << reply.text;
}

TEST(ReplyOnceChannel, SendsOnceAndAnswersTheFallbackWhenDroppedUnsent) {
  // Collects the replies of both blocks, which are checked together after the objects are gone.
  std::vector<CommandReply> got;
  {
    ReplyOnce reply([&got](CommandReply r) { got.push_back(std::move(r)); }, "fallback");
    reply.send(CommandReply::value("1"));
    // Ignored: the first send used up the reply, so "2" must not appear in the list.
    reply.send(CommandReply::value("2"));
    // Moving a reply that was already sent must not bring the fallback back, neither from the new
    // object nor from the old one.
    ReplyOnce moved = std::move(reply);  // nothing left to send
  }
  {
    ReplyOnce reply([&got](CommandReply r) { got.push_back(std::move(r)); }, "fallback");
    // Ownership passes to the new object. At the end of the block two objects are destroyed, but
    // only the owner answers, so the fallback appears once.
    ReplyOnce moved = std::move(reply);
  }
  // One reply from each block: the "1" that was sent and the fallback of the one never sent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "1");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].text, "fallback");
  // An error is plain text and becomes a quoted JSON string, while a value is JSON already and is
  // passed on as it is.
  EXPECT_EQ(CommandReply::error("a \"b\"").to_json(), "\"a \\\"b\\\"\"");
  EXPECT_EQ(CommandReply::value("[1]").to_json(), "[1]");
}

// --- Concurrency ----------------------------------------------------------------

TEST_F(Bridge, TwoPutsToOneKeyStartedTogetherBothSucceedAndOneBodyStays) {
  dispatcher();  // made before the threads share it
  // A race may not show in a single try, so it is repeated. The key stays in the store, which
  // means that from the second round on both puts replace an existing entry.
  for (int round = 0; round < 20; ++round) {
    // Lets both threads go at the same moment, so that neither put is finished before the other
    // starts.
    std::barrier together(2);
    // Each thread writes its own variable, and both are read only after the joins, so they need no
    // lock.
    std::size_t first = 0, second = 0;
    auto put = [&](std::size_t& index, const char* body) {
      together.arrive_and_wait();
      start("desktop_put_api_cache",
            std::string("{\"cacheKey\":\"k\",\"bodyJson\":\"") + body + "\",\"updatedAtMs\":1}",
            index);
    };
    // std::thread copies its arguments; std::ref makes the thread write the index into the
    // variable of this round.
    std::thread a(put, std::ref(first), "A");
    std::thread b(put, std::ref(second), "B");
    a.join();
    b.join();
    for (auto index : {first, second}) {
      const auto reply = replies_.wait(index);
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->ok && reply->text == "null") << reply->text;
    }
    const auto cache = value("desktop_get_all_api_cache", "{}");
    // Either body may win, but there must be a single row: two rows or a mixture would mean that
    // the puts did not exclude each other.
    EXPECT_TRUE(cache == "[{\"cache_key\":\"k\",\"body_json\":\"A\",\"updated_at_ms\":1}]" ||
                cache == "[{\"cache_key\":\"k\",\"body_json\":\"B\",\"updated_at_ms\":1}]")
        << cache;
  }
}

TEST_F(Bridge, ABurstOfMixedCommandsFromSeveralThreadsFinishesConsistently) {
  upsert(*engine_, {item("x", "local-user", "2026-01-01T00:00:00Z")});
  // Fixes the hash to compare with and, as the first call, also builds the dispatcher before the
  // threads share it.
  const std::string hash = value("desktop_installation_hash", "{}");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;  // 1,000 calls
  struct Started {
    int kind;
    std::size_t index;
  };
  // One list for each thread, all created up front. A thread appends only to its own, and the
  // outer vector does not change size while they run.
  std::vector<std::vector<Started>> started(kThreads);
  std::vector<std::thread> threads;
  std::barrier together(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop variable moves on while the thread runs.
    threads.emplace_back([&, t] {
      together.arrive_and_wait();
      for (int j = 0; j < kPerThread; ++j) {
        // Goes through the seven kinds in turn. 125 is 17 * 7 + 6, so in each thread kinds 0 to 5
        // come up 18 times and kind 6 comes up 17 times, which makes 8 * 18 = 144 puts in all.
        const int kind = j % 7;
        std::size_t index = 0;
        bool ok = true;
        switch (kind) {
          case 0:
            // The key joins the thread and the step, such as "t3/14", so no put overwrites another
            // and the rows at the end can be counted.
            ok = start("desktop_put_api_cache",
                       "{\"cacheKey\":\"t" + std::to_string(t) + "/" + std::to_string(j) +
                           "\",\"bodyJson\":\"b\",\"updatedAtMs\":" + std::to_string(j) + "}",
                       index);
            break;
          case 1: ok = start("desktop_get_library_item", "{\"itemId\":\"x\"}", index); break;
          case 2: ok = start("desktop_search_library_items", "{\"query\":\"notes\"}", index); break;
          case 3: ok = start("desktop_installation_hash", "{}", index); break;
          case 4: ok = start("desktop_get_status", "{}", index); break;
          case 5: ok = start("desktop_vault_tracked_item_ids", "{}", index); break;
          // Success means being declined here, hence the negation. start() answers a declined name
          // itself, so this call has a reply to check like the others.
          case 6: ok = !start("desktop_get_statuz", "{}", index); break;  // declined
        }
        EXPECT_TRUE(ok);
        // Keeps the kind beside the index, because the replies arrive in no fixed order and each
        // kind is checked differently below.
        started[t].push_back({kind, index});
      }
    });
  }
  // The lists may be read only once all threads have ended. The calls themselves may still be
  // running, which is why each reply is waited for.
  for (auto& thread : threads) thread.join();

  std::size_t puts = 0;
  for (const auto& per_thread : started) {
    for (const auto& s : per_thread) {
      const auto reply = replies_.wait(s.index, std::chrono::seconds(60));
      ASSERT_TRUE(reply.has_value()) << "a call of kind " << s.kind << " never answered";
      switch (s.kind) {
        case 0:
          EXPECT_EQ(reply->text, "null");
          ++puts;
          break;
        case 1: EXPECT_NE(reply->text.find("\"id\":\"x\""), std::string::npos); break;
        // The single stored item has the title "Notes on x" and is the only match; the puts
        // running beside the search must not change that.
        case 2: EXPECT_EQ(array_size(reply->text), 1u); break;
        case 3: EXPECT_EQ(reply->text, hash); break;
        case 4: EXPECT_NE(reply->text.find("\"local_item_count\":1"), std::string::npos); break;
        case 5: EXPECT_EQ(reply->text, "[]"); break;
        case 6: EXPECT_EQ(reply->text, "Command desktop_get_statuz not found"); break;
      }
    }
  }
  // The limit lies above the default of 1000, so the count would stay exact if the number of puts
  // were raised past that default. Equality shows that no put that answered success was lost.
  EXPECT_EQ(array_size(value("desktop_get_all_api_cache", "{\"limit\":2500}")), puts);
}

}  // namespace
}  // namespace corvenly::shell_commands
