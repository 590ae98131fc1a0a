#include "sync/changes_feed.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "db/local_database.hpp"
#include "support/fault_points.hpp"
#include "support/private_mounts.hpp"
#include "support/prose.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::sync {
namespace {

using db::LocalDatabase;
using db::LocalLibraryItem;

Result<ChangesFeedPage> read_page_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  return read_changes_feed_page(*value);
}

// --- Reading the page ------------------------------------------------------

TEST(ChangesFeedReader, AcceptsAndRefusesAsTheRecordRulesSay) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: the page reads
  };
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"cursor":null,"oldest_retained_seq":null,"unknown":[1,2]})", nullptr},
      {R"({"events":[{"seq":18446744073709551615,"event_type":"x","item_id":"a","timestamp":"t","extra":1}]})",
       nullptr},
      {R"([[[3,"item.deleted","a","t"]],"c",false,7])", nullptr},
      {R"({"events":null})", "invalid type: null, expected a sequence"},
      {R"({"events":{}})", "invalid type: map, expected a sequence"},
      {R"({"cursor_expired":null})", "invalid type: null, expected a boolean"},
      {R"({"cursor":5})", "invalid type: integer `5`, expected a string"},
      // No step uses it: a value that does not read is none.
      {R"({"oldest_retained_seq":-1})", nullptr},
      {R"("page")", "invalid type: string \"page\", expected struct ChangesFeedPage"},
      {R"({"cursor":"a","cursor":"b"})", "duplicate field `cursor`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto page = read_page_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(page.has_value()) << page.error();
      EXPECT_EQ(page->skipped_events, 0u);
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), c.error);
    }
  }
}

// One event that cannot be read is left out and counted; the events around
// it are read as they stand.
TEST(ChangesFeedReader, AnUnreadableEventIsSkippedAndCounted) {
  const ChangeEventWire before{1, "item.updated", "a", "t"};
  const ChangeEventWire after{3, "item.deleted", "b", "t"};
  const char* unreadable[] = {
      R"({"seq":2,"event_type":"x","item_id":"c"})",  // no timestamp
      R"({"seq":-1,"event_type":"x","item_id":"c","timestamp":"t"})",
      R"({"seq":1.5,"event_type":"x","item_id":"c","timestamp":"t"})",
      R"({"seq":2,"event_type":null,"item_id":"c","timestamp":"t"})",
      R"({"seq":2,"event_type":"item.deleted","timestamp":"t"})",
      R"(5)",
      R"([2,"x","c"])",
  };
  for (const char* event : unreadable) {
    SCOPED_TRACE(event);
    const std::string text = std::string(R"({"events":[{"seq":1,"event_type":"item.updated","item_id":"a","timestamp":"t"},)") +
                             event + R"(,{"seq":3,"event_type":"item.deleted","item_id":"b","timestamp":"t"}],"cursor":"c3"})";
    const auto page = read_page_text(text);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->events, (std::vector<ChangeEventWire>{before, after}));
    EXPECT_EQ(page->skipped_events, 1u);
    EXPECT_EQ(page->cursor, "c3");
  }
  // A key given twice is a fault of the text, not of one event: the page fails.
  EXPECT_EQ(read_page_text(R"({"events":[{"seq":1,"seq":2,"event_type":"x","item_id":"a","timestamp":"t"}]})").error(),
            "duplicate field `seq`");
}

TEST(ChangesFeedReader, ArrayFormReadsLikeTheObject) {
  const auto from_array = read_page_text(R"([[[3,"item.deleted","a","t"]],"c",true,7])");
  const auto from_object = read_page_text(
      R"({"events":[{"seq":3,"event_type":"item.deleted","item_id":"a","timestamp":"t"}],)"
      R"("cursor":"c","cursor_expired":true,"oldest_retained_seq":7})");
  ASSERT_TRUE(from_array.has_value());
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(from_object->events.at(0).seq, 3u);
  EXPECT_EQ(from_object->oldest_retained_seq, 7u);
}

// --- The plan --------------------------------------------------------------

ChangeEventWire event(std::uint64_t seq, std::string type, std::string item) {
  return ChangeEventWire{seq, std::move(type), std::move(item), "2026-01-01T00:00:00Z"};
}

TEST(PlanChangesPage, FoldsEventsPerItem) {
  struct Case {
    const char* name;
    ChangesFeedPage page;
    SyncPlan plan;
  };
  const Case cases[] = {
      {"latest event wins, first-seen order",
       {{event(1, "item.updated", "A"), event(2, "item.deleted", "B"), event(3, "item.deleted", "A")},
        "c1"},
       {{"A", "B"}, 3, "c1", false}},
      {"deleted then updated keeps the item, as a fresh row",
       {{event(1, "item.deleted", "A"), event(2, "item.updated", "A"), event(3, "item.updated", "B")}},
       {{}, 3, std::nullopt, false, 0, {"A"}}},
      {"last seq in page order, not the largest",
       {{event(7, "item.deleted", "A"), event(5, "item.created", "B")}},
       {{"A"}, 5, std::nullopt, false}},
      {"only the exact type deletes",
       {{event(1, "Item.Deleted", "A"), event(2, "item.deleted ", "B"), event(3, "removed", "C")}},
       {{}, 3, std::nullopt, false}},
      {"an id deleted twice is listed once",
       {{event(1, "item.deleted", "B"), event(2, "item.deleted", "B")}},
       {{"B"}, 2, std::nullopt, false}},
      {"no events, empty cursor kept", {{}, ""}, {{}, std::nullopt, "", false}},
      {"expired cursor ignores events and cursor",
       {{event(1, "item.deleted", "A")}, "c9", true, 4},
       {{}, std::nullopt, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_changes_page(c.page), c.plan);
  }
}

// --- Applying --------------------------------------------------------------

constexpr const char* kNow = "2026-03-04T05:06:07Z";

LocalLibraryItem item(std::string id, std::string user = "local-user") {
  LocalLibraryItem out;
  out.id = std::move(id);
  out.user_id = std::move(user);
  out.title = "Title of " + out.id;
  out.saved_at = "2026-01-01T00:00:00Z";
  out.updated_at = "2026-01-01T00:00:00Z";
  return out;
}

using CursorRow = std::tuple<std::optional<std::string>, std::optional<std::int64_t>, std::string>;

std::optional<CursorRow> cursor_row(LocalDatabase& store, std::string_view user) {
  auto stmt = store.connection().prepare(
      "SELECT cursor, last_seq, updated_at FROM change_cursor_state WHERE user_id = ?1");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, user).has_value());
  if (!*stmt->step()) return std::nullopt;
  return CursorRow{*stmt->column_optional_text(0), *stmt->column_optional_int64(1),
                   *stmt->column_text(2)};
}

std::vector<std::string> stored_ids(LocalDatabase& store) {
  auto stmt = store.connection().prepare("SELECT id FROM saved_items_core ORDER BY id");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> ids;
  while (*stmt->step()) ids.push_back(*stmt->column_text(0));
  return ids;
}

LocalDatabase fresh_store() {
  auto store = LocalDatabase::open_in_memory();
  EXPECT_TRUE(store.has_value()) << store.error();
  return std::move(*store);
}

Result<SyncCommitReport> apply(LocalDatabase& store, std::string_view user, std::string_view page,
                               const std::vector<LocalLibraryItem>& hydrated) {
  const auto parsed = read_page_text(page);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return apply_sync_batch(store, user, plan_changes_page(*parsed), hydrated, kNow);
}

TEST(ApplySyncBatch, AppliesDeletionsItemsAndCursor) {
  struct Case {
    const char* name;
    std::vector<LocalLibraryItem> existing;
    std::optional<CursorRow> cursor_before;
    const char* user;
    const char* page;
    std::vector<LocalLibraryItem> hydrated;
    SyncCommitReport report;
    std::vector<std::string> ids_after;
    std::optional<CursorRow> cursor_after;
  };
  const CursorRow before{"c1", 4, "old"};
  const Case cases[] = {
      {"expired cursor writes only the cursor row",
       {item("a")}, before, "local-user",
       R"({"events":[{"seq":9,"event_type":"item.deleted","item_id":"a","timestamp":"t"}],)"
       R"("cursor":"c9","cursor_expired":true})",
       {item("b")},
       {0, 0, std::nullopt, true}, {"a"}, CursorRow{std::nullopt, std::nullopt, kNow}},
      {"empty page reports the stored cursor",
       {item("a")}, before, "local-user", "{}", {},
       {0, 0, "c1", false}, {"a"}, before},
      {"empty page without a cursor row reports null",
       {}, std::nullopt, "local-user", "{}", {},
       {0, 0, std::nullopt, false}, {}, std::nullopt},
      {"a deleted item stays deleted whatever the hydrate brought of it",
       {item("a")}, std::nullopt, "local-user",
       R"({"events":[{"seq":2,"event_type":"item.deleted","item_id":"a","timestamp":"t"}],"cursor":"c2"})",
       {item("a"), item("z")},
       {1, 1, "c2", false}, {"z"}, CursorRow{"c2", 2, kNow}},
      {"another user's item is not deleted for a signed-in user",
       {item("x", "u2")}, std::nullopt, "u1",
       R"({"events":[{"seq":1,"event_type":"item.deleted","item_id":"x","timestamp":"t"}]})",
       {},
       {0, 0, std::nullopt, false}, {"x"}, std::nullopt},
      {"local-user deletes an item of any owner",
       {item("x", "u2")}, std::nullopt, "local-user",
       R"({"events":[{"seq":1,"event_type":"item.deleted","item_id":"x","timestamp":"t"}]})",
       {},
       {0, 1, std::nullopt, false}, {}, std::nullopt},
      {"absent ids count nothing",
       {}, std::nullopt, "local-user",
       R"({"events":[{"seq":1,"event_type":"item.deleted","item_id":"nope","timestamp":"t"}],"cursor":""})",
       {},
       {0, 0, "", false}, {}, CursorRow{"", 1, kNow}},
      {"a seq: cursor is stored and reported as committed",
       {}, before, "local-user",
       R"({"events":[{"seq":18446744073709551615,"event_type":"x","item_id":"a","timestamp":"t"}],"cursor":"seq:9"})",
       {},
       {0, 0, "seq:9", false}, {}, CursorRow{"seq:9", -1, kNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = fresh_store();
    ASSERT_TRUE(store.upsert_library_items_batch(c.existing).has_value());
    if (c.cursor_before) {
      const auto& [cursor, seq, at] = *c.cursor_before;
      ASSERT_TRUE(store.set_change_cursor(c.user, cursor, seq, at).has_value());
    }
    const auto report = apply(store, c.user, c.page, c.hydrated);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(*report, c.report);
    EXPECT_EQ(stored_ids(store), c.ids_after);
    EXPECT_EQ(cursor_row(store, c.user), c.cursor_after);
  }
}

// An item deleted and saved again within one page is written as a fresh
// row: nothing of the deleted copy (its text, marks, reading progress, its
// old words in the search) stays under the new one. Across two pages the
// row was clean already; within one, the two events folded into an update
// that kept all of it. When the page does not bring the new version (it
// could not be read, or the hydrate left it out), the stored copy stays: a
// row goes only in the transaction that writes what replaces it.
TEST(ApplySyncBatch, AnItemDeletedAndSavedAgainInOnePageStartsOver) {
  struct Case {
    const char* name;
    bool brought;  // the page's items hold the new version of "a"
    std::vector<std::string> ids_after;
    std::uint64_t upserted;
  };
  const Case cases[] = {
      {"its new version is written as a fresh row", true, {"a", "b"}, 2},
      {"without its new version the stored copy stays", false, {"a", "b"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = fresh_store();
    LocalLibraryItem old = item("a");
    old.content = "quince marmalade";
    old.marks_json = R"([{"quote":"quince"}])";
    old.read_progress_pct = 80;
    old.fingerprint = "f-old";
    ASSERT_TRUE(store.upsert_library_items_batch({old, item("b")}));
    std::vector<LocalLibraryItem> hydrated{item("b")};
    if (c.brought) hydrated.insert(hydrated.begin(), item("a"));
    const auto report = apply(store, "local-user",
                              R"({"events":[{"seq":1,"event_type":"item.deleted","item_id":"a","timestamp":"t"},)"
                              R"({"seq":2,"event_type":"item.created","item_id":"a","timestamp":"t"},)"
                              R"({"seq":3,"event_type":"item.updated","item_id":"b","timestamp":"t"}],"cursor":"c3"})",
                              hydrated);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (SyncCommitReport{c.upserted, 0, "c3", false, 0}));
    const auto a = store.get_library_item("local-user", "a");
    ASSERT_TRUE(a);
    if (c.brought) {
      LocalLibraryItem fresh = item("a");
      fresh.guid = "a";  // as the store writes an empty one
      fresh.audio_status = "none";
      EXPECT_EQ(*a, fresh);
    } else {
      ASSERT_TRUE(*a);
      EXPECT_EQ((*a)->content, "quince marmalade");
    }
    EXPECT_EQ(store.search_library_items("local-user", "quince", 10)->size(), c.brought ? 0u : 1u);
    EXPECT_EQ(stored_ids(store), c.ids_after);
  }
}

// Large items are written fewer to a step: a step's texts stay within
// kApplyBatchBytes, but for an item larger than that alone.
TEST(ApplySyncBatch, AStepIsBoundedInBytesToo) {
  struct Case {
    const char* name;
    std::vector<std::size_t> content_bytes;
    std::vector<std::size_t> stored;  // after each step: the deletions, the batches, the cursor
  };
  const Case cases[] = {
      {"items of 400 KiB, two to a step", {400 << 10, 400 << 10, 400 << 10, 400 << 10, 400 << 10}, {0, 2, 4, 5, 5}},
      {"an item larger than the bound on its own", {10, 3 << 20, 10, 10}, {0, 1, 2, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = fresh_store();
    std::vector<LocalLibraryItem> items;
    for (std::size_t i = 0; i < c.content_bytes.size(); ++i) {
      items.push_back(item("i" + std::to_string(i)));
      items.back().content = std::string(c.content_bytes[i], 'w');
    }
    SyncPlan plan;
    plan.next_cursor = "c";
    SyncApply steps(plan, items, "local-user", kNow);
    std::vector<std::size_t> stored;
    while (!steps.done()) {
      ASSERT_TRUE(steps.step(store));
      stored.push_back(stored_ids(store).size());
    }
    EXPECT_EQ(stored, c.stored);
  }
}

// A page larger than one batch is written in batches of the hydrate's size,
// each whole; the cursor comes last.
TEST(ApplySyncBatch, ALargePageIsWrittenInBatches) {
  auto store = fresh_store();
  std::vector<LocalLibraryItem> items;
  std::string events;
  for (int i = 0; i < 250; ++i) {
    items.push_back(item("i" + std::to_string(1000 + i)));
    events += std::string(events.empty() ? "" : ",") + R"({"seq":)" + std::to_string(i) +
              R"(,"event_type":"item.updated","item_id":"i)" + std::to_string(1000 + i) + R"(","timestamp":"t"})";
  }
  const auto parsed = read_page_text(R"({"events":[)" + events + R"(],"cursor":"c"})");
  ASSERT_TRUE(parsed);
  const SyncPlan plan = plan_changes_page(*parsed);
  SyncApply steps(plan, items, "local-user", kNow);
  std::vector<std::size_t> stored;
  while (!steps.done()) {
    ASSERT_TRUE(steps.step(store));
    stored.push_back(stored_ids(store).size());
    if (!steps.done()) {
      EXPECT_EQ(cursor_row(store, "local-user"), std::nullopt);
    }
  }
  // The deletions (none), three batches, the cursor.
  EXPECT_EQ(stored, (std::vector<std::size_t>{0, 100, 200, 250, 250}));
  EXPECT_EQ(steps.report(), (SyncCommitReport{250, 0, "c", false, 0}));
  EXPECT_EQ(std::get<0>(*cursor_row(store, "local-user")), "c");
}

TEST(ApplySyncBatch, ASeqCursorIsSkippedByLaterReads) {
  auto store = fresh_store();
  ASSERT_TRUE(apply(store, "local-user", R"({"cursor":"seq:9"})", {}).has_value());
  const auto next = apply(store, "local-user", "{}", {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->committed_cursor, std::nullopt);
}

TEST(ApplySyncBatch, ReportWritesAllFiveKeys) {
  EXPECT_EQ(write_sync_commit_report({2, 1, "c2", false, 3}),
            R"({"upserted_count":2,"deleted_count":1,"committed_cursor":"c2","requires_full_reconcile":false,)"
            R"("skipped_count":3})");
  EXPECT_EQ(write_sync_commit_report({0, 0, std::nullopt, true}),
            R"({"upserted_count":0,"deleted_count":0,"committed_cursor":null,"requires_full_reconcile":true,)"
            R"("skipped_count":0})");
}

// The page around an event that cannot be read applies: its deletions, the
// items and the cursor; the report counts the event.
TEST(ApplySyncBatch, APageWithAnUnreadableEventAppliesTheRest) {
  auto store = fresh_store();
  ASSERT_TRUE(store.upsert_library_items_batch({item("a"), item("b")}).has_value());
  const auto report = apply(store, "local-user",
                            R"({"events":[{"seq":4,"event_type":"item.deleted","item_id":"a"},)"
                            R"({"seq":5,"event_type":"item.deleted","item_id":"b","timestamp":"t"},)"
                            R"({"seq":6,"event_type":"item.updated","item_id":"c","timestamp":"t"}],"cursor":"c6"})",
                            {item("c")});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(*report, (SyncCommitReport{1, 1, "c6", false, 1}));
  EXPECT_EQ(stored_ids(store), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cursor_row(store, "local-user"), (CursorRow{"c6", 6, kNow}));
  // An expired cursor looks at no event, so it skips none.
  const auto reconciled = apply(store, "local-user", R"({"events":[{"seq":7}],"cursor_expired":true})", {});
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_EQ(reconciled->skipped_count, 0u);
}

// Each step is its own transaction: a failure keeps what ran before it and
// nothing after it.
TEST(ApplySyncBatch, AFailingStepKeepsEarlierStepsAndStopsLaterOnes) {
  constexpr const char* kDeletes =
      R"({"events":[)"
      R"({"seq":1,"event_type":"item.deleted","item_id":"a","timestamp":"t"},)"
      R"({"seq":2,"event_type":"item.deleted","item_id":"b","timestamp":"t"},)"
      R"({"seq":3,"event_type":"item.deleted","item_id":"c","timestamp":"t"}],"cursor":"c2"})";
  struct Case {
    const char* name;
    const char* trigger;
    const char* error;
    std::vector<std::string> ids_after;
  };
  const Case cases[] = {
      {"second of three deletions fails",
       "CREATE TRIGGER refuse BEFORE DELETE ON saved_items_core WHEN OLD.id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused delete'); END",
       "refused delete", {"b", "c"}},
      {"the item batch fails",
       "CREATE TRIGGER refuse BEFORE INSERT ON saved_items_core WHEN NEW.id = 'h2' "
       "BEGIN SELECT RAISE(ABORT, 'refused insert'); END",
       "refused insert", {}},
      {"the cursor write fails",
       "CREATE TRIGGER refuse BEFORE UPDATE ON change_cursor_state "
       "BEGIN SELECT RAISE(ABORT, 'refused cursor'); END",
       "refused cursor", {"h1", "h2"}},
  };
  const CursorRow before{"c1", 4, "old"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = fresh_store();
    ASSERT_TRUE(store.upsert_library_items_batch({item("a"), item("b"), item("c")}).has_value());
    ASSERT_TRUE(store.set_change_cursor("local-user", "c1", 4, "old").has_value());
    ASSERT_TRUE(store.connection().exec(c.trigger).has_value());
    const auto report = apply(store, "local-user", kDeletes, {item("h1"), item("h2")});
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), c.error);
    EXPECT_EQ(stored_ids(store), c.ids_after);
    EXPECT_EQ(cursor_row(store, "local-user"), before);
  }
}


// --- One table: the shapes of a page, its fields, a full disk -------------
// Each row applies one page to a store file, step by step, and may take the
// disk's room away before one of the steps (none left, or 96 KiB: enough for
// a deletion or a cursor, not for a long item). After each row, what the
// copy held still shows and is found unless the page's steps that ran say
// otherwise, a deleted item stays deleted, and each item is counted once;
// then, with room again, the same page applied again (the cursor did not
// move) ends as it would have, and the next page moves the feed on. A page
// whose field a step needs cannot be read: it is refused as a whole with the
// reader's text, nothing changes, and the next page applies. Rows on a small
// disk need root (a tmpfs in a mount namespace of the test's own).

// The stored copy of `id`: the word its text is found by, or "" for none.
std::string shown(LocalDatabase& store, const std::string& id) {
  const auto stored = store.get_library_item("local-user", id);
  EXPECT_TRUE(stored) << stored.error();
  if (!stored || !*stored) return "";
  const std::string word = (*stored)->summary.value_or("");
  const auto found = store.search_library_items("local-user", "\"" + word + "\"", 10);
  EXPECT_TRUE(found) << found.error();
  const bool is_found = found && std::any_of(found->begin(), found->end(), [&](const auto& it) { return it.id == id; });
  EXPECT_TRUE(is_found) << id << " shows but is not found by " << word;
  return word;
}

LocalLibraryItem worded(std::string id, std::string word, std::size_t bytes = 0) {
  LocalLibraryItem out = item(std::move(id));
  out.summary = word;
  std::string content = word;
  while (content.size() < bytes) content += " " + word;
  out.content = content;
  return out;
}

TEST(ApplySyncBatch, EveryShapeOfAPageEachFieldAndAFullDiskAtEachStep) {
  const std::string long_bytes = std::to_string(1 << 20);
  // What the store holds before each row.
  const std::vector<LocalLibraryItem> stored{worded("a", "quince"), worded("b", "bramble"), worded("k", "wombat")};
  const LocalLibraryItem a_new = worded("a", "apricot", 1 << 20);
  const auto ev = [](int seq, const char* type, const char* id) {
    return std::string(R"({"seq":)") + std::to_string(seq) + R"(,"event_type":")" + type + R"(","item_id":")" + id +
           R"(","timestamp":"t"})";
  };
  struct Shape {
    const char* name;
    std::string page;
    std::vector<LocalLibraryItem> hydrated;
    std::map<std::string, std::string> after;  // id -> word shown ("" gone), once applied whole
    SyncCommitReport report;
    std::optional<std::string> cursor;  // stored once applied whole
    int last_write;   // the last step that writes (0 deletions, 1 items, 2 cursor)
    bool long_write;  // a step writes an item that 96 KiB cannot hold
  };
  const std::map<std::string, std::string> before{{"a", "quince"}, {"b", "bramble"}, {"k", "wombat"}};
  const Shape shapes[] = {
      {"a deletion last",
       R"({"events":[)" + ev(1, "item.updated", "a") + "," + ev(2, "item.deleted", "a") + R"(],"cursor":"c1"})",
       {a_new},
       {{"a", ""}, {"b", "bramble"}, {"k", "wombat"}},
       {0, 1, "c1", false, 0},
       "c1", 2, false},
      {"a deletion then a restore",
       R"({"events":[)" + ev(1, "item.deleted", "a") + "," + ev(2, "item.created", "a") + R"(],"cursor":"c1"})",
       {a_new},
       {{"a", "apricot"}, {"b", "bramble"}, {"k", "wombat"}},
       {1, 0, "c1", false, 0},
       "c1", 2, true},
      {"an item repeated in the answer",
       R"({"events":[)" + ev(1, "item.updated", "b") + R"(],"cursor":"c1"})",
       {worded("b", "blackberry"), worded("b", "brambling")},
       {{"a", "quince"}, {"b", "brambling"}, {"k", "wombat"}},
       {1, 0, "c1", false, 0},
       "c1", 2, false},
      // As the comparison sends an answer that names an id both found and
      // missing: the items' updates first, then the deletions.
      {"an item named both found and missing",
       R"({"events":[)" + ev(1, "item.updated", "a") + "," + ev(2, "item.updated", "b") + "," +
           ev(3, "item.deleted", "a") + R"(],"cursor":null})",
       {a_new, worded("b", "blackberry")},
       {{"a", ""}, {"b", "blackberry"}, {"k", "wombat"}},
       {1, 1, std::nullopt, false, 0},
       std::nullopt, 1, false},
  };
  enum class Disk { Room, NoneFromStep, LittleRoom };
  struct Fault {
    Disk disk;
    int step;  // the step before which the room goes
  };
  const Fault faults[] = {{Disk::Room, 0},         {Disk::NoneFromStep, 0}, {Disk::NoneFromStep, 1},
                          {Disk::NoneFromStep, 2}, {Disk::LittleRoom, 0}};
  const bool root = ::geteuid() == 0 && testing::enter_private_mount_namespace();
  constexpr const char* kFull = "database or disk is full";
  const std::string next_page = R"({"events":[)" + ev(9, "item.updated", "n") + R"(],"cursor":"c-next"})";

  struct Row {
    std::string name;
    const Shape* shape;
    Fault fault;
  };
  std::vector<Row> rows;
  for (const auto& shape : shapes) {
    for (const auto& fault : faults) {
      std::string name = std::string(shape.name) + ", ";
      name += fault.disk == Disk::Room ? "with room"
              : fault.disk == Disk::LittleRoom
                  ? "96 KiB free"
                  : "no room from step " + std::to_string(fault.step);
      rows.push_back({name, &shape, fault});
    }
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fault.disk != Disk::Room && !root) continue;
    testing::TempDir dir;
    const auto folder = dir.path / "support";
    std::filesystem::create_directories(folder);
    if (row.fault.disk != Disk::Room) {
      ASSERT_TRUE(testing::mount_tmpfs(folder, 16u << 20));
    }
    std::optional<std::filesystem::path> filler;
    {
      auto opened = LocalDatabase::open_file(folder / "store.sqlite3");
      ASSERT_TRUE(opened) << opened.error();
      LocalDatabase& store = *opened;
      ASSERT_TRUE(store.upsert_library_items_batch(stored));
      const auto parsed = read_page_text(row.shape->page);
      ASSERT_TRUE(parsed) << parsed.error();
      const SyncPlan plan = plan_changes_page(*parsed);
      SyncApply steps(plan, row.shape->hydrated, "local-user", kNow);
      std::string error;
      for (int step = 0; !steps.done(); ++step) {
        if (row.fault.disk != Disk::Room && step == row.fault.step) {
          // No slack in the log: the next write needs new room.
          ASSERT_TRUE(store.checkpoint());
          filler = testing::fill_disk(folder);
          if (row.fault.disk == Disk::LittleRoom) {
            std::filesystem::resize_file(*filler, std::filesystem::file_size(*filler) - (96u << 10));
          }
        }
        if (const auto stepped = steps.step(store); !stepped) {
          error = stepped.error();
          break;
        }
      }
      const bool failed = !error.empty();
      const bool fails = row.fault.disk == Disk::NoneFromStep ? row.fault.step <= row.shape->last_write
                         : row.fault.disk == Disk::LittleRoom ? row.shape->long_write
                                                              : false;
      EXPECT_EQ(failed, fails) << error;
      if (failed) {
        EXPECT_EQ(error, kFull);
      }
      // Whatever the row, an item shows as the page left it or as it was:
      // never neither (the fault of a restore on a full disk).
      for (const auto& [id, word] : before) {
        const std::string now = shown(store, id);
        const std::string whole = row.shape->after.at(id);
        if (failed) {
          EXPECT_TRUE(now == word || now == whole) << id << " shows \"" << now << "\"";
        } else {
          EXPECT_EQ(now, whole) << id;
        }
      }
      if (!failed) {
        EXPECT_EQ(steps.report(), row.shape->report);
        EXPECT_EQ(*store.get_change_cursor("local-user"), row.shape->cursor);
      } else {
        EXPECT_EQ(*store.get_change_cursor("local-user"), std::nullopt) << "the cursor moved past a page cut short";
      }

      // The next pass: the same page again when it did not go through, then
      // the next page.
      if (filler) std::filesystem::remove(*filler);
      std::map<std::string, bool> present;
      for (const auto& [id, word] : before) present[id] = !shown(store, id).empty();
      if (failed) {
        const auto again = apply_sync_batch(store, "local-user", plan, row.shape->hydrated, kNow);
        ASSERT_TRUE(again) << again.error();
        SyncCommitReport expected = row.shape->report;
        // A deletion made before the cut is not made, nor counted, again.
        expected.deleted_count = 0;
        for (const auto& id : plan.delete_ids) expected.deleted_count += present[id] ? 1 : 0;
        EXPECT_EQ(*again, expected);
        for (const auto& [id, word] : before) {
        EXPECT_EQ(shown(store, id), row.shape->after.at(id)) << id;
      }
      }
      const auto next = apply(store, "local-user", next_page, {worded("n", "nightjar")});
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(*next, (SyncCommitReport{1, 0, "c-next", false, 0}));
      EXPECT_EQ(shown(store, "n"), "nightjar");
      EXPECT_EQ(std::get<0>(*cursor_row(store, "local-user")), "c-next");
    }
    if (row.fault.disk != Disk::Room) testing::unmount(folder);
  }

  // Each field of a page as the service may give it. A field no step uses
  // never refuses the page; one a step needs, of another kind, refuses it
  // whole, and then nothing changed.
  enum class Given { Absent, Null, Negative, Fractional, Huge };
  const std::pair<Given, const char*> values[] = {{Given::Absent, nullptr},
                                                  {Given::Null, "null"},
                                                  {Given::Negative, "-1"},
                                                  {Given::Fractional, "1.5"},
                                                  {Given::Huge, "100000000000000000000"}};
  struct FieldCase {
    const char* field;  // of the page, or "seq" of its one event
    std::vector<const char*> errors;  // per value above; nullptr: the page applies
  };
  const FieldCase fields[] = {
      {"oldest_retained_seq", {nullptr, nullptr, nullptr, nullptr, nullptr}},
      // The one event is left out alone, and counted.
      {"seq", {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"cursor",
       {nullptr, nullptr, "invalid type: integer `-1`, expected a string",
        "invalid type: floating point `1.5`, expected a string",
        "invalid type: floating point `1e+20`, expected a string"}},
      {"cursor_expired",
       {nullptr, "invalid type: null, expected a boolean", "invalid type: integer `-1`, expected a boolean",
        "invalid type: floating point `1.5`, expected a boolean",
        "invalid type: floating point `1e+20`, expected a boolean"}},
      {"events",
       {nullptr, "invalid type: null, expected a sequence", "invalid type: integer `-1`, expected a sequence",
        "invalid type: floating point `1.5`, expected a sequence",
        "invalid type: floating point `1e+20`, expected a sequence"}},
  };
  for (const auto& field : fields) {
    for (std::size_t v = 0; v < std::size(values); ++v) {
      const auto& [given, text] = values[v];
      SCOPED_TRACE(std::string(field.field) + " " + (text ? text : "absent"));
      json::Json event = {{"seq", 5}, {"event_type", "item.updated"}, {"item_id", "b"}, {"timestamp", "t"}};
      json::Json page = {{"events", json::Json::array()},
                         {"cursor", "c1"},
                         {"cursor_expired", false},
                         {"oldest_retained_seq", 3}};
      json::Json& holder = std::string_view(field.field) == "seq" ? event : page;
      const std::string key = field.field;
      if (given == Given::Absent) holder.erase(key);
      page["events"].push_back(event);
      std::string page_text = json::dump(page);
      if (given != Given::Absent) {
        // The value as the service writes it, huge numbers included.
        const std::string placeholder = "\"@value@\"";
        json::Json& again = std::string_view(field.field) == "seq" ? page["events"][0] : page;
        again[key] = "@value@";
        page_text = json::dump(page);
        page_text.replace(page_text.find(placeholder), placeholder.size(), text);
      }
      testing::TempDir dir;
      auto opened = LocalDatabase::open_file(dir.path / "store.sqlite3");
      ASSERT_TRUE(opened) << opened.error();
      LocalDatabase& store = *opened;
      ASSERT_TRUE(store.upsert_library_items_batch(stored));
      const auto read = read_page_text(page_text);
      if (field.errors[v] != nullptr) {
        ASSERT_FALSE(read) << page_text;
        EXPECT_EQ(read.error(), field.errors[v]);
      } else {
        EXPECT_TRUE(read) << read.error();
        if (!read) continue;
        const auto report = apply_sync_batch(store, "local-user", plan_changes_page(*read),
                                             {worded("b", "blackberry")}, kNow);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->upserted_count, 1u);
        EXPECT_EQ(report->skipped_count, std::string_view(field.field) == "seq" ? 1u : 0u);
        EXPECT_EQ(report->committed_cursor, std::string_view(field.field) == "cursor" ? std::nullopt
                                                                                       : std::optional<std::string>("c1"));
      }
      for (const auto& id : {"a", "k"}) {
        EXPECT_EQ(shown(store, id), before.at(id));
      }
      const auto next = apply(store, "local-user", next_page, {worded("n", "nightjar")});
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(std::get<0>(*cursor_row(store, "local-user")), "c-next");
    }
  }
}

// --- A killed apply ----------------------------------------------------------
// A child process applies large feed pages to a store file, each page after
// the stored cursor, and is killed with SIGKILL at random moments (fixed
// seed). Page p rewrites the kept items as generation p, adds its own
// temporary items and deletes those of page p - 1, deletions first.

constexpr int kKeptItems = 40;
constexpr int kTempItems = 8;
constexpr std::size_t kTextBytes = 16 * 1024;
constexpr int kKills = 20;
constexpr std::uint64_t kSeqsPerPage = 1000;

std::string generation(int page) { return "generation" + std::to_string(page); }
std::string kept_id(int i) { return "kept-" + std::to_string(i); }
std::string temp_id(int page, int i) { return "temp-" + std::to_string(page) + "-" + std::to_string(i); }
std::string page_cursor(int page) { return "page-" + std::to_string(page); }
std::uint64_t last_seq_of(int page) { return static_cast<std::uint64_t>(page) * kSeqsPerPage + kKeptItems + 2 * kTempItems - 1; }

// Every text of the item carries its generation, so a half-written item shows.
LocalLibraryItem generation_item(std::string id, int page) {
  std::mt19937 rng(static_cast<unsigned>(page) * 7919u + static_cast<unsigned>(id.size()));
  LocalLibraryItem out = item(std::move(id));
  out.title = generation(page) + " " + out.id;
  out.content = generation(page) + " " + testing::prose(rng, kTextBytes);
  out.summary = generation(page);
  return out;
}

std::string page_text(int page) {
  json::Json events = json::Json::array();
  std::uint64_t seq = static_cast<std::uint64_t>(page) * kSeqsPerPage;
  auto event = [&](const std::string& type, const std::string& id) {
    events.push_back({{"seq", seq++}, {"event_type", type}, {"item_id", id}, {"timestamp", kNow}});
  };
  for (int i = 0; i < kTempItems; ++i) event(std::string(kItemDeleted), temp_id(page - 1, i));
  for (int i = 0; i < kKeptItems; ++i) event("item.upserted", kept_id(i));
  for (int i = 0; i < kTempItems; ++i) event("item.upserted", temp_id(page, i));
  return json::dump(json::Json{{"events", events}, {"cursor", page_cursor(page)}});
}

std::vector<LocalLibraryItem> page_items(int page) {
  std::vector<LocalLibraryItem> items;
  for (int i = 0; i < kKeptItems; ++i) items.push_back(generation_item(kept_id(i), page));
  for (int i = 0; i < kTempItems; ++i) items.push_back(generation_item(temp_id(page, i), page));
  return items;
}

// The page number of "page-<n>", 0 for none.
int page_of(const std::optional<std::string>& cursor) {
  return cursor ? std::stoi(cursor->substr(std::string_view("page-").size())) : 0;
}

// The child: one byte on `progress` per applied page; never returns.
[[noreturn]] void apply_pages_until_killed(const std::filesystem::path& file, int progress) {
  auto store = LocalDatabase::open_file(file);
  if (!store) ::_exit(2);
  const auto cursor = store->get_change_cursor("local-user");
  if (!cursor) ::_exit(3);
  for (int page = page_of(*cursor) + 1;; ++page) {
    const auto value = json::parse(page_text(page));
    if (!value) ::_exit(4);
    const auto read = read_changes_feed_page(*value);
    if (!read) ::_exit(4);
    if (!apply_sync_batch(*store, "local-user", plan_changes_page(*read), page_items(page), kNow)) ::_exit(5);
    if (::write(progress, "p", 1) != 1) ::_exit(6);
  }
}

// Waits up to `limit` for one byte; false on the end of the pipe or a timeout.
bool read_progress(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

// The generation every text of the item names, or -1 when they differ.
int generation_of(const LocalLibraryItem& stored) {
  const auto word = stored.summary.value_or("");
  if (!word.starts_with("generation")) return -1;
  const int page = std::stoi(word.substr(std::string_view("generation").size()));
  const bool whole = stored.title.starts_with(word + " ") && stored.content.value_or("").starts_with(word + " ");
  return whole ? page : -1;
}

// The store after a kill: whole, the cursor row naming the last page whose
// batch committed or the one before it (the kill fell between the batch and
// the cursor row), every batch all or nothing, deletions a prefix of the
// page's, full-text rows those of the items. Returns the cursor's page.
int check_killed_store(const std::filesystem::path& file) {
  auto opened = LocalDatabase::open_file(file);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return 0;
  LocalDatabase& store = *opened;
  auto check = store.connection().prepare("PRAGMA integrity_check");
  EXPECT_TRUE(check.has_value() && *check->step());
  EXPECT_EQ(*check->column_text(0), "ok");

  const auto row = cursor_row(store, "local-user");
  const int cursor = row ? page_of(std::get<0>(*row)) : 0;
  if (row) {
    EXPECT_EQ(std::get<1>(*row), static_cast<std::int64_t>(last_seq_of(cursor)));
  }

  std::set<int> kept_generations;
  std::set<std::string> temps;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> texts;
  for (const auto& id : stored_ids(store)) {
    const auto stored = store.get_library_item("local-user", id);
    EXPECT_TRUE(stored.has_value() && stored->has_value()) << id;
    if (!stored || !*stored) continue;
    const LocalLibraryItem& got = **stored;
    const int page = generation_of(got);
    EXPECT_NE(page, -1) << id << " holds texts of two generations";
    if (id.starts_with("kept-")) kept_generations.insert(page);
    else temps.insert(id);
    texts.emplace_back(id, got.title, *got.content, *got.summary);
  }
  EXPECT_LE(kept_generations.size(), 1u) << "the kept items are of several generations";
  const int items_page = kept_generations.empty() ? 0 : *kept_generations.begin();

  std::set<std::string> expected_temps;
  if (items_page == cursor + 1) {
    // The batch committed, the cursor row not yet: every deletion is done.
    for (int i = 0; i < kTempItems; ++i) expected_temps.insert(temp_id(cursor + 1, i));
  } else {
    EXPECT_EQ(items_page, cursor) << "the cursor and the items disagree";
    // The deletions of the next page run one by one, in order.
    int first_left = 0;
    while (first_left < kTempItems && !temps.contains(temp_id(cursor, first_left))) ++first_left;
    for (int i = first_left; i < kTempItems && cursor > 0; ++i) expected_temps.insert(temp_id(cursor, i));
  }
  EXPECT_EQ(temps, expected_temps);
  EXPECT_EQ(kept_generations.empty() ? 0 : kKeptItems,
            static_cast<int>(stored_ids(store).size() - temps.size()));

  auto fts = store.connection().prepare(
      "SELECT item_id, title, content, summary FROM fts_library_items "
      "WHERE user_id = 'local-user' ORDER BY item_id");
  EXPECT_TRUE(fts.has_value());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> fts_texts;
  while (fts && *fts->step()) {
    fts_texts.emplace_back(*fts->column_text(0), *fts->column_text(1), *fts->column_text(2), *fts->column_text(3));
  }
  EXPECT_TRUE(fts_texts == texts) << "full-text rows differ from the items";
  return cursor;
}

TEST(ApplySyncBatch, AKilledApplyLeavesAWholeStoreAndNoHalfBatch) {
  testing::TempDir dir;
  const auto file = dir.path / "library.sqlite";
  std::mt19937 rng(20240917);
  std::chrono::steady_clock::duration page_time{};
  int cursor = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      apply_pages_until_killed(file, progress[1]);
    }
    ::close(progress[1]);
    if (kill == 0) {
      // The first child runs two pages whole, which times one.
      const bool first = read_progress(progress[0], std::chrono::seconds(120));
      const auto start = std::chrono::steady_clock::now();
      const bool second = first && read_progress(progress[0], std::chrono::seconds(120));
      page_time = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(second) << "the child applied no pages";
    } else {
      // Anywhere in the first two pages after the child's start.
      std::uniform_int_distribution<std::int64_t> at(0, 2 * page_time.count());
      std::this_thread::sleep_for(std::chrono::steady_clock::duration(at(rng)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own with status " << status;
    const int now = check_killed_store(file);
    if (::testing::Test::HasFailure()) return;
    EXPECT_GE(now, cursor) << "the cursor went back";
    cursor = now;
  }
  EXPECT_GE(cursor, 2);
}

}  // namespace
}  // namespace corvenly::sync
