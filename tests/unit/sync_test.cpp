#include "sync/changes_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "db/local_database.hpp"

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
      {R"({"oldest_retained_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"events":[{"seq":1,"event_type":"x","item_id":"a"}]})", "missing field `timestamp`"},
      {R"({"events":[{"seq":-1,"event_type":"x","item_id":"a","timestamp":"t"}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"events":[{"seq":1.5,"event_type":"x","item_id":"a","timestamp":"t"}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"events":[{"seq":1,"event_type":null,"item_id":"a","timestamp":"t"}]})",
       "invalid type: null, expected a string"},
      {R"({"events":[5]})", "invalid type: integer `5`, expected struct ChangeEventWire"},
      {R"({"events":[[1,"x","a"]]})", "invalid length 3, expected struct ChangeEventWire with 4 elements"},
      {R"("page")", "invalid type: string \"page\", expected struct ChangesFeedPage"},
      {R"({"cursor":"a","cursor":"b"})", "duplicate field `cursor`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto page = read_page_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(page.has_value()) << page.error();
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), c.error);
    }
  }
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
      {"deleted then updated keeps the item",
       {{event(1, "item.deleted", "A"), event(2, "item.updated", "A")}},
       {{}, 2, std::nullopt, false}},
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
      {"a deleted item that is hydrated is written again and counts twice",
       {item("a")}, std::nullopt, "local-user",
       R"({"events":[{"seq":2,"event_type":"item.deleted","item_id":"a","timestamp":"t"}],"cursor":"c2"})",
       {item("a"), item("z")},
       {2, 1, "c2", false}, {"a", "z"}, CursorRow{"c2", 2, kNow}},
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

TEST(ApplySyncBatch, ASeqCursorIsSkippedByLaterReads) {
  auto store = fresh_store();
  ASSERT_TRUE(apply(store, "local-user", R"({"cursor":"seq:9"})", {}).has_value());
  const auto next = apply(store, "local-user", "{}", {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->committed_cursor, std::nullopt);
}

TEST(ApplySyncBatch, ReportWritesAllFourKeys) {
  EXPECT_EQ(write_sync_commit_report({2, 1, "c2", false}),
            R"({"upserted_count":2,"deleted_count":1,"committed_cursor":"c2","requires_full_reconcile":false})");
  EXPECT_EQ(write_sync_commit_report({0, 0, std::nullopt, true}),
            R"({"upserted_count":0,"deleted_count":0,"committed_cursor":null,"requires_full_reconcile":true})");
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

}  // namespace
}  // namespace corvenly::sync
