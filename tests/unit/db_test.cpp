/*
 * Drives the local store through its public calls and checks each outcome twice where it matters:
 * through those calls, and with raw SQL that sees the tables underneath. The tests build their
 * data with small record makers, so an expected value is usually a full record with a few fields
 * changed. Tests of opening and rebuilding work on files in a temporary folder and close one
 * connection before they open the next, because what is on disk is what they check. Search tests
 * compare several ways of running one query against a single reference statement. Some tests plant
 * temporary triggers to make one statement fail, then require the tables to be as they were or,
 * for ordered ledger changes, to hold what came before the failure.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/full_text_rank.hpp"
#include "db/local_database.hpp"
#include "db/schema.hpp"
#include "db/store_lock.hpp"
#include "support/fixed_clock.hpp"
#include "support/previous_store.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::db {
namespace {

namespace fs = std::filesystem;
using json::Json;

// --- Helpers -----------------------------------------------------------------

using testing::FixedClock;

// The clock and the text below must name the same instant, 1714555800 seconds after the epoch:
// reading an item without time stamps fills them from kClock, while the expected items are built
// from kNow. Changing one without the other fails the JSON reading tests.
const FixedClock kClock(1714555800000);  // 2024-05-01T09:30:00Z
constexpr const char* kNow = "2024-05-01T09:30:00Z";

// A helper that returns a value cannot use ASSERT_TRUE, which leaves the function with a bare
// return, so a failed open is reported with EXPECT_TRUE and the store's own error text.
LocalDatabase memory_store() {
  auto db = LocalDatabase::open_in_memory();
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// ASSERT_TRUE leaves only this helper, not the test that called it. The failure is still recorded
// with the statement and SQLite's text, and the test goes on to its next line.
void exec(LocalDatabase& db, const std::string& sql) {
  auto done = db.connection().exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

// Every row of a query, each column as text ("NULL" for NULL).
std::vector<std::string> rows(sqlite3* handle, const std::string& sql) {
  // Columns are joined with a bar and nothing is escaped, so the row ('old', 'before') is expected
  // as "old|before". An empty text shows as nothing between two bars, which keeps it apart from a
  // NULL.
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      // The text belongs to SQLite and lasts only until the next step or the finalize, so it is
      // copied into the row at once. A null pointer is how a NULL column arrives.
      const auto* text = sqlite3_column_text(stmt, i);
      row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::string> rows(LocalDatabase& db, const std::string& sql) {
  return rows(db.connection().handle(), sql);
}

// Leaves the guid empty and the optional texts unset, so a test that uses it also meets the
// store's rules for those: an empty guid is stored as the id, and an unset text is either kept or
// cleared depending on the column. Items made here share one saved_at, so a test that cares about
// list order sets its own.
LocalLibraryItem item(std::string id, std::string user = "u1", std::string title = "") {
  LocalLibraryItem it;
  it.id = std::move(id);
  it.user_id = std::move(user);
  it.title = std::move(title);
  it.saved_at = kNow;
  it.updated_at = kNow;
  return it;
}

// Gives each of the 28 fields a value, and one that differs from the default where the record has
// one: "kept" against "arrived", "deep" against "annotated", "ready" against "pending". A field
// lost in a write, a read or a migration then shows up in a plain comparison of two records. A new
// field should be set here too, or those tests pass over it.
LocalLibraryItem full_item() {
  LocalLibraryItem it = item("a1", "u1", "Orchard notes");
  it.source_type = "pdf";
  it.url = "https://example.org/a";
  it.guid = "g-1";
  it.author = "Ada";
  it.excerpt = "pears and apples";
  it.content = "quince marmalade";
  it.summary = "fruit summary";
  it.transcript = "spoken words";
  it.custody_state = "kept";
  it.processing_depth = "deep";
  it.space_id = "s1";
  it.notes = "my notes";
  it.visual_map = "{\"n\":1}";
  it.visual_map_status = "ready";
  it.marks_json = "[1]";
  it.marks_status = "ready";
  it.audio_status = "ready";
  it.audio_path = "/a.mp3";
  it.read_progress_pct = 40;
  it.is_read = true;
  it.is_starred = true;
  it.source_sha256 = "abc";
  it.saved_at = "2024-01-01T00:00:00Z";
  it.updated_at = "2024-01-02T00:00:00Z";
  it.fingerprint = "fp1";
  return it;
}

std::vector<std::string> ids_of(const std::vector<LocalLibraryItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.id);
  return out;
}

using testing::TempDir;

// The three ways a search runs: a store in memory ranks with bm25 on its own
// connection, a file store ranks a one-phrase query on its rank readers, and
// a store without the owner index runs the plain statement.
enum class StoreKind { memory, file, plain };
constexpr StoreKind kStoreKinds[] = {StoreKind::memory, StoreKind::file, StoreKind::plain};

// Declared ahead because the function below calls it before its definition.
LocalDatabase plain_form_store(const TempDir& dir);

// The two file kinds live inside `dir`, so callers declare the folder before the store: locals are
// destroyed in reverse order, and the store closes its file before the folder goes. The memory
// kind leaves `dir` unused.
LocalDatabase store_of_kind(StoreKind kind, const TempDir& dir) {
  if (kind == StoreKind::memory) return memory_store();
  if (kind == StoreKind::plain) return plain_form_store(dir);
  auto db = LocalDatabase::open_file(dir.path / "file.sqlite3");
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// A store whose owner index cannot be made (its name is taken), so it runs
// the plain full-text statements; tests run on both kinds to show they agree.
LocalDatabase plain_form_store(const TempDir& dir) {
  const fs::path path = dir.path / "plain.sqlite3";
  {
    // Tables and indexes share one set of names in SQLite, so a table of this name keeps the index
    // from being created. The braces close this connection before the store opens the file.
    auto raw = Connection::open(path.string());
    EXPECT_TRUE(raw && raw->exec("CREATE TABLE fts_library_items_owner (x)"));
  }
  auto db = LocalDatabase::open_file(path);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Sorted by name, since the schema test compares it with a query that orders by name. It also
// drives the row by row comparison around a rebuild, so a table added to the schema belongs here
// in its sorted place, and is then covered by both.
const std::vector<std::string> kTables = {
    "change_cursor_state",
    "desktop_settings",
    "intake_files",
    "local_api_cache",
    "offline_mutation_outbox",
    "saved_items_audio",
    "saved_items_comprehension",
    "saved_items_content",
    "saved_items_core",
    "saved_items_reading_progress",
    "spaces",
    "vault_files",
    "vault_files_left_behind",
};

// --- Opening and migration -----------------------------------------------------

TEST(Open, NewFileHasTheWholeSchemaInWalMode) {
  TempDir dir;
  // Neither "missing" nor "parents" exists yet, so the open has to create both folders before
  // SQLite can create the file.
  const fs::path path = dir.path / "missing" / "parents" / kDatabaseFileName;
  auto db = LocalDatabase::open_file(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(rows(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(rows(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // Leaves only the schema's own tables. The tables that FTS5 makes for itself are recorded with a
  // quoted name, so their text starts with CREATE TABLE and a quote; the sqlite_ pattern drops
  // SQLite's internal ones, and the full-text table is checked separately below.
  EXPECT_EQ(rows(*db,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE "
                 "'CREATE TABLE ''%' AND name NOT LIKE 'sqlite_%' AND name != 'fts_library_items' "
                 "ORDER BY name"),
            kTables);
  // Indexes that SQLite makes by itself for primary keys and unique columns have no SQL text, so
  // the NULL test leaves the three that the schema creates by name.
  EXPECT_EQ(rows(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "ORDER BY name"),
            (std::vector<std::string>{"fts_library_items_owner", "idx_intake_files_name",
                                      "idx_saved_items_core_user_saved"}));
  EXPECT_EQ(rows(*db, "SELECT sql LIKE '%USING fts5(%' FROM sqlite_master "
                      "WHERE name = 'fts_library_items'"),
            std::vector<std::string>{"1"});
  // A column added by ALTER TABLE always lands at the end. The new schema therefore has to keep
  // fingerprint last as well, so that new and migrated files have the same column order; the test
  // on an older file runs the same query.
  EXPECT_EQ(rows(*db,
                 "SELECT name FROM pragma_table_info('saved_items_core') ORDER BY cid DESC "
                 "LIMIT 1"),
            std::vector<std::string>{"fingerprint"});
}

// Compares the full SQL of each schema entry, not just the names, so an open that dropped and made
// again a table in another form would show. The item written in between must come back whole,
// which proves that the second open also leaves rows alone.
TEST(Open, ReopeningChangesNothing) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  const std::string schema = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  std::vector<std::string> before;
  {
    auto db = LocalDatabase::open_file(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->upsert_library_items_batch({full_item()}));
    before = rows(*db, schema);
  }
  auto db = LocalDatabase::open_file(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db, schema), before);
  // Two layers: the outer result tells whether the read worked, the inner one whether the item
  // exists. Both are checked before the double dereference below.
  auto got = db->get_library_item("u1", "a1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, full_item());
}

// The file holds a single table in an old form, without the fingerprint column, and one row.
// Opening has to add that column and also make what else the store needs, since the fingerprint
// list is then read through the store itself.
TEST(Open, OlderFileGainsFingerprintAndKeepsRows) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  {
    auto raw = Connection::open(path.string());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(
        "CREATE TABLE saved_items_core (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
        "source_type TEXT NOT NULL DEFAULT 'article', url TEXT NOT NULL DEFAULT '', "
        "guid TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', author TEXT, "
        "excerpt TEXT, custody_state TEXT NOT NULL DEFAULT 'kept', processing_depth TEXT NOT "
        "NULL DEFAULT 'annotated', space_id TEXT, trail_id TEXT, notes TEXT, word_count "
        "INTEGER, estimated_minutes INTEGER, is_read INTEGER NOT NULL DEFAULT 0, is_starred "
        "INTEGER NOT NULL DEFAULT 0, source_sha256 TEXT, saved_at TEXT NOT NULL, updated_at "
        "TEXT NOT NULL);"
        "INSERT INTO saved_items_core (id, user_id, saved_at, updated_at) "
        "VALUES ('old', 'u1', 't', 't');"));
  }
  auto db = LocalDatabase::open_file(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db,
                 "SELECT name FROM pragma_table_info('saved_items_core') ORDER BY cid DESC "
                 "LIMIT 1"),
            std::vector<std::string>{"fingerprint"});
  auto fps = db->list_fingerprints("u1");
  ASSERT_TRUE(fps) << fps.error();
  ASSERT_EQ(fps->size(), 1u);
  EXPECT_EQ((*fps)[0].first, "old");
  // A row from before the column has no known version, and that must stay distinct from any
  // fingerprint, so it reads as absent.
  EXPECT_FALSE((*fps)[0].second.has_value());
}

TEST(Open, FailuresCarrySqliteText) {
  TempDir dir;
  const fs::path garbage = dir.path / "garbage.sqlite3";
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before it is opened below. 4096 letters fill what would be a whole page yet carry no
  // SQLite header.
  std::ofstream(garbage) << std::string(4096, 'x');
  fs::path blocked = dir.path / "file";
  // An ordinary file where the second case needs a folder: "file/sub" cannot be created beneath
  // it, so the open must come back with SQLite's words for a path it cannot open instead of an
  // error from the folder creation.
  std::ofstream(blocked) << "x";

  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {garbage, "file is not a database"},
      {blocked / "sub" / "db.sqlite3", "unable to open database file"},
  };
  for (const auto& c : cases) {
    auto db = LocalDatabase::open_file(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error(), c.error) << c.path;
  }
}

TEST(Open, InMemoryStoresAreSeparateAndComplete) {
  auto a = memory_store();
  auto b = memory_store();
  // A database in memory cannot use a write-ahead log; SQLite keeps its journal mode at "memory"
  // whatever is asked, so this differs from the file store on purpose.
  EXPECT_EQ(rows(a, "PRAGMA journal_mode"), std::vector<std::string>{"memory"});
  EXPECT_EQ(rows(a,
                 "SELECT count(*) FROM sqlite_master WHERE name IN ('saved_items_core', "
                 "'fts_library_items', 'idx_saved_items_core_user_saved', 'intake_files')"),
            std::vector<std::string>{"4"});
  ASSERT_TRUE(a.set_setting("k", "1"));
  auto other = b.get_setting("k");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(Open, CoreDeleteCascadesToChildrenButNotFullText) {
  auto db = memory_store();
  ASSERT_TRUE(db.upsert_library_items_batch({full_item()}));
  // Goes past the store and deletes the core row alone. The child tables follow through their
  // foreign keys, but a virtual table cannot have any, so the full-text row stays. This is why the
  // store's own delete has to remove that row itself.
  exec(db, "DELETE FROM saved_items_core WHERE id = 'a1'");
  EXPECT_EQ(rows(db,
                 "SELECT (SELECT count(*) FROM saved_items_content) + "
                 "(SELECT count(*) FROM saved_items_comprehension) + "
                 "(SELECT count(*) FROM saved_items_audio) + "
                 "(SELECT count(*) FROM saved_items_reading_progress)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows(db, "SELECT item_id FROM fts_library_items"), std::vector<std::string>{"a1"});
}

// A file whose full-text rows were written by the plain statements, with rowids
// that follow no scheme and a stale row of another owner. The first open adds
// the owner index, and deletes remove exactly the rows the plain statements
// remove; a file where the index cannot be made (its name is taken) falls back
// to the plain statements with the same results.
TEST(Open, FullTextRowsOfAnOlderFileAreDeletedExactly) {
  // Runs the same rows through both forms of the delete: with the owner index in place, and with
  // its name taken by a table. The expected rows below are the same for both, which is the point.
  for (const bool index_blocked : {false, true}) {
    TempDir dir;
    const fs::path path = dir.path / kDatabaseFileName;
    {
      auto raw = Connection::open(path.string());
      ASSERT_TRUE(raw);
      ASSERT_TRUE(raw->exec(kSchemaScript));
      ASSERT_TRUE(migrate(*raw));
      // Item x has two rows for u1, at rowids 900000001 and 7, and one for u2 at 42. A delete that
      // assumed one row per item, or that worked out the rowid from the item, would leave
      // something behind or take the wrong row.
      ASSERT_TRUE(raw->exec(
          "INSERT INTO saved_items_core (id, user_id, saved_at, updated_at) VALUES "
          "('x', 'u1', 't', 't'), ('y', 'u1', 't', 't');"
          "INSERT INTO fts_library_items (rowid, item_id, user_id, title) VALUES "
          "(900000001, 'x', 'u1', 'alpha'), (7, 'x', 'u1', 'alpha again'),"
          "(42, 'x', 'u2', 'stale'), (3, 'y', 'u1', 'beta'), (5, 'y', 'u1', 'beta again');"));
      if (index_blocked) {
        ASSERT_TRUE(raw->exec("CREATE TABLE fts_library_items_owner (x)"));
      }
    }
    auto db = LocalDatabase::open_file(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(rows(*db, "SELECT type FROM sqlite_master WHERE name = 'fts_library_items_owner'"),
              std::vector<std::string>{index_blocked ? "table" : "index"});

    // Removes rowids 900000001 and 7. Row 42 has the same item id but another owner, so it has to
    // survive.
    auto deleted = db->delete_library_item("u1", "x");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(rows(*db, "SELECT rowid, item_id, user_id FROM fts_library_items ORDER BY rowid"),
              (std::vector<std::string>{"3|y|u1", "5|y|u1", "42|x|u2"}));

    // A rewrite replaces whatever full-text rows the owner has for the item: the rows at 3 and 5
    // become one with the new title, and u2's stale row for x is not touched.
    ASSERT_TRUE(db->upsert_library_items_batch({item("y", "u1", "gamma")}));
    EXPECT_EQ(rows(*db, "SELECT item_id, title FROM fts_library_items ORDER BY item_id"),
              (std::vector<std::string>{"x|stale", "y|gamma"}));

    // The local user's delete is not bound to an owner, so it also takes u2's stale full-text row,
    // although item x itself is gone from the core table since the delete above. Only the success
    // of the call is asserted, not that an item was found.
    ASSERT_TRUE(db->delete_library_item(kLocalUser, "x"));
    EXPECT_EQ(rows(*db, "SELECT item_id FROM fts_library_items"), std::vector<std::string>{"y"});
    auto found = db->search_library_items("u1", "gamma", 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(ids_of(*found), std::vector<std::string>{"y"});
    // FTS5 takes this insert as a command, not as a row: it compares the index with the stored
    // texts and fails if they disagree. Deletes that gave the index the wrong old texts would be
    // caught here even when the visible rows look right.
    EXPECT_TRUE(db->connection().exec(
        "INSERT INTO fts_library_items(fts_library_items) VALUES ('integrity-check')"));
  }
}

// --- The previous version's store ------------------------------------------------

// A Library for comparing searches. Every row's text has its own length, so
// no two rows rank alike. Of the strongest "zebra" matches u2 owns the best,
// and "x", stored by alice and written again by u1, leaves u1 a full-text row
// without its item that is the strongest "tango" match: a search that kept
// the limit before the owner rule would come up short on both.
std::vector<LocalLibraryItem> search_library() {
  const char* const words[] = {"tango", "table", "tale",  "stone", "start", "apple",
                               "amber", "red",   "river", "zebra", "quiet", "north"};
  // A fixed seed gives the same library on each run of one build. How the distribution maps the
  // numbers is left to the standard library, so tests should compare two searches over these rows
  // and not expect particular words at particular items.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::vector<LocalLibraryItem> items;
  // Draws from the shared generator, so the order of the calls decides the texts. Adding or moving
  // a call changes each text after it.
  auto text = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? " " : "") + words[pick(rng)];
    return out;
  };
  for (std::size_t i = 0; i < 240; ++i) {
    LocalLibraryItem it = item("s" + std::to_string(i), "u1", "note " + text(1));
    // The title is "note" and one drawn word, the content 8 + i words: s0 has 8 and s239 has 247.
    // bm25 weighs a match by the length of its row, so the growing lengths keep the scores apart.
    // Each seventh item, 35 of the 240, has the summary with "red river" that the phrase queries
    // look for.
    it.content = text(8 + i);
    it.summary = i % 7 == 0 ? "red river delta" : "calm still water";
    items.push_back(std::move(it));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // Title and content together hold three to six times "zebra" and no other word, so these rows
    // outrank u1's longer ones. With a limit of 2, a search that cut the list before checking the
    // owner would give u1 nothing.
    LocalLibraryItem it = item("z" + std::to_string(i), "u2", "zebra zebra");
    it.content = "zebra";
    for (std::size_t k = 0; k < i; ++k) *it.content += " zebra";
    items.push_back(std::move(it));
  }
  items.push_back(item("x", "alice", "tango"));
  return items;
}

// What a rebuild must leave untouched when it cannot finish.
constexpr const char* kPreviousState =
    "SELECT (SELECT sql FROM sqlite_master WHERE name = 'fts_library_items'), "
    "(SELECT count(*) FROM fts_library_items), (SELECT count(*) FROM saved_items_core), "
    "(SELECT count(*) FROM sqlite_master WHERE name = 'fts_library_items_owner'), "
    "(SELECT user_version FROM pragma_user_version)";

// Opens the file with a bare connection, which reads it without the store's migration or rebuild,
// so taking the state does not change it. The query gives one row of five columns, and two states
// can be compared as a whole.
std::vector<std::string> file_state(const fs::path& path) {
  auto raw = Connection::open(path.string());
  EXPECT_TRUE(raw) << raw.error();
  return raw ? rows(raw->handle(), kPreviousState) : std::vector<std::string>{};
}

// Whatever the rebuild left beside the store: nothing, once it is over.
std::vector<std::string> leftovers(const fs::path& store) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    // Looks for the marker anywhere in the name, so files that SQLite puts beside the new one,
    // such as its log, count as left behind too.
    if (entry.path().filename().string().find(".rebuild") != std::string::npos) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// A store opened as it was still answers its searches, from its old table.
void expect_searchable(LocalDatabase& db) {
  // Three of the library's twelve words begin with "ta", so u1 has far more than five matches.
  // Anything less than a full list means that the old full-text table is damaged or is no longer
  // searched.
  auto found = db.search_library_items("u1", "\"ta\"*", 5);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 5u);
}

// The same store at the previous version, on a file.
void write_previous_version(const fs::path& path) {
  // Builds the store in today's form first and then turns it back, so the rows go through the
  // normal write path. The connection closes when the function returns, and callers find a
  // finished file.
  auto db = LocalDatabase::open_file(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->upsert_library_items_batch(search_library()));
  // The item stays alice's, but the write adds a full-text row for u1. The store then holds 240 +
  // 4 + 1 = 245 items and 246 full-text rows, the number the migration test expects. Three times
  // "tango" in so short a row makes it the best match, one that u1's search has to pass over.
  LocalLibraryItem again = item("x", "u1", "tango tango");
  again.content = "tango";
  ASSERT_TRUE(db->upsert_library_items_batch({again}));
  auto previous = testing::make_previous_version(db->connection());
  ASSERT_TRUE(previous) << previous.error();
}

// An older store opens, rebuilds its full-text table once with the prefix
// index, and answers every search as the previous version's statement did on
// the same rows: one and two letters, words, phrases, operators, column
// filters, owners, limits and the texts of bad queries.
TEST(Open, PreviousVersionMigratesAndSearchesAlike) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  write_previous_version(path);

  struct Case {
    const char* user;
    const char* query;
    std::uint64_t limit;
  };
  // The checks below pick cases by position (0, 7, 10 and 22), so new cases go at the end. The
  // last rows are queries that FTS5 may refuse; their error texts are compared as strictly as the
  // items of the others.
  const Case cases[] = {
      {"u1", "\"t\"*", 200},       {"u1", "\"t\"*", 10},         {"u1", "\"a\"*", 1000},
      {"u1", "\"ta\"*", 200},      {"u1", "\"st\"*", 5},         {"u1", "\"tan\"*", 20},
      {"u1", "\"river\"*", 30},    {"u1", "tango", 3},           {"u1", "tango", 200},
      {"u1", "\"tango\"*", 0},     {"u1", "zebra", 2},           {"u1", "zebra", 200},
      {"u1", "\"red river\"", 50}, {"u1", "river NOT red", 50},  {"u1", "title:tango", 50},
      {"u1", "ta* OR st*", 20},    {"u1", "NEAR(red delta)", 9}, {"u1", " \"no\"* ", 10},
      {"u2", "zebra", 10},         {"u2", "\"t\"*", 10},         {"alice", "tango", 10},
      {"u3", "\"t\"*", 10},        {"u1", "\"", 10},             {"u1", "it's", 10},
      {"u1", "foo:bar", 10},       {"u1", "AND", 10},            {"u1", "\"ta\" *", 10},
  };
  struct Expected {
    std::vector<testing::RankedItem> items;
    std::string error;
  };
  // Collected before the store is opened, because the open replaces the table these answers come
  // from. A failed search is kept as its error text, an empty result as no items and no error.
  std::vector<Expected> expected;
  {
    auto raw = Connection::open(path.string());
    ASSERT_TRUE(raw);
    for (const auto& c : cases) {
      auto got = testing::previous_search(*raw, c.user, c.query, c.limit);
      expected.push_back(got ? Expected{*got, ""} : Expected{{}, got.error()});
    }
  }
  // The table must reach both sides of the owner rule and both kinds of end.
  EXPECT_EQ(expected[7].items.size(), 3u);
  // Here u2 owns the strongest matches, so two items for u1 mean that the reference statement
  // applies the owner before the limit.
  EXPECT_EQ(expected[10].items.size(), 2u);
  EXPECT_EQ(expected[0].items.size(), 200u);
  EXPECT_EQ(expected[22].error, "unterminated string");

  // What an attempt that was cut short left goes first.
  std::ofstream(path.string() + ".rebuild") << "not a database";
  // The store is only read: its log does not grow while the new file is made.
  std::uint64_t steps = 0;
  OpenOptions options;
  // Called while the new file is being made. The log must exist and stay under 65536 bytes at each
  // step: when the size cannot be read, file_size returns the largest number, and the check fails
  // as well. A rebuild that wrote into the store itself would push its rows through this log.
  options.progress = [&](std::uint64_t) {
    ++steps;
    std::error_code none;
    EXPECT_LT(fs::file_size(path.string() + "-wal", none), 64u * 1024) << "step " << steps;
  };
  auto db = LocalDatabase::open_file(path, options);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->rebuild().kind, Rebuild::Done);
  EXPECT_GE(steps, 1u);
  EXPECT_EQ(leftovers(path), std::vector<std::string>{});
  // No space is left behind: the old table is in no file any more.
  EXPECT_EQ(rows(*db, "PRAGMA freelist_count"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*db, "PRAGMA user_version"), std::vector<std::string>{"1"});
  // The doubled quotes stand for single ones inside the SQL text, so this looks for prefix = '1
  // 2', the option that makes FTS5 keep separate indexes of one-letter and two-letter beginnings.
  EXPECT_EQ(rows(*db, "SELECT sql LIKE '%prefix = ''1 2''%' FROM sqlite_master "
                      "WHERE name = 'fts_library_items'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*db, "SELECT name FROM sqlite_master WHERE name LIKE '%previous%'"),
            std::vector<std::string>{});
  EXPECT_EQ(rows(*db, "SELECT type FROM sqlite_master WHERE name = 'fts_library_items_owner'"),
            std::vector<std::string>{"index"});
  // All 246 rows are carried over, including the one that u1 has for alice's item. The rebuild
  // copies rows as they are and does not tidy them.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM fts_library_items"), std::vector<std::string>{"246"});
  EXPECT_TRUE(db->connection().exec(
      "INSERT INTO fts_library_items(fts_library_items) VALUES ('integrity-check')"));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.user) + " " + c.query + " " + std::to_string(c.limit));
    auto got = db->search_library_items(c.user, c.query, c.limit);
    // A query that failed before must fail now with the same text. An empty list would hide from
    // the person that the query was not understood.
    if (!expected[i].error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), expected[i].error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(testing::same_ranking(expected[i].items, *got, c.limit, db->connection(), c.query))
        << got->size() << " items against " << expected[i].items.size();
  }
}

// The rebuild happens once: a store at the version keeps its full-text
// table's pages, and a new store starts at the version.
TEST(Open, StoreAtTheVersionIsNotMigratedAgain) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  write_previous_version(path);
  // A root page is where a table starts in the file. A table that is made again gets other pages,
  // so these numbers tell a rebuild from an open that left the table alone, which the names by
  // themselves cannot.
  const std::string pages =
      "SELECT name, rootpage FROM sqlite_master WHERE name LIKE 'fts_library_items%' ORDER BY name";
  std::vector<std::string> previous_pages;
  std::vector<std::string> migrated_pages;
  {
    auto raw = Connection::open(path.string());
    ASSERT_TRUE(raw);
    previous_pages = rows(raw->handle(), pages);
  }
  {
    auto db = LocalDatabase::open_file(path);
    ASSERT_TRUE(db) << db.error();
    migrated_pages = rows(*db, pages);
  }
  // Shows that the measure works: the first open did rebuild, and the pages moved. Without this,
  // the equality after the second open could hold for a query that never changes.
  EXPECT_NE(migrated_pages, previous_pages);
  auto db = LocalDatabase::open_file(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db, pages), migrated_pages);
  EXPECT_EQ(rows(*db, "PRAGMA user_version"), std::vector<std::string>{"1"});

  auto fresh = memory_store();
  EXPECT_EQ(rows(fresh, "PRAGMA user_version"), std::vector<std::string>{"1"});
}

// The rebuild is made beside the store and takes its place only when whole:
// what keeps it from finishing leaves the store as it was (table, rows,
// index, version) and nothing beside it, and the next open that can rebuild
// does. While another instance has the store open, no rebuild starts at all.
TEST(Open, ARebuildThatCannotFinishLeavesTheStoreAsItWas) {
  // What happens around the rebuild, apart from what the store itself holds. The last two act from
  // the progress callback, so they strike when the new file already exists but is not yet in
  // place.
  enum class During {
    nothing,
    held_open,     // another instance has the store open: its lock and a connection
    stopped,       // stopped at its first step
    file_replaced  // at its first step, an empty file is put at the new file's path
  };
  struct Case {
    const char* name;
    const char* arrange;  // SQL on the previous store
    const char* undo;
    During during;
    const char* error;  // the open's error (stopped) or the rebuild's
  };
  // The rtree table is another virtual table, one the rebuild does not know how to carry over, and
  // dropping it lets the next open succeed. The other cases leave nothing in the store to undo.
  const Case cases[] = {
      {"a table it cannot copy", "CREATE VIRTUAL TABLE shapes USING rtree(id, x0, x1)", "DROP TABLE shapes",
       During::nothing, "the store holds a table this version cannot copy: shapes"},
      {"stopped", nullptr, nullptr, During::stopped, kOpenStopped.data()},
      {"another instance has the store open", nullptr, nullptr, During::held_open, kStoreInUse.data()},
      {"its new file replaced on the way", nullptr, nullptr, During::file_replaced, kNewFileReplaced.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path / kDatabaseFileName;
    write_previous_version(path);
    if (c.arrange != nullptr) {
      // The connection is a temporary and closes at the end of this statement, before the state is
      // read and the store is opened.
      ASSERT_TRUE(Connection::open(path.string())->exec(c.arrange));
    }
    // Taken after the arrangement, so it is the state the open is given. The single row is checked
    // because file_state returns no rows when the file cannot be opened, and two empty results
    // would compare as equal.
    const auto before = file_state(path);
    ASSERT_EQ(before.size(), 1u);

    StoreLock other_lock;  // none unless another instance holds it
    std::optional<Connection> other;
    if (c.during == During::held_open) {
      // Stands in for another instance in both ways it can be noticed: the shared lock on the lock
      // file, and a live connection. SQLite opens lazily, so the query is what makes the
      // connection really read the store.
      auto lock = StoreLock::open(path.string() + std::string(kLockSuffix));
      ASSERT_TRUE(lock && lock->share(nullptr).value_or(false));
      other_lock = std::move(*lock);
      auto raw = Connection::open(path.string());
      ASSERT_TRUE(raw && raw->exec("SELECT count(*) FROM saved_items_core"));
      other = std::move(*raw);
    }
    std::atomic<bool> stop{false};
    std::uint64_t steps = 0;
    OpenOptions options;
    // The options hold only the flag's address, so the flag is declared before them and outlives
    // the open. It is atomic because an open may be stopped from another thread.
    options.stop = &stop;
    options.progress = [&](std::uint64_t) {
      // Acts on the first step only, but counts them all: the count must stay 0 when another
      // instance holds the store.
      if (steps++ > 0) return;
      if (c.during == During::stopped) stop = true;
      if (c.during == During::file_replaced) {
        const fs::path next = path.string() + std::string(kRebuildSuffix);
        // Removing the file first and creating it again gives the path a different file, where
        // truncating would have kept the same one. The open has to notice that the path no longer
        // leads to what it has been writing.
        fs::remove(next);
        // The braces are needed: with parentheses this line would declare a variable named `next`
        // instead of creating the file.
        std::ofstream{next};
      }
    };
    {
      auto db = LocalDatabase::open_file(path, options);
      // Only a requested stop makes the open itself fail. In the other cases the person still gets
      // a working store, and the reason is reported through rebuild() beside it.
      if (c.during == During::stopped) {
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), c.error);
      } else {
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(db->rebuild().kind, Rebuild::Failed);
        EXPECT_EQ(db->rebuild().error, c.error);
        expect_searchable(*db);
      }
    }
    if (c.during == During::held_open) {
      EXPECT_EQ(steps, 0u);
    }
    // The other instance has to be gone before the next open, or that open would find the store in
    // use again and could not show that the rebuild is made up for.
    other.reset();
    other_lock = StoreLock();
    EXPECT_EQ(file_state(path), before);
    EXPECT_EQ(leftovers(path), std::vector<std::string>{});

    if (c.undo != nullptr) {
      ASSERT_TRUE(Connection::open(path.string())->exec(c.undo));
    }
    auto again = LocalDatabase::open_file(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rebuild().kind, Rebuild::Done);
    EXPECT_EQ(rows(*again, "PRAGMA user_version"), std::vector<std::string>{"1"});
    expect_searchable(*again);
  }
}

// The descriptors this process holds open on `file`.
std::size_t descriptors_on(const fs::path& file) {
  // Compares device and inode, not names. stat follows the links in /proc/self/fd to the open
  // files, so a descriptor is counted whatever path it was opened by. A file that does not exist
  // gives 0, and so does a /proc that cannot be listed.
  struct stat target{};
  if (::stat(file.c_str(), &target) != 0) return 0;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat held{};
    if (::stat(entry.path().c_str(), &held) == 0 && held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

// Every row of every table, the full-text table's with their rowids.
std::vector<std::string> everything(const fs::path& path) {
  // Gives each row with its table's name in front, so that a difference shows where it is. The
  // full-text rows come with their rowids, which means that a rebuild has to keep the numbers as
  // well as the texts.
  auto raw = Connection::open(path.string());
  EXPECT_TRUE(raw) << raw.error();
  if (!raw) return {};
  std::vector<std::string> out;
  for (const auto& table : kTables) {
    // The columns a previous store has too: the sign-out mark of the
    // left-behind rows came later, and an open adds it.
    const std::string columns = table == "vault_files_left_behind"
                                    ? "root, item_id, rel_path, sha256, sidecar_rel_path, sidecar_sha256, fingerprint, written_at"
                                    : "*";
    for (auto& row : rows(raw->handle(), "SELECT " + columns + " FROM " + table + " ORDER BY 1")) {
      out.push_back(table + ": " + row);
    }
  }
  for (auto& row : rows(raw->handle(), "SELECT rowid, * FROM fts_library_items ORDER BY rowid")) {
    out.push_back("fts: " + row);
  }
  return out;
}

// What a person keeps in the store beside the items: settings, the folder
// ledgers, the watched folder's records, the feed position, the outbox.
constexpr const char* kPersonsRecords =
    "INSERT INTO desktop_settings VALUES ('auth_session', '{\"token\":\"\",\"user_id\":\"u1\"}'), "
    "('vault_config', '{\"root\":\"/home/p/Markdown\"}');"
    "INSERT INTO vault_files VALUES ('previous-1', 'a.md', 'h1', NULL, NULL, 'fp-previous-1', 't1');"
    "INSERT INTO vault_files_left_behind VALUES ('/old', 'previous-2', 'b.md', 'h2', NULL, NULL, NULL, 't2');"
    "INSERT INTO intake_files VALUES ('sha-1', 'note.md', 'upload', 'saved', NULL, 'previous-3', 1, 't3');"
    "INSERT INTO change_cursor_state VALUES ('u1', 'c-9', 9, 't4');"
    "INSERT INTO offline_mutation_outbox (user_id, mutation_type, item_id, payload_json, created_at) "
    "VALUES ('u1', 'star', 'previous-4', '{}', 't5');";

// Another instance started while the rebuild runs opens the same store: it
// waits for the rebuild and then opens the rebuilt store, or ends at once
// when stopped meanwhile. It never rebuilds beside it, and nothing of the
// store is lost: every row of every table is there afterwards, in the new
// form.
TEST(Open, ASecondOpenDuringTheRebuildWaitsForItAndLosesNothing) {
  struct Case {
    const char* name;
    bool stopped;  // the second open is stopped while it waits
  };
  const Case cases[] = {{"it waits to the end", false}, {"it is stopped while it waits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path / kDatabaseFileName;
    // Needs a store at the previous form, or the first open would have nothing to rebuild, the
    // callback would not run and the second open would never start.
    ASSERT_TRUE(testing::write_previous_store(path, "u1", 300, 1000));
    ASSERT_TRUE(Connection::open(path.string())->exec(kPersonsRecords));
    const auto before = everything(path);
    // Guards against a comparison of two nearly empty lists, which would hold even if the rebuild
    // lost rows.
    ASSERT_GT(before.size(), 600u);

    std::atomic<bool> stop_second{false};
    std::atomic<bool> second_done{false};
    std::atomic<bool> second_rebuilt{false};
    // Not atomic, unlike the flags: the opener thread writes it, and the test reads it only after
    // the join, which orders the two. Inside the callback only the atomic flags are looked at.
    std::optional<Result<LocalDatabase>> second;
    std::thread opener;
    OpenOptions options;
    options.progress = [&](std::uint64_t) {
      // While the opener thread has not been joined, later steps of the rebuild return here at
      // once, so no further open is started beside it.
      if (opener.joinable()) return;
      opener = std::thread([&] {
        OpenOptions own;
        own.stop = &stop_second;
        // Would run only if the second open did a rebuild of its own, which the check after the
        // first open rules out.
        own.progress = [&](std::uint64_t) { second_rebuilt = true; };
        second = LocalDatabase::open_file(path, own);
        second_done = true;
      });
      // Until it waits for the lock, or has done what it does without one.
      while (!second_done && descriptors_on(path.string() + std::string(kLockSuffix)) < 2) {
        // Both instances live in this process, so both descriptors on the lock file can be
        // counted: one is the first open's, and a count of two means the second has reached the
        // lock as well. The rebuild is held inside this callback meanwhile, so the two are sure to
        // overlap. The loop also ends if the second open returns early, which the next check
        // reports.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(second_done) << "the second open ended during the rebuild";
      if (c.stopped) {
        // Joining here, with the rebuild still held in its callback, shows that a stopped open
        // returns without the lock. If it kept waiting for the rebuild, the two would wait for
        // each other and the test would hang.
        stop_second = true;
        opener.join();
      }
    };
    {
      auto first = LocalDatabase::open_file(path, options);
      // Joined before the assertions: one that fails leaves the test, and destroying a thread that
      // is still joinable ends the whole program.
      if (opener.joinable()) opener.join();
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(first->rebuild().kind, Rebuild::Done);
      EXPECT_FALSE(second_rebuilt);
      ASSERT_TRUE(second.has_value());
      if (c.stopped) {
        ASSERT_FALSE(*second);
        EXPECT_EQ(second->error(), kOpenStopped);
      } else {
        ASSERT_TRUE(*second) << second->error();
        // The second open finds the store already at the new form once it gets the lock, so it has
        // nothing to do. That it looks again after waiting is what keeps it from rebuilding a
        // second time.
        EXPECT_EQ((*second)->rebuild().kind, Rebuild::NotNeeded);
        // Both are on the one rebuilt file: what one writes, the other reads.
        ASSERT_TRUE((*second)->set_setting("seen", "1"));
        EXPECT_EQ(first->get_setting("seen").value_or(std::nullopt), std::optional<std::string>("1"));
        // Takes the probe out again, because the whole store is compared with its earlier rows
        // below and one extra setting would count as a difference.
        ASSERT_TRUE(first->remove_setting("seen"));
      }
      second.reset();
    }
    EXPECT_EQ(everything(path), before);
    EXPECT_EQ(rows(Connection::open(path.string())->handle(),
                   "SELECT user_version, instr(sql, 'prefix') > 0 FROM pragma_user_version, sqlite_master "
                   "WHERE name = 'fts_library_items'"),
              std::vector<std::string>{"1|1"});
    EXPECT_EQ(leftovers(path), std::vector<std::string>{});
  }
}

// A store on a disk without room for the rebuild opens as it was and says
// so, whether the room is missing from the start or runs out on the way; the
// next open with room rebuilds it. Needs root, for a small tmpfs.
TEST(Open, AFullDiskKeepsThePreviousStore) {
  // The mounts made below stay in a namespace of the test's own and are not seen by the rest of
  // the system. Without the rights for that, the test is skipped and not failed.
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root for a tmpfs of its own";
  TempDir dir;
  const fs::path made = dir.path / "made" / kDatabaseFileName;
  write_previous_version(made);
  const auto size = fs::file_size(made);
  struct Case {
    const char* name;
    std::uint64_t disk;  // bytes
    bool fill_on_the_way;
    const char* error;    // nullptr: the rebuild has room
    std::uint64_t leftover = 0;  // bytes a cut-off attempt left
  };
  const Case cases[] = {
      {"too little room from the start", size + (1u << 20), false, "MiB needed"},
      {"the disk fills on the way", 64u << 20, true, "database or disk is full"},
      // What a killed rebuild left is no reason to refuse the next.
      {"a cut-off attempt's file takes the room", 64u << 20, false, nullptr, 60u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disk = dir.path / "disk";
    fs::create_directories(disk);
    ASSERT_TRUE(testing::mount_tmpfs(disk, c.disk));
    const fs::path path = disk / kDatabaseFileName;
    // Copies the finished store, so each case starts from the same previous version and the
    // original stays as it was made.
    fs::copy_file(made, path);
    if (c.leftover > 0) {
      std::ofstream left(path.string() + ".rebuild", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (std::uint64_t written = 0; written < c.leftover; written += block.size()) left << block;
    }
    const auto before = file_state(path);
    OpenOptions options;
    options.progress = [&](std::uint64_t) {
      // Fills the disk once: the filler's presence marks that it has been done. Writing goes on in
      // blocks of 65536 bytes until one fails, and the flush after each makes the failure show at
      // that block and not later in a buffer.
      if (!c.fill_on_the_way || fs::exists(disk / "filler")) return;
      std::ofstream filler(disk / "filler", std::ios::binary);
      const std::string block(1 << 16, '\0');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    };
    {
      auto db = LocalDatabase::open_file(path, options);
      ASSERT_TRUE(db) << db.error();
      expect_searchable(*db);
      if (c.error == nullptr) {
        EXPECT_EQ(db->rebuild().kind, Rebuild::Done);
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
        testing::unmount(disk);
        continue;
      }
      EXPECT_EQ(db->rebuild().kind, Rebuild::NoSpace);
      // The two refusals differ only in their text, one naming the room needed and the other
      // passing on SQLite's message. The kind is the same for both, so a caller need not read the
      // text to know that space is the cause.
      EXPECT_NE(db->rebuild().error.find(c.error), std::string::npos) << db->rebuild().error;
    }
    EXPECT_EQ(file_state(path), before);
    EXPECT_EQ(leftovers(path), std::vector<std::string>{});
    testing::unmount(disk);
  }
  // The original lies outside the small disks and has not been opened as a store since it was
  // written, so it is still at the previous version. With room, the same data does rebuild, which
  // shows that only the space was at fault above.
  auto roomy = LocalDatabase::open_file(made);
  ASSERT_TRUE(roomy) << roomy.error();
  EXPECT_EQ(roomy->rebuild().kind, Rebuild::Done);
}

// A store file that can only be read opens read-only as it was: search
// answers, writes fail with SQLite's text, nothing is made beside it.
// A home on another disk, or a Library or support folder moved elsewhere
// and linked back: the store opens on disk wherever the folders above it
// lead, and its log, a rebuild of an older store and a damaged copy set
// aside all live beside it there. Only a link at the store's own name or
// its log's is never followed.
TEST(Open, FoldersReachedThroughLinksHoldTheStoreOnDisk) {
  enum class Linked { Home, Library, SupportFolder, SupportFolderEndingInASpace };
  struct Case {
    const char* name;
    Linked linked;
  };
  const Case cases[] = {
      {"the home", Linked::Home},
      {"the Library folder", Linked::Library},
      {"the support folder", Linked::SupportFolder},
      {"a support folder whose name ends with a space", Linked::SupportFolderEndingInASpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path disk = dir.path / "other disk";
    const fs::path home = dir.path / "home";
    const std::string support_name =
        c.linked == Linked::SupportFolderEndingInASpace ? "com.corvenly.desktop " : "com.corvenly.desktop";
    // The folder where the files must really end up, reached without any link. The checks look
    // here, while the store is opened through the linked path.
    fs::path real;
    switch (c.linked) {
      // Behind the link there is only an empty folder, so the open also has to create Library,
      // Application Support and the support folder through it.
      case Linked::Home:
        fs::create_directories(disk / "pat");
        fs::create_directory_symlink(disk / "pat", home);
        real = disk / "pat" / "Library" / "Application Support" / support_name;
        break;
      case Linked::Library:
        fs::create_directories(disk / "Library");
        fs::create_directories(home);
        fs::create_directory_symlink(disk / "Library", home / "Library");
        real = disk / "Library" / "Application Support" / support_name;
        break;
      case Linked::SupportFolder:
      // The last folder itself is the link, the one right above the store's file. The variant with
      // the trailing space shares this code and shows that the name is used byte for byte, never
      // trimmed.
      case Linked::SupportFolderEndingInASpace:
        fs::create_directories(disk / support_name);
        fs::create_directories(home / "Library" / "Application Support");
        fs::create_directory_symlink(disk / support_name, home / "Library" / "Application Support" / support_name);
        real = disk / support_name;
        break;
    }
    const fs::path file = home / "Library" / "Application Support" / support_name / kDatabaseFileName;
    {
      auto db = LocalDatabase::open_at_start(file, {}, kNow);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->set_setting("vault_config", R"({"enabled":true})"));
      // symlink_status does not follow a link at the last name, so this is true only for a real
      // file. The log is looked for in the same real folder, because SQLite needs the two side by
      // side.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / kDatabaseFileName)));
      EXPECT_TRUE(fs::exists(real / (std::string(kDatabaseFileName) + "-wal")));
      // Damage met while it runs: set aside beside it, the device's rows
      // taken over through the same folders.
      const auto moved = db->set_aside_and_start_fresh(kNow, "database disk image is malformed");
      ASSERT_TRUE(moved) << moved.error().error;
      ASSERT_TRUE(db->set_aside());
      // Only the file name is taken from the report, since its path may run through the link.
      // Looking for it in the real folder shows that the damaged copy was moved beside the store
      // and not to another disk.
      EXPECT_TRUE(fs::is_regular_file(real / db->set_aside()->file.filename()));
      // One row: the vault_config setting written above is all this device had to carry over into
      // the fresh store.
      EXPECT_EQ(db->set_aside()->taken.rows, 1u);
      EXPECT_EQ(db->get_setting("vault_config").value_or(std::nullopt), R"({"enabled":true})");
    }
    auto again = LocalDatabase::open_at_start(file, {}, kNow);
    ASSERT_TRUE(again) << again.error();
    // The fresh store is whole, so a later start sets nothing aside, and the setting is still
    // there after being closed and opened again.
    EXPECT_FALSE(again->set_aside());
    EXPECT_EQ(again->get_setting("vault_config").value_or(std::nullopt), R"({"enabled":true})");
  }
  // A link at the store's log is still never followed.
  TempDir dir;
  fs::create_directories(dir.path / "elsewhere");
  const fs::path file = dir.path / kDatabaseFileName;
  // Makes the store and closes it again within the statement. The link below can only be created
  // if the log's name is free, which it is after the last connection has closed.
  ASSERT_TRUE(LocalDatabase::open_file(file));
  // The link's target does not exist. An open that followed it would create the log in the other
  // folder, so the last check looks for exactly that file.
  fs::create_symlink(dir.path / "elsewhere" / "log", file.string() + "-wal");
  const auto opened = LocalDatabase::open_file(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere" / "log"));
}

TEST(Open, AReadOnlyStoreOpensAsItWas) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  write_previous_version(path);
  const auto before = file_state(path);
  // Permission bits do not stop root from writing. For root the file is therefore covered by a
  // read-only mount of itself, for anyone else the write permission is taken away.
  const bool root = ::geteuid() == 0;
  if (root) {
    if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "root without a mount namespace";
    ASSERT_TRUE(testing::bind_read_only(path));
  } else {
    fs::permissions(path, fs::perms::owner_read);
  }
  {
    auto db = LocalDatabase::open_file(path);
    ASSERT_TRUE(db) << db.error();
    // The store is at the previous version and would be rebuilt if it could be written. The kind
    // tells this apart from a rebuild that was tried and failed.
    EXPECT_EQ(db->rebuild().kind, Rebuild::ReadOnly);
    expect_searchable(*db);
    const auto write = db->set_setting("k", "1");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "attempt to write a readonly database");
  }
  // Undone before the state is read and the folder removed: a mounted file cannot be deleted, and
  // a bare connection to a store that uses a log may need to write beside it.
  if (root) {
    testing::unmount(path);
  } else {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(file_state(path), before);
  EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

// --- The item record's JSON ----------------------------------------------------

LocalLibraryItem defaults_of(std::string id) {
  // Leaves the owner at the record's default, "local-user", where item() would put "u1", because a
  // JSON record without a user_id has to be read that way. The two time stamps are what the reader
  // fills in from the clock.
  LocalLibraryItem it;
  it.id = std::move(id);
  it.saved_at = kNow;
  it.updated_at = kNow;
  return it;
}

TEST(LibraryItemJson, ReadingTable) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: read succeeds
    void (*adjust)(LocalLibraryItem&);
  };
  // For cases that expect the plain defaults, and for those that expect an error, where it is not
  // called. The adjusters capture nothing, so they convert to the plain function pointer in the
  // table.
  const auto none = [](LocalLibraryItem&) {};
  // A valid 28-element array with one element too many; and one whose third
  // element is wrong, whose error comes before the length error.
  const std::string big29 = [] {
    // The array form goes by position, so the names are listed in the order of the record's
    // fields. The values are taken from a written default item, which makes all 28 valid and
    // leaves the extra element as the only thing wrong.
    const char* const names[] = {"id",
                                 "user_id",
                                 "source_type",
                                 "url",
                                 "guid",
                                 "title",
                                 "author",
                                 "excerpt",
                                 "content",
                                 "summary",
                                 "transcript",
                                 "custody_state",
                                 "processing_depth",
                                 "space_id",
                                 "notes",
                                 "visual_map",
                                 "visual_map_status",
                                 "marks_json",
                                 "marks_status",
                                 "audio_status",
                                 "audio_path",
                                 "read_progress_pct",
                                 "is_read",
                                 "is_starred",
                                 "source_sha256",
                                 "saved_at",
                                 "updated_at",
                                 "fingerprint"};
    const json::Json object = *json::parse(write_library_item(defaults_of("a")));
    json::Json array = json::Json::array();
    for (const char* name : names) array.push_back(object.at(name));
    array.push_back(1);
    return array.dump();
  }();
  const std::string bad29 = [&] {
    json::Json array = json::Json::parse(big29);
    // Position 2 is source_type, which must be a string. With 29 elements as well, the array has
    // two things wrong, and the expected text fixes which of them is reported: the element.
    array[2] = 3;
    return array.dump();
  }();
  // Rules behind the rows: null clears an optional text but is an error for a required one.
  // "marks" is another name for marks_json, so giving both is a duplicate even when both are null.
  // The flags are lenient: a non-zero integer such as -3 is true, while 1.0, "true", null or
  // 18446744073709551615, too large for a signed 64-bit number, read as false. Progress is strict
  // and takes whole numbers in that range only. Key names count exactly, so "ID" leaves id missing
  // and "USER_ID" is ignored.
  const Case cases[] = {
      {R"({"id":"a"})", nullptr, none},
      {R"(["a"])", nullptr, none},
      {R"({"id":"a","user_id":null})", "invalid type: null, expected a string", none},
      {R"({"id":"a","author":null})", nullptr, none},
      {R"({"id":"a","marks":[1, 2]})", nullptr,
       [](LocalLibraryItem& i) { i.marks_json = "[1,2]"; }},
      {R"({"id":"a","marks":"[ 1 ]"})", nullptr,
       [](LocalLibraryItem& i) { i.marks_json = "[ 1 ]"; }},
      {R"({"id":"a","marks":1,"marks_json":"x"})", "duplicate field `marks_json`", none},
      {R"({"id":"a","marks":null,"marks_json":null})", "duplicate field `marks_json`", none},
      {R"({"id":"a","visual_map":{"b":1,"a":{"d":true,"c":null}}})", nullptr,
       [](LocalLibraryItem& i) { i.visual_map = R"({"a":{"c":null,"d":true},"b":1})"; }},
      {R"({"id":"a","visual_map":""})", nullptr, [](LocalLibraryItem& i) { i.visual_map = ""; }},
      {R"({"id":"a","visual_map":null})", nullptr, none},
      {R"({"id":"a","is_read":1})", nullptr, [](LocalLibraryItem& i) { i.is_read = true; }},
      {R"({"id":"a","is_read":0})", nullptr, none},
      {R"({"id":"a","is_read":-3})", nullptr, [](LocalLibraryItem& i) { i.is_read = true; }},
      {R"({"id":"a","is_read":1.0})", nullptr, none},
      {R"({"id":"a","is_read":18446744073709551615})", nullptr, none},
      {R"({"id":"a","is_read":"true"})", nullptr, none},
      {R"({"id":"a","is_read":null,"is_starred":{}})", nullptr, none},
      {R"({"id":"a","is_starred":true})", nullptr,
       [](LocalLibraryItem& i) { i.is_starred = true; }},
      {R"({"id":"a","read_progress_pct":42})", nullptr,
       [](LocalLibraryItem& i) { i.read_progress_pct = 42; }},
      {R"({"id":"a","read_progress_pct":-5})", nullptr,
       [](LocalLibraryItem& i) { i.read_progress_pct = -5; }},
      {R"({"id":"a","read_progress_pct":null})", nullptr, none},
      {R"({"id":"a","read_progress_pct":42.5})",
       "invalid type: floating point `42.5`, expected i64", none},
      {R"({"id":"a","read_progress_pct":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", none},
      {R"({"id":"a","read_progress_pct":"5"})", "invalid type: string \"5\", expected i64", none},
      {R"({"ID":"a","Id":"b"})", "missing field `id`", none},
      {R"({"id":"a","kept_at":{"deep":[1,{"x":null}]},"USER_ID":5})", nullptr, none},
      {R"({"user_id":1,"author":2})", "invalid type: integer `2`, expected a string", none},
      {R"({"author":2})", "invalid type: integer `2`, expected a string", none},
      {R"({"id":"a","title":null})", "invalid type: null, expected a string", none},
      {R"({"id":"a","saved_at":"2020","guid":"","custody_state":"kept"})", nullptr,
       [](LocalLibraryItem& i) {
         i.saved_at = "2020";
         i.custody_state = "kept";
       }},
      {"[]", "invalid length 0, expected struct LocalLibraryItem with 28 elements", none},
      {big29.c_str(), "invalid length 29, expected fewer elements in array", none},
      {bad29.c_str(), "invalid type: integer `3`, expected a string", none},
      {R"(["a","u2",null])", "invalid type: null, expected a string", none},
      {R"(["a","u2"])", nullptr, [](LocalLibraryItem& i) { i.user_id = "u2"; }},
      {R"("a")", "invalid type: string \"a\", expected struct LocalLibraryItem", none},
      {"null", "invalid type: null, expected struct LocalLibraryItem", none},
      {"7", "invalid type: integer `7`, expected struct LocalLibraryItem", none},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed) << c.input;
    auto got = read_library_item(*parsed, kClock);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error();
    // Starts from the defaults and changes only what the case names, so the comparison also fails
    // if an input touched a field it did not mention.
    LocalLibraryItem expected = defaults_of("a");
    c.adjust(expected);
    EXPECT_EQ(*got, expected) << c.input;
  }
}

// The list must be an array; each element is read on its own, and one that
// cannot be read is left out and counted without keeping the others out.
TEST(LibraryItemJson, ListReading) {
  struct Case {
    const char* input;
    const char* error;
    std::vector<std::string> ids;
    std::uint64_t skipped;
  };
  // In the last row, a has a null title and c a progress given as text. Both are left out and
  // counted, while b and d, which come after them, are still read. Only something other than an
  // array fails the whole read.
  const Case cases[] = {
      {"[]", nullptr, {}, 0},
      {R"([{"id":"a"},["b"]])", nullptr, {"a", "b"}, 0},
      {R"({"id":"a"})", "invalid type: map, expected a sequence", {}, 0},
      {R"("x")", "invalid type: string \"x\", expected a sequence", {}, 0},
      {R"([{"id":"a"},"x"])", nullptr, {"a"}, 1},
      {R"([{"id":"a"},{}])", nullptr, {"a"}, 1},
      {R"([{"id":"a","title":null},{"id":"b","title":"B"},{"id":"c","read_progress_pct":"5"},{"id":"d"}])", nullptr,
       {"b", "d"}, 2},
  };
  for (const auto& c : cases) {
    auto got = read_library_items(*json::parse(c.input), kClock);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      std::vector<std::string> ids;
      for (const auto& item : got->items) ids.push_back(item.id);
      EXPECT_EQ(ids, c.ids) << c.input;
      EXPECT_EQ(got->skipped, c.skipped) << c.input;
    }
  }
}

TEST(LibraryItemJson, DefaultTimeStamps) {
  auto parsed = json::parse(R"({"id":"a"})");
  // Five seconds before the epoch. The default stamps stop at 1970-01-01T00:00:00Z and do not give
  // a year before it.
  const FixedClock before_epoch(-5000);
  auto got = read_library_item(*parsed, before_epoch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->saved_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(got->updated_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(default_pending_status(), "pending");
}

TEST(LibraryItemJson, WritingKeepsAll28KeysInOrder) {
  // The exact text is the contract: the order of the keys, null for an absent optional, and
  // marks_json under that name rather than its other one. A reader that goes by position relies on
  // the same order.
  EXPECT_EQ(write_library_item(defaults_of("a")),
            R"({"id":"a","user_id":"local-user","source_type":"article","url":"","guid":"",)"
            R"("title":"","author":null,"excerpt":null,"content":null,"summary":null,)"
            R"("transcript":null,"custody_state":"arrived","processing_depth":"annotated",)"
            R"("space_id":null,"notes":null,"visual_map":null,"visual_map_status":"pending",)"
            R"("marks_json":null,"marks_status":"pending","audio_status":null,"audio_path":null,)"
            R"("read_progress_pct":null,"is_read":false,"is_starred":false,"source_sha256":null,)"
            R"("saved_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00Z",)"
            R"("fingerprint":null})");
  EXPECT_EQ(write_optional_library_item(std::nullopt), "null");
  EXPECT_EQ(write_library_items({}), "[]");
  LocalLibraryItem negative = defaults_of("b");
  negative.read_progress_pct = -7;
  EXPECT_NE(write_library_items({negative, negative}).find("\"read_progress_pct\":-7"),
            std::string::npos);
}

TEST(LibraryItemJson, RoundTripTurnsStructuresIntoText) {
  LocalLibraryItem full = full_item();
  auto first = read_library_item(*json::parse(write_library_item(full)), kClock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, full);

  // An object or an array given for these two fields is kept as compact text with its keys sorted,
  // so {"b":1,"a":2} becomes {"a":2,"b":1}. Writing then yields a string, and reading a string
  // takes it as it is, so a second round changes nothing more.
  auto structured = read_library_item(
      *json::parse(R"({"id":"a","visual_map":{"z":[1,2]},"marks":[{"b":1,"a":2}]})"), kClock);
  ASSERT_TRUE(structured);
  auto again = read_library_item(*json::parse(write_library_item(*structured)), kClock);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->visual_map, R"({"z":[1,2]})");
  EXPECT_EQ(again->marks_json, R"([{"a":2,"b":1}])");
  EXPECT_EQ(*again, *structured);
}

TEST(LibraryItemJson, WritingInvalidUtf8NeverThrows) {
  LocalLibraryItem bad = defaults_of("a");
  // C3 opens a two-byte character whose second byte is missing. The writer puts U+FFFD, the bytes
  // EF BF BD, in its place, so one broken title cannot keep the rest of the record or the list
  // from being written.
  bad.title = "caf\xC3";
  bad.marks_json = "\xFF\xFE";
  std::string out;
  EXPECT_NO_THROW(out = write_library_item(bad));
  EXPECT_NE(out.find("\"title\":\"caf\xEF\xBF\xBD\""), std::string::npos) << out;
  EXPECT_NO_THROW(out = write_library_items({bad}));
}

// --- Library mirror ------------------------------------------------------------

TEST(Mirror, SecondWriteFollowsEachColumnRule) {
  auto db = memory_store();
  ASSERT_TRUE(db.upsert_library_items_batch({full_item()}));
  // Carries a title and little else, so nearly every column meets the case of a value that is
  // missing in the second write. The expected record below starts from the first write and spells
  // out which columns follow the new one.
  LocalLibraryItem sparse = item("a1", "u1", "Renamed");
  sparse.saved_at = "2024-03-01T00:00:00Z";
  auto count = db.upsert_library_items_batch({sparse});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);

  auto got = db.get_library_item("u1", "a1");
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error());
  LocalLibraryItem expected = full_item();
  // Replaced (NULL clears):
  expected.title = "Renamed";
  expected.source_type = "article";
  expected.url = "";
  expected.guid = "a1";  // empty guid stores the id
  expected.author.reset();
  expected.excerpt.reset();
  expected.custody_state = "arrived";
  expected.processing_depth = "annotated";
  expected.space_id.reset();
  expected.notes.reset();
  expected.visual_map_status = "pending";
  expected.marks_status = "pending";
  expected.audio_status = "none";
  expected.is_read = false;
  expected.is_starred = false;
  expected.saved_at = "2024-03-01T00:00:00Z";
  expected.updated_at = kNow;
  // The fingerprint is the write's own: a write without one leaves the
  // row's version unknown, so the old fingerprint never names new texts.
  expected.fingerprint.reset();
  // Kept when NULL arrives: content, summary, transcript, visual_map, marks,
  // audio_path, read_progress_pct, source_sha256.
  EXPECT_EQ(**got, expected);

  // The full-text row holds the texts the item has now: the kept content
  // and summary, the replaced others.
  EXPECT_EQ(rows(db,
                 "SELECT title, author, excerpt, content, summary, notes "
                 "FROM fts_library_items"),
            std::vector<std::string>{"Renamed|||quince marmalade|fruit summary|"});
  // The second write had no content, yet its word still finds the item: the full-text row has to
  // be built from the texts stored after the write and not from the incoming record. Had it used
  // the record, "quince" would have stopped matching.
  auto by_content = db.search_library_items("u1", "quince", 10);
  ASSERT_TRUE(by_content);
  EXPECT_EQ(ids_of(*by_content), std::vector<std::string>{"a1"});
  auto by_title = db.search_library_items("u1", "renamed", 10);
  ASSERT_TRUE(by_title);
  ASSERT_EQ(by_title->size(), 1u);
  EXPECT_EQ((*by_title)[0].content, "quince marmalade");
}

TEST(Mirror, RepeatedIdInOneBatchAppliesOnTop) {
  auto db = memory_store();
  LocalLibraryItem first = item("x", "u1", "first");
  first.content = "kept text";
  // Both records are applied in order within one transaction. The second has no content, so the
  // first one's is kept, exactly as if they had come in two batches, and only one full-text row is
  // left for the item.
  ASSERT_TRUE(db.upsert_library_items_batch({first, item("x", "u1", "second")}));
  auto got = db.get_library_item("u1", "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->title, "second");
  EXPECT_EQ((*got)->content, "kept text");
  EXPECT_EQ(rows(db, "SELECT title, content FROM fts_library_items"),
            std::vector<std::string>{"second|kept text"});
}

// Words that only the stored texts hold keep matching after a rewrite that
// brings none; words of texts that were replaced or cleared stop matching.
TEST(Mirror, FullTextRowFollowsTheStoredTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> content, summary, excerpt;  // of the rewrite
    std::vector<std::pair<const char*, bool>> matches;     // query, found
  };
  // Content and summary are kept when the rewrite has none, but an empty text is a value and
  // replaces them. The excerpt has no such rule: a rewrite without one clears it, so "pear" stops
  // matching in the first case and is found in the last only because it is sent again.
  const Case cases[] = {
      {"nothing new", std::nullopt, std::nullopt, std::nullopt,
       {{"quince", true}, {"plum", true}, {"pear", false}}},
      {"new content", "damson jam", std::nullopt, std::nullopt,
       {{"quince", false}, {"damson", true}, {"plum", true}}},
      {"new summary", std::nullopt, "apricot", std::nullopt,
       {{"quince", true}, {"plum", false}, {"apricot", true}}},
      {"empty texts", "", "", std::nullopt, {{"quince", false}, {"plum", false}}},
      {"excerpt again", std::nullopt, std::nullopt, "pear", {{"quince", true}, {"pear", true}}},
  };
  for (const auto& c : cases) {
    // The plain statements find and replace the old row in another way, so each case runs on both
    // and must give the same matches. The row count catches a rewrite that adds a row instead of
    // replacing one.
    for (bool plain : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " (plain statements)" : ""));
      TempDir dir;
      LocalDatabase db = plain ? plain_form_store(dir) : memory_store();
      LocalLibraryItem first = item("a1", "u1", "orchard");
      first.content = "quince marmalade";
      first.summary = "plum";
      first.excerpt = "pear";
      LocalLibraryItem again = item("a1", "u1", "orchard");
      again.content = c.content;
      again.summary = c.summary;
      again.excerpt = c.excerpt;
      ASSERT_TRUE(db.upsert_library_items_batch({first}));
      ASSERT_TRUE(db.upsert_library_items_batch({again}));
      EXPECT_EQ(rows(db, "SELECT count(*) FROM fts_library_items"),
                std::vector<std::string>{"1"});
      for (const auto& [query, found] : c.matches) {
        auto got = db.search_library_items("u1", query, 10);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), found ? 1u : 0u) << query;
      }
    }
  }
}

TEST(Mirror, EmptyBatchChangesNothing) {
  auto db = memory_store();
  auto count = db.upsert_library_items_batch({});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(rows(db, "SELECT count(*) FROM saved_items_core"), std::vector<std::string>{"0"});
}

TEST(Mirror, FailingStatementLeavesNothingOfTheBatch) {
  auto db = memory_store();
  ASSERT_TRUE(db.upsert_library_items_batch({item("old", "u1", "before")}));
  // The trigger fires late on purpose: two items have gone through, and one of them rewrote an
  // existing item. A TEMP trigger belongs to this connection, the one the store writes with, and
  // the raised text comes back as the error.
  exec(db,
       "CREATE TEMP TRIGGER boom BEFORE INSERT ON saved_items_audio WHEN NEW.item_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto result = db.upsert_library_items_batch(
      {item("good", "u1", "fine"), item("old", "u1", "after"), item("bad", "u1", "x")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "boom");
  EXPECT_EQ(rows(db, "SELECT id, title FROM saved_items_core"),
            std::vector<std::string>{"old|before"});
  EXPECT_EQ(rows(db, "SELECT item_id, title FROM fts_library_items"),
            std::vector<std::string>{"old|before"});
  // The one row left belongs to "old". The failed batch had written content rows for "good" as
  // well, and they are gone with it.
  EXPECT_EQ(rows(db, "SELECT count(*) FROM saved_items_content"), std::vector<std::string>{"1"});
}

TEST(Mirror, IdOfAnotherOwnerKeepsTheStoredOwner) {
  auto db = memory_store();
  ASSERT_TRUE(db.upsert_library_items_batch({item("x", "alice", "apple")}));
  // The id alone is the key of the core table, so the second write changes alice's item and does
  // not make one for bob. Texts follow the newest write, the owner stays the first, and the child
  // tables follow the stored owner. Only the full-text rows are kept per writer, which leaves one
  // for each.
  ASSERT_TRUE(db.upsert_library_items_batch({item("x", "bob", "banana")}));
  EXPECT_EQ(rows(db, "SELECT user_id, title FROM saved_items_core"),
            std::vector<std::string>{"alice|banana"});
  EXPECT_EQ(rows(db,
                 "SELECT DISTINCT user_id FROM saved_items_audio UNION ALL "
                 "SELECT DISTINCT user_id FROM saved_items_content"),
            (std::vector<std::string>{"alice", "alice"}));
  EXPECT_EQ(rows(db, "SELECT user_id, title FROM fts_library_items ORDER BY user_id"),
            (std::vector<std::string>{"alice|apple", "bob|banana"}));

  // Alice's full-text row still says "apple", so that word finds the item, but what is returned is
  // the stored item with its present title. Bob's row matches "banana", yet the item is not his,
  // so the search drops it.
  auto alice = db.search_library_items("alice", "apple", 10);
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->size(), 1u);
  EXPECT_EQ((*alice)[0].title, "banana");
  auto bob = db.search_library_items("bob", "banana", 10);
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->empty());
  auto bob_get = db.get_library_item("bob", "x");
  ASSERT_TRUE(bob_get);
  EXPECT_FALSE(bob_get->has_value());
}

TEST(Mirror, DeleteHonoursTheOwner) {
  struct Case {
    const char* user;
    bool deleted;
    const char* remaining_fts;
  };
  // Bob cannot delete what is alice's, and the call reports false without an error. The local user
  // may delete an item of any owner, and the full-text row that goes is the one under alice's
  // name.
  const Case cases[] = {
      {"bob", false, "x|alice"},
      {"alice", true, ""},
      {"local-user", true, ""},
  };
  for (const auto& c : cases) {
    auto db = memory_store();
    ASSERT_TRUE(db.upsert_library_items_batch({item("x", "alice", "t")}));
    auto deleted = db.delete_library_item(c.user, "x");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, c.deleted) << c.user;
    auto fts = rows(db, "SELECT item_id || '|' || user_id FROM fts_library_items");
    EXPECT_EQ(fts.empty() ? "" : fts[0], c.remaining_fts) << c.user;
    EXPECT_EQ(rows(db, "SELECT count(*) FROM saved_items_content")[0], c.deleted ? "0" : "1");
  }
  auto db = memory_store();
  auto absent = db.delete_library_item("alice", "nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(Mirror, ListOrdersFiltersAndClamps) {
  auto db = memory_store();
  std::vector<LocalLibraryItem> items;
  for (int i = 0; i < 5001; ++i) {
    // Starting at 10000 gives all ids five digits, so that sorting them as text is the same as
    // sorting them as numbers.
    LocalLibraryItem it = item("i" + std::to_string(10000 + i), "u1");
    it.saved_at = "2020-01-01";
    items.push_back(it);
  }
  // Time stamps are compared as text, newest first, so "2030" comes before "2020-01-01". These two
  // share theirs, and the id decides: a before b, although b is written first.
  LocalLibraryItem newest = item("b", "u1");
  newest.saved_at = "2030";
  newest.space_id = "";
  LocalLibraryItem tie = item("a", "u1");
  tie.saved_at = "2030";
  tie.space_id = "s";
  items.push_back(newest);
  items.push_back(tie);
  items.push_back(item("other", "u2"));
  ASSERT_TRUE(db.upsert_library_items_batch(items));

  struct Case {
    std::optional<std::string> space;
    std::uint64_t limit;
    std::size_t count;
    std::vector<std::string> first;
  };
  // The limit is held between 1 and 5000: 0 gives one item and 10000 gives 5000 of the 5003. No
  // space means no filter, while an empty one is a filter of its own and finds only the item
  // stored with an empty space.
  const Case cases[] = {
      {std::nullopt, 0, 1, {"a"}},
      {std::nullopt, 3, 3, {"a", "b", "i10000"}},
      {std::nullopt, 10000, 5000, {"a", "b"}},
      {std::string(""), 100, 1, {"b"}},
      {std::string("s"), 100, 1, {"a"}},
      {std::string("none"), 100, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = db.list_library_items("u1", c.space, c.limit);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), c.count) << c.limit;
    auto ids = ids_of(*got);
    // Only the head of a long list is compared. Cutting to the shorter of the two lengths never
    // pads the list, so a result with too few items still differs.
    ids.resize(std::min(ids.size(), c.first.size()));
    EXPECT_EQ(ids, c.first) << c.limit;
  }
  auto count = db.count_library_items("u1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5003u);
  // Blank queries are the list, with the list's clamp.
  for (const char* blank : {"", "  ", "\t\n", "\xE3\x80\x80\xC2\xA0"}) {
    // Asks for 300 because a real search stops at 200: getting them all shows that the call went
    // to the list. The last blank is an ideographic space followed by a no-break space, so blank
    // covers more than ASCII white space.
    auto got = db.search_library_items("u1", blank, 300);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 300u);
    EXPECT_EQ((*got)[0].id, "a");
  }
}

TEST(Mirror, SearchRanksClampsAndIsolatesOwners) {
  for (const StoreKind kind : kStoreKinds) {
    TempDir dir;
    auto db = store_of_kind(kind, dir);
    std::vector<LocalLibraryItem> items;
    for (int i = 0; i < 250; ++i) items.push_back(item("m" + std::to_string(i), "u1", "common"));
    LocalLibraryItem strong = item("strong", "u1", "zebra zebra zebra");
    LocalLibraryItem weak = item("weak", "u1", "zebra");
    // Both items hold the word, but this one only once and among many others. bm25 rates a match
    // lower in a longer row, so it must come after the short title that repeats the word. It also
    // holds "longer", which the NOT query uses to drop it.
    weak.content = "a much longer text about many other things and then some more words";
    items.push_back(weak);
    items.push_back(strong);
    items.push_back(item("theirs", "u2", "zebra common"));
    ASSERT_TRUE(db.upsert_library_items_batch(items));

    struct Case {
      const char* user;
      const char* query;
      std::uint64_t limit;
      std::vector<std::string> ids;  // checked when count is 0
      std::size_t count;
    };
    // A search gives at least 1 and at most 200 items: u1 has 250 matches for "common" and gets
    // 200 for 1000 as well as for 10000. White space around a query does not matter, and a query
    // that names the user_id column does not reach another owner's rows.
    const Case cases[] = {
        {"u1", "zebra", 10, {"strong", "weak"}, 0},
        {"u1", "  zeb*  ", 10, {"strong", "weak"}, 0},
        {"u1", "zebra", 0, {"strong"}, 0},
        {"u1", "common", 1000, {}, 200},
        {"u1", "common", 10000, {}, 200},
        {"u2", "zebra", 10, {"theirs"}, 0},
        {"u1", "user_id:u2", 10, {}, 0},
        {"u3", "zebra", 10, {}, 0},
        {"u1", "zebra NOT longer", 10, {"strong"}, 0},
    };
    for (const auto& c : cases) {
      auto got = db.search_library_items(c.user, c.query, c.limit);
      ASSERT_TRUE(got) << c.query << ": " << got.error();
      if (c.count != 0) {
        EXPECT_EQ(got->size(), c.count) << c.query;
      } else {
        EXPECT_EQ(ids_of(*got), c.ids) << c.query;
      }
    }
  }
}

// Every match's bm25 score, by full-text rowid.
std::map<std::int64_t, double> bm25_scores(sqlite3* handle, const std::string& query) {
  // Keyed by rowid, so the first and last keys are the lowest and highest rowid among the matches.
  // There is no owner in this query: the rank readers are compared over all rows.
  std::map<std::int64_t, double> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle,
                               "SELECT rowid, bm25(fts_library_items) FROM fts_library_items "
                               "WHERE fts_library_items MATCH ?1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, query.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) out[sqlite3_column_int64(stmt, 0)] = sqlite3_column_double(stmt, 1);
  sqlite3_finalize(stmt);
  return out;
}

// The rank readers' order is bm25's: the scores of the rows they keep, in
// their order, are the best `limit` bm25 scores in ascending order, on rows
// with ties (equal texts), rows of every length, a gap in the rowids, and
// any number of ranges. Queries of several phrases and bad queries are
// left to the store's own statement.
TEST(Search, RankReadersOrderRowsAsBm25) {
  TempDir dir;
  const fs::path path = dir.path / kDatabaseFileName;
  {
    auto db = LocalDatabase::open_file(path);
    ASSERT_TRUE(db) << db.error();
    auto items = search_library();
    // Thirty rows with identical texts get identical scores. They show that the order among equals
    // is left open, while the scores themselves still have to match.
    for (int i = 0; i < 30; ++i) items.push_back(item("tie" + std::to_string(i), "u1", "tango table tale"));
    ASSERT_TRUE(db->upsert_library_items_batch(items));
    // Removes forty items from the middle of the library. The rowids then have a gap, which a
    // division into equal ranges of rowids has to cope with.
    for (int i = 100; i < 140; ++i) ASSERT_TRUE(db->delete_library_item("u1", "s" + std::to_string(i)));
  }
  auto store = Connection::open(path.string());
  ASSERT_TRUE(store);
  struct Case {
    const char* query;
    std::int64_t limit;
  };
  const Case cases[] = {{"\"t\"*", 200}, {"\"t\"*", 7},   {"\"ta\"*", 50},          {"\"tan\"*", 200},
                        {"tango", 1},      {"zebra", 200},  {"\"red river\"", 200}, {"title:tango", 40},
                        {"\"no\"*", 10},   {"table", 100}};
  for (const std::size_t count : {1u, 3u, 4u}) {
    auto readers = RankReaders::open(path.string(), count);
    ASSERT_TRUE(readers);
    const auto all = bm25_scores(store->handle(), "\"t\"*");
    ASSERT_GT(all.size(), 200u);
    const std::int64_t first = all.begin()->first;
    const std::int64_t last = all.rbegin()->first;
    for (const auto& c : cases) {
      const auto scores = bm25_scores(store->handle(), c.query);
      std::vector<double> expected;
      // FTS5's bm25 is lower for a better match, so ascending order puts the best first, and
      // cutting after the sort keeps the best `limit` of all matches.
      for (const auto& [rowid, score] : scores) expected.push_back(score);
      std::sort(expected.begin(), expected.end());
      if (expected.size() > static_cast<std::size_t>(c.limit)) expected.resize(static_cast<std::size_t>(c.limit));

      const auto ranked = readers->rank(c.query, c.limit, first, last);
      ASSERT_TRUE(ranked) << c.query;
      std::vector<double> got;
      // Scores are compared and not rowids, because rows with the same text may come in any order.
      // Looking them up with at() also fails for a rowid that did not match the query at all. The
      // set in the next check finds a row that two ranges both returned, which equal scores could
      // hide.
      for (const std::int64_t rowid : *ranked) got.push_back(scores.at(rowid));
      EXPECT_EQ(got, expected) << c.query << " over " << count << " ranges";
      EXPECT_EQ(std::set<std::int64_t>(ranked->begin(), ranked->end()).size(), ranked->size()) << c.query;
    }
    // One row's range, wider than the rows, and more readers than rowids.
    const auto one = readers->rank("zebra", 10, first, first);
    ASSERT_TRUE(one);
    EXPECT_LE(one->size(), 1u);
    // No result is the sign for the caller to use its own statement. Without quotes, "red river"
    // is two phrases and belongs here, while the quoted form is a single phrase and is ranked
    // above. Bad queries are also turned away without an error text, so that the store's statement
    // is the one to report it.
    for (const char* other : {"river NOT red", "ta* OR st*", "NEAR(red delta)", "red river", "\"", "foo:bar"}) {
      EXPECT_FALSE(readers->rank(other, 10, first, last)) << other;
    }
  }
}

// Calls `commit` once, at the `at`-th start or end of a statement on the
// connection it traces (counting from 0); counts them all. The full-text
// table's own statements (their tables named with the schema) run inside
// the search's and are not counted.
struct CommitAt {
  // With -1 the count never equals it, so the commit does not run and the hook only counts.
  int at = -1;
  std::function<void()> commit;
  int seen = 0;

  static int on_statement(unsigned, void* self, void* statement, void*) {
    // For statement starts and for profile events alike, SQLite passes the statement as the third
    // argument, so one handler serves both.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr && std::string_view(sql).find("'main'.") != std::string_view::npos) return 0;
    auto* hook = static_cast<CommitAt*>(self);
    // The commit runs on another connection, which is not traced, so its own statements do not
    // come back into this handler and change the count.
    if (hook->seen++ == hook->at) hook->commit();
    return 0;
  }
};

// A second instance on the same file commits at each start and end of the
// statements a search runs: the answer is always the one statement's, on the
// store before that commit or after it. The commit removes a quarter of the
// matches and the last one written (the best "tango"), whose full-text rowid
// a new item that does not match then takes; another owner's rows rank above
// the person's, so a full list also goes through the search within the owner.
TEST(Search, CommitDuringASearchAnswersFromOneState) {
  struct Case {
    const char* query;
    std::uint64_t limit;
  };
  const Case cases[] = {{"tango", 100}, {"tango", 10}, {"\"qui\"*", 50}};
  auto fill = [](LocalDatabase& db) {
    std::vector<LocalLibraryItem> items;
    for (int i = 0; i < 5; ++i) items.push_back(item("theirs" + std::to_string(i), "u2", "tango tango"));
    // Lengths all differ, so no two scores are equal; the last is the best.
    for (int i = 0; i < 120; ++i) {
      LocalLibraryItem it = item("m" + std::to_string(i), "u1", "note");
      it.content = "tango";
      // m0 gets 120 times "quiet" and m119 once. Each row has "tango" one time, so the shorter the
      // row, the better its rank, and m119 is u1's best.
      for (int k = i; k < 120; ++k) *it.content += " quiet";
      items.push_back(std::move(it));
    }
    ASSERT_TRUE(db.upsert_library_items_batch(items));
  };
  auto change = [](LocalDatabase& other) {
    // Takes thirty items, m0 to m116 in steps of four. m119 is not among them and goes separately,
    // which leaves 89 of the 120.
    for (int i = 0; i < 120; i += 4) ASSERT_TRUE(other.delete_library_item("u1", "m" + std::to_string(i)));
    ASSERT_TRUE(other.delete_library_item("u1", "m119"));
    LocalLibraryItem unrelated = item("new", "u1", "north");
    unrelated.content = "zebra";
    ASSERT_TRUE(other.upsert_library_items_batch({unrelated}));
  };
  // The reference answer comes from one statement, and SQLite lets a statement see a single state
  // of the database. A search made of several statements has to give the same as this would before
  // or after the commit.
  auto single_statement = [](LocalDatabase& db, const Case& c) {
    std::vector<LocalLibraryItem> out;
    auto ranked = testing::previous_search(db.connection(), "u1", c.query, c.limit);
    EXPECT_TRUE(ranked) << ranked.error();
    if (ranked) {
      for (auto& r : *ranked) out.push_back(std::move(r.item));
    }
    return out;
  };

  // Each try starts from a copy of one store.
  TempDir base;
  // Filled once and closed, so that the one file holds everything and can be copied. Writing the
  // library anew for each commit point would make the test much slower.
  const fs::path filled = base.path / "filled.sqlite3";
  {
    auto db = LocalDatabase::open_file(filled);
    ASSERT_TRUE(db) << db.error();
    fill(*db);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + std::to_string(c.limit));
    // at -1: no commit, counting the statements.
    int statements = 0;
    // The first pass runs without a commit and sets the number of passes: the loop's bound is
    // still 0 then, and becomes the count of starts and ends that the hook saw. A search that
    // later runs more statements is covered without a change here.
    for (int at = -1; at < statements; ++at) {
      SCOPED_TRACE("commit at " + std::to_string(at));
      TempDir dir;
      const fs::path path = dir.path / kDatabaseFileName;
      fs::copy_file(filled, path);
      auto db = LocalDatabase::open_file(path);
      ASSERT_TRUE(db) << db.error();
      auto other = LocalDatabase::open_file(path);
      ASSERT_TRUE(other) << other.error();
      // The many small commits need not reach the disk.
      exec(*other, "PRAGMA synchronous = OFF");
      // Taken before the trace is set, so that its statements are not counted among those of the
      // search.
      const auto before = single_statement(*db, c);
      CommitAt hook{at, [&] { change(*other); }};
      sqlite3_trace_v2(db->connection().handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
                       &CommitAt::on_statement, &hook);
      auto got = db->search_library_items("u1", c.query, c.limit);
      // Switched off before the next reference search, which would otherwise be counted and could
      // run the commit. The hook is a local of this pass, so the connection must not keep its
      // address either.
      sqlite3_trace_v2(db->connection().handle(), 0, nullptr, nullptr);
      ASSERT_TRUE(got) << got.error();
      if (at < 0) {
        statements = hook.seen;
        ASSERT_GT(statements, 0);
        EXPECT_EQ(*got, before);
        continue;
      }
      const auto after = single_statement(*db, c);
      // The commit has to make a difference to this query's answer. If both states gave the same
      // list, the check below could not tell a mixture from either of them.
      ASSERT_NE(before, after);
      EXPECT_TRUE(*got == before || *got == after)
          << got->size() << " items, " << before.size() << " before, " << after.size() << " after";
    }
  }
}

TEST(Mirror, SearchSyntaxErrorsAreSqliteTexts) {
  // A one-phrase query on a file store takes another path than one in memory, so each bad query
  // runs on all three kinds: the person must read the same text whichever path was tried first.
  for (const StoreKind kind : kStoreKinds) {
    TempDir dir;
    auto db = store_of_kind(kind, dir);
    ASSERT_TRUE(db.upsert_library_items_batch({item("x", "u1", "hello")}));
    struct Case {
      const char* query;
      const char* error;
    };
    const Case cases[] = {
        {"\"", "unterminated string"},
        {"it's", "fts5: syntax error near \"'\""},
        {"foo:bar", "no such column: foo"},
        {"e-mail", "no such column: mail"},
        {"AND", "fts5: syntax error near \"AND\""},
    };
    for (const auto& c : cases) {
      auto got = db.search_library_items("u1", c.query, 10);
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error(), c.error) << c.query;
    }
  }
}

TEST(Mirror, RowsAreReadStrictly) {
  struct Case {
    const char* sql;
    bool ok;
    bool is_read;
  };
  // Flags may be any integer that fits 32 bits, with non-zero as true. 4294967296 is one past that
  // range and would become 0 if it were cut short, so it is an error. Text, fractions and blobs
  // are kept by SQLite as they are, whatever the column's declared type, and are refused on
  // reading, not converted.
  const Case cases[] = {
      {"UPDATE saved_items_core SET is_read = 2", true, true},
      {"UPDATE saved_items_core SET is_read = -1", true, true},
      {"UPDATE saved_items_core SET is_read = 4294967296", false, false},
      {"UPDATE saved_items_core SET is_read = 'yes'", false, false},
      {"UPDATE saved_items_reading_progress SET read_progress_pct = 'half'", false, false},
      {"UPDATE saved_items_reading_progress SET read_progress_pct = 2.5", false, false},
      {"UPDATE saved_items_core SET author = x'41'", false, false},
  };
  for (const auto& c : cases) {
    auto db = memory_store();
    ASSERT_TRUE(db.upsert_library_items_batch({item("x"), item("y")}));
    exec(db, c.sql);
    auto got = db.get_library_item("u1", "x");
    // One unreadable row fails the whole list. This differs from the JSON list, where an element
    // that cannot be read is left out and counted.
    auto list = db.list_library_items("u1", std::nullopt, 10);
    ASSERT_EQ(got.has_value(), c.ok) << c.sql;
    ASSERT_EQ(list.has_value(), c.ok) << c.sql;
    if (c.ok) {
      EXPECT_EQ((*got)->is_read, c.is_read) << c.sql;
    }
  }
  // A missing comprehension row reads as "pending"; a missing audio row as none.
  auto db = memory_store();
  ASSERT_TRUE(db.upsert_library_items_batch({item("x")}));
  exec(db, "DELETE FROM saved_items_comprehension; DELETE FROM saved_items_audio");
  auto got = db.get_library_item("u1", "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->visual_map_status, "pending");
  EXPECT_EQ((*got)->marks_status, "pending");
  EXPECT_FALSE((*got)->audio_status.has_value());
}

TEST(Mirror, IdListsAreByteOrderedAndPerOwner) {
  auto db = memory_store();
  LocalLibraryItem kept = item("b");
  kept.custody_state = "kept";
  kept.fingerprint = "f";
  LocalLibraryItem upper = item("Z");
  // "Kept" with a capital is another state to the store, so this item is in the full id list but
  // not in the list of kept ones.
  upper.custody_state = "Kept";
  ASSERT_TRUE(db.upsert_library_items_batch({kept, upper, item("a"), item("c", "u2")}));
  auto ids = db.list_library_item_ids("u1");
  auto kept_ids = db.list_kept_item_ids("u1");
  auto fps = db.list_fingerprints("u1");
  ASSERT_TRUE(ids && kept_ids && fps);
  // Byte order puts capitals before small letters: Z is 5A and a is 61. Callers that merge this
  // list with a sorted one of their own have to sort the same way.
  EXPECT_EQ(*ids, (std::vector<std::string>{"Z", "a", "b"}));
  EXPECT_EQ(*kept_ids, std::vector<std::string>{"b"});
  ASSERT_EQ(fps->size(), 3u);
  EXPECT_EQ((*fps)[2], (std::pair<std::string, std::optional<std::string>>{"b", "f"}));
  EXPECT_FALSE((*fps)[0].second.has_value());
  // Unlike in a delete, the local user stands for nobody else here: the list holds only items
  // stored under that very name.
  auto none = db.list_library_item_ids(kLocalUser);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// --- Settings, cache, cursor, outbox, reset --------------------------------------

TEST(Settings, UpsertGetRemove) {
  auto db = memory_store();
  ASSERT_TRUE(db.set_setting("k", "{\"a\":1}"));
  ASSERT_TRUE(db.set_setting("k", "\"later\""));
  EXPECT_EQ(*db.get_setting("k"), std::optional<std::string>("\"later\""));
  EXPECT_EQ(*db.get_setting("never"), std::nullopt);
  ASSERT_TRUE(db.remove_setting("k"));
  // Removing a key that is no longer there succeeds, so callers need not look first.
  ASSERT_TRUE(db.remove_setting("k"));
  EXPECT_EQ(*db.get_setting("k"), std::nullopt);
}

TEST(ApiCache, OrderClampAndPrefixDelete) {
  auto db = memory_store();
  auto empty = db.get_all_api_cache("u", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::string body = "{\"q\":\"say \\\"hi\\\"\"\n}";
  ASSERT_TRUE(db.put_api_cache("u", "/a", "old", 5));
  // The later write wins even though its time stamp, 3, is older than the 5 it replaces. The stamp
  // orders the entries and does not guard them.
  ASSERT_TRUE(db.put_api_cache("u", "/a", body, 3));
  ASSERT_TRUE(db.put_api_cache("u", "/b_c", "x", 9));
  ASSERT_TRUE(db.put_api_cache("u", "/bxc", "x", 1));
  ASSERT_TRUE(db.put_api_cache("u", "/B/d", "x", 2));

  auto all = db.get_all_api_cache("u", 1000);
  // The newest stamp comes first, so "/b_c" with 9 leads. A limit of 0 is raised to 1.
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().cache_key, "/b_c");
  auto one = db.get_all_api_cache("u", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto a = std::find_if(all->begin(), all->end(), [](auto& e) { return e.cache_key == "/a"; });
  ASSERT_NE(a, all->end());
  EXPECT_EQ(a->body_json, body);
  EXPECT_EQ(a->updated_at_ms, 3);
  EXPECT_EQ(write_api_cache_entries({*a}),
            R"([{"cache_key":"/a","body_json":"{\"q\":\"say \\\"hi\\\"\"\n}","updated_at_ms":3}])");

  struct Case {
    const char* prefix;
    std::uint64_t deleted;
  };
  // The prefix works like the start of a LIKE pattern: "_" stands for any one character and ASCII
  // case does not count. "/b_" therefore takes /b_c, /bxc and /B/d. An empty prefix takes whatever
  // is left, here the one entry /a.
  const Case cases[] = {{"/zz", 0}, {"/b_", 3}, {"", 1}};
  for (const auto& c : cases) {
    auto n = db.delete_api_cache_prefix(c.prefix);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.deleted) << c.prefix;
  }
}

// An answer is read only for the person it was kept for; the same key put
// for someone else is theirs from then on, and one kept before answers had
// an owner is nobody's.
TEST(ApiCache, AnAnswerIsReadOnlyForThePersonItWasKeptFor) {
  auto db = memory_store();
  ASSERT_TRUE(db.put_api_cache("alice", "/api/v2/saved/items?limit=50", "of alice", 1));
  ASSERT_TRUE(db.put_api_cache("alice", "/api/v2/trails", "trails of alice", 2));
  exec(db, "INSERT INTO local_api_cache (cache_key, body_json, updated_at_ms) VALUES ('/api/old', 'of before', 3)");
  const auto keys = [&](std::string_view user) {
    std::vector<std::string> out;
    // Kept in a named variable because value() gives access to the inside of a temporary, which
    // would be gone before the loop reads it.
    const auto entries = db.get_all_api_cache(user, 100).value();
    for (const auto& entry : entries) out.push_back(entry.cache_key + "=" + entry.body_json);
    return out;
  };
  EXPECT_EQ(keys("bob"), std::vector<std::string>{});
  EXPECT_EQ(keys(""), std::vector<std::string>{"/api/old=of before"});
  ASSERT_TRUE(db.put_api_cache("bob", "/api/v2/saved/items?limit=50", "of bob", 4));
  EXPECT_EQ(keys("bob"), std::vector<std::string>{"/api/v2/saved/items?limit=50=of bob"});
  EXPECT_EQ(keys("alice"), std::vector<std::string>{"/api/v2/trails=trails of alice"});
}

TEST(ApiCache, LimitCapsAt2500) {
  auto db = memory_store();
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
       "INSERT INTO local_api_cache SELECT 'k' || i, '{}', i, 'u' FROM n");
  // 2600 rows are stored and 10000 asked for. The cut to 2500 falls on the oldest, since the
  // newest, 2600, is still first.
  auto got = db.get_all_api_cache("u", 10000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2500u);
  EXPECT_EQ(got->front().updated_at_ms, 2600);
}

TEST(Cursor, SkipsNullAndSeqCursors) {
  struct Case {
    const char* setup;
    std::optional<std::string> cursor;
  };
  // A cursor that starts with "seq:", in capitals or not, counts as none, just like a NULL one or
  // a missing row. Any other text is returned as it stands, and only to its own user.
  const Case cases[] = {
      {"", std::nullopt},
      {"INSERT INTO change_cursor_state VALUES ('u1', NULL, NULL, 't')", std::nullopt},
      {"INSERT INTO change_cursor_state VALUES ('u1', 'seq:42', 42, 't')", std::nullopt},
      {"INSERT INTO change_cursor_state VALUES ('u1', 'SEQ:42', 42, 't')", std::nullopt},
      {"INSERT INTO change_cursor_state VALUES ('u1', 'abc', 1, 't')", "abc"},
      {"INSERT INTO change_cursor_state VALUES ('u2', 'abc', 1, 't')", std::nullopt},
  };
  for (const auto& c : cases) {
    auto db = memory_store();
    if (*c.setup != '\0') exec(db, c.setup);
    auto got = db.get_change_cursor("u1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.cursor) << c.setup;
  }
  auto db = memory_store();
  ASSERT_TRUE(db.set_change_cursor("u1", "c1", 7, "t1"));
  // SQLite's integers are signed 64-bit, so the largest unsigned number is stored with the same
  // bits and reads as -1. The write must neither fail nor lose the cursor beside it.
  ASSERT_TRUE(db.set_change_cursor("u1", "c2", UINT64_MAX, "t2"));
  EXPECT_EQ(*db.get_change_cursor("u1"), std::optional<std::string>("c2"));
  EXPECT_EQ(rows(db, "SELECT last_seq, updated_at FROM change_cursor_state"),
            std::vector<std::string>{"-1|t2"});
  // Absent values overwrite the old ones and do not keep them, so this is how a cursor is cleared
  // while its row and its time remain.
  ASSERT_TRUE(db.set_change_cursor("u1", std::nullopt, std::nullopt, "t3"));
  EXPECT_EQ(rows(db, "SELECT cursor, last_seq, updated_at FROM change_cursor_state"),
            std::vector<std::string>{"NULL|NULL|t3"});
}

TEST(Outbox, OnlyExactlyPendingByAscendingId) {
  auto db = memory_store();
  auto empty = db.list_pending_outbox("u1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  exec(db,
       "INSERT INTO offline_mutation_outbox (user_id, mutation_type, item_id, payload_json, "
       "status, created_at) VALUES ('u1','a','i1','{}','pending','t'), "
       "('u1','b','i2','{}','Pending','t'), ('u2','c','i3','{}','pending','t'), "
       "('u1','d','i4','{}','done','t'), ('u1','e','i5','[]','pending','t2')");
  // The status is compared exactly, so "Pending" is left out along with "done". Ids count up from
  // 1 over all users' rows, which makes u1's two pending entries 1 and 5.
  auto got = db.list_pending_outbox("u1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (OutboxMutation{1, "u1", "a", "i1", "{}", "pending", "t"}));
  EXPECT_EQ((*got)[1].id, 5);
}

TEST(Settings, ForeignUserData) {
  struct Case {
    std::vector<std::string> owners;
    const char* user;
    bool foreign;
  };
  // Data is foreign as soon as one item's owner is not exactly this user. That includes a
  // different case ("U1"), an item of the local user beside a signed-in one, and the reverse. An
  // empty store holds nothing foreign.
  const Case cases[] = {
      {{}, "u1", false},    {{"u1", "u1"}, "u1", false},  {{"u1", "local-user"}, "u1", true},
      {{"U1"}, "u1", true}, {{"u1"}, "local-user", true},
  };
  for (const auto& c : cases) {
    auto db = memory_store();
    std::vector<LocalLibraryItem> items;
    for (std::size_t i = 0; i < c.owners.size(); ++i) {
      items.push_back(item("i" + std::to_string(i), c.owners[i]));
    }
    ASSERT_TRUE(db.upsert_library_items_batch(items));
    auto got = db.has_foreign_user_data(c.user);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.foreign) << c.user;
  }
}

// All of these are set before a reset. Only intake_last_pass is missing from the keys expected
// afterwards; the others belong to the device or to the sign-in itself and stay. A setting that
// must survive should be added here and to that expected list.
const char* const kSettingsKeys[] = {
    "auth_session",         "pending_pkce", "vault_config",    "update_preferences",
    "update_install_error", "model_packs",  "installation_id", "intake_last_pass",
};

// Puts at least one row in each table, so that a reset which misses one shows up as a count that
// is not 0. The full item is needed for the progress row, as it carries a read percentage.
void fill_everything(LocalDatabase& db) {
  ASSERT_TRUE(db.upsert_library_items_batch({full_item(), item("b", "u2")}));
  for (const char* key : kSettingsKeys) ASSERT_TRUE(db.set_setting(key, "1"));
  ASSERT_TRUE(db.put_api_cache("u1", "/k", "{}", 1));
  ASSERT_TRUE(db.set_change_cursor("u1", "c", 1, "t"));
  ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert({"a1", "a.md", "h", {}, {}, {}, "t"})));
  ASSERT_TRUE(db.leave_vault_root("/old", {{"a1", "a.md", "h", {}, {}, {}, "t"}}, {}));
  ASSERT_TRUE(db.upsert_intake_record({"s", "f.pdf", "share", "saved", {}, "i", 1, "t"}));
  exec(db,
       "INSERT INTO spaces VALUES ('s1', 'u1', 'Space', 0, NULL, 't', 't');"
       "INSERT INTO offline_mutation_outbox (user_id, mutation_type, item_id, payload_json, "
       "created_at) VALUES ('u1', 'm', 'a1', '{}', 't')");
}

// Tables are reported by count, but settings by their key names, because the reset removes some
// and keeps others. The inner query sorts the keys so that the joined text is stable.
const std::string kEveryTable =
    "SELECT 'cache', count(*) FROM local_api_cache UNION ALL "
    "SELECT 'outbox', count(*) FROM offline_mutation_outbox UNION ALL "
    "SELECT 'cursor', count(*) FROM change_cursor_state UNION ALL "
    "SELECT 'fts', count(*) FROM fts_library_items UNION ALL "
    "SELECT 'progress', count(*) FROM saved_items_reading_progress UNION ALL "
    "SELECT 'audio', count(*) FROM saved_items_audio UNION ALL "
    "SELECT 'comprehension', count(*) FROM saved_items_comprehension UNION ALL "
    "SELECT 'content', count(*) FROM saved_items_content UNION ALL "
    "SELECT 'core', count(*) FROM saved_items_core UNION ALL "
    "SELECT 'spaces', count(*) FROM spaces UNION ALL "
    "SELECT 'settings', group_concat(key) FROM (SELECT key FROM desktop_settings ORDER BY key) "
    "UNION ALL SELECT 'vault', count(*) FROM vault_files UNION ALL "
    "SELECT 'left', count(*) FROM vault_files_left_behind UNION ALL "
    "SELECT 'intake', count(*) FROM intake_files";

TEST(SessionReset, EmptiesThePersonsDataOnly) {
  auto db = memory_store();
  fill_everything(db);
  ASSERT_TRUE(db.clear_session_caches());
  EXPECT_EQ(
      rows(db, kEveryTable),
      (std::vector<std::string>{"cache|0", "outbox|0", "cursor|0", "fts|0", "progress|0", "audio|0",
                                "comprehension|0", "content|0", "core|0", "spaces|0",
                                "settings|auth_session,installation_id,model_packs,pending_pkce,"
                                "update_install_error,update_preferences,vault_config",
                                "vault|1", "left|1", "intake|1"}));
  // The full-text table made again is the store's own, with its index on
  // the owner, and finds what comes next.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE name = 'fts_library_items_owner' OR "
                     "(name = 'fts_library_items' AND instr(sql, 'prefix') > 0) ORDER BY name"),
            (std::vector<std::string>{"fts_library_items", "fts_library_items_owner"}));
  // Writing and searching after the reset goes through the recreated full-text table, which a
  // table that only looks right in the schema would not survive.
  ASSERT_TRUE(db.upsert_library_items_batch({item("c", "u3", "Quince jelly")}));
  EXPECT_EQ(db.search_library_items("u3", "quince", 10).value().size(), 1u);
  auto empty = memory_store();
  EXPECT_TRUE(empty.clear_session_caches());
}

TEST(SessionReset, FailureLeavesEveryTableAsItWas) {
  auto db = memory_store();
  fill_everything(db);
  const auto before = rows(db, kEveryTable);
  // The raised error stops the reset at one table in the middle of its work. What it had already
  // emptied, and the full-text table if it had been made again, must come back with the rollback.
  exec(db, "CREATE TEMP TRIGGER x BEFORE DELETE ON spaces BEGIN SELECT RAISE(ABORT, 'x'); END");
  auto result = db.clear_session_caches();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "x");
  EXPECT_EQ(rows(db, kEveryTable), before);
}

// The reset frees the person's pages whole: its log is the few pages that
// list the freed ones (and the tables' roots), for a Library of many small
// items as for one of a few large ones, never a page for each page freed.
TEST(SessionReset, ItsLogIsAFewPagesPerThousandFreed) {
  struct Case {
    const char* name;
    int items;
    std::size_t content_bytes;
  };
  const Case cases[] = {{"many small items", 5000, 40}, {"a few large items", 400, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path / "store.sqlite3";
    auto db = LocalDatabase::open_file(file).value();
    std::vector<LocalLibraryItem> items;
    for (int i = 0; i < c.items; ++i) {
      auto it = item("i" + std::to_string(i), "u1", "Title " + std::to_string(i));
      // At 20000 bytes a text runs over several pages, while at 40 bytes many items share one. The
      // two cases free pages of both sorts.
      it.content = std::string(c.content_bytes, static_cast<char>('a' + i % 26));
      items.push_back(std::move(it));
    }
    ASSERT_TRUE(db.upsert_library_items_batch(items));
    // Moves the log into the store and empties it, so the size measured later is the reset's alone
    // and not the inserts' as well.
    ASSERT_TRUE(db.checkpoint());
    ASSERT_EQ(fs::file_size(file.string() + "-wal"), 0u);
    ASSERT_TRUE(db.clear_session_caches());
    const auto page = single_integer(db.connection(), "PRAGMA page_size").value();
    const auto freed = single_integer(db.connection(), "PRAGMA freelist_count").value();
    // A write-ahead log is a 32-byte header followed by frames, each a 24-byte header and one
    // page. Taking off the first and dividing by the second gives the number of pages written.
    const auto frames = (static_cast<std::int64_t>(fs::file_size(file.string() + "-wal")) - 32) / (page + 24);
    // Keeps the limit below meaningful. With 500 pages freed it would allow 32 + 2 = 34 pages of
    // log, where logging each freed page would take 500.
    ASSERT_GT(freed, 500);
    EXPECT_LE(frames, 32 + freed / 200) << frames << " pages of log for " << freed << " freed";
  }
}

// --- Folder ledgers --------------------------------------------------------------

VaultFileRecord record(std::string id, std::string sha = "h") {
  // The hash also goes into the path, so record("a", "later") differs from record("a") in two
  // fields, and a row that was only partly replaced does not compare as equal to either.
  return {std::move(id), "Library/" + sha + ".md", sha, "side.json", "sh",
          "fp",          "2024-05-01T09:30:00Z"};
}

TEST(VaultLedger, LookupsAndOrder) {
  auto db = memory_store();
  auto empty = db.vault_item_ids();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(
      db.apply_ledger_changes({LedgerChange::upsert(record("b")), LedgerChange::upsert(record("a")),
                               LedgerChange::upsert({"Z", "z.md", "h", {}, {}, {}, "t"})}));
  EXPECT_EQ(*db.vault_item_ids(), (std::vector<std::string>{"Z", "a", "b"}));

  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> keys;
  };
  // The answer is a map keyed by item id: an id that is not tracked is simply not in it, and one
  // asked for twice appears once. Callers have to look an id up and cannot pair the answer with
  // their list by position.
  const Case cases[] = {
      {{}, {}},
      {{"a", "untracked"}, {"a"}},
      {{"a", "a"}, {"a"}},
      {{"Z", "b"}, {"Z", "b"}},
  };
  for (const auto& c : cases) {
    auto got = db.vault_files_for(c.ids);
    ASSERT_TRUE(got);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *got) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
  auto z = db.vault_files_for({"Z"});
  EXPECT_EQ(z->at("Z"), (VaultFileRecord{"Z", "z.md", "h", {}, {}, {}, "t"}));
  EXPECT_EQ(db.vault_files_for({"a"})->at("a"), record("a"));
}

TEST(VaultLedger, ChangesApplyInOrderUntilTheFirstFailure) {
  auto db = memory_store();
  exec(db,
       "CREATE TEMP TRIGGER bad BEFORE INSERT ON vault_files WHEN NEW.item_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert(record("gone"))));
  // The changes before the failure stay, unlike in a library batch, which is rolled back as a
  // whole. So a is written and "gone" forgotten, c is never reached, and neither is the last
  // change, which would have removed a again.
  auto result =
      db.apply_ledger_changes({LedgerChange::upsert(record("a")), LedgerChange::forget("gone"),
                               LedgerChange::upsert(record("bad")),
                               LedgerChange::upsert(record("c")), LedgerChange::forget("a")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no");
  EXPECT_EQ(*db.vault_item_ids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert(record("a", "new"))));
  EXPECT_EQ(db.vault_files_for({"a"})->at("a"), record("a", "new"));
}

TEST(VaultLedger, LeaveAndTakeBack) {
  auto db = memory_store();
  ASSERT_TRUE(
      db.apply_ledger_changes({LedgerChange::upsert(record("a")), LedgerChange::upsert(record("b")),
                               LedgerChange::upsert(record("c"))}));
  // The records are what is remembered under the old root, the ids are what leaves the current
  // ledger. Item c is in the ids only, so it is dropped from the ledger without a left-behind row.
  ASSERT_TRUE(db.leave_vault_root("/old", {record("a"), record("b")}, {"a", "b", "c"}));
  // Root and item id together identify a left-behind row. Leaving /old again replaces a's record
  // there, while the same item under /other is a row of its own, which gives three rows in all.
  ASSERT_TRUE(db.leave_vault_root("/old", {record("a", "later"), record("b")}, {}));
  ASSERT_TRUE(db.leave_vault_root("/other", {record("a")}, {}));
  EXPECT_TRUE(db.vault_item_ids()->empty());
  auto left = db.vault_files_left_behind();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 3u);
  EXPECT_EQ((*left)[0], (LeftBehindFile{"/old", record("a", "later"), LeftBy::FolderChange}));
  EXPECT_EQ((*left)[1].record.item_id, "b");
  EXPECT_EQ((*left)[2].root, "/other");

  // An existing row of the current folder wins; the left-behind row goes anyway.
  ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert(record("b", "current"))));
  ASSERT_TRUE(db.take_back_vault_file("/old", record("b")));
  ASSERT_TRUE(db.take_back_vault_file("/old", record("a", "later")));
  EXPECT_EQ(db.vault_files_for({"b"})->at("b"), record("b", "current"));
  EXPECT_EQ(db.vault_files_for({"a"})->at("a"), record("a", "later"));
  EXPECT_EQ(rows(db, "SELECT root || ':' || item_id FROM vault_files_left_behind"),
            std::vector<std::string>{"/other:a"});

  // A sign-out's leave marks its rows and every earlier one: none is the
  // next person's to take back.
  ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert(record("d"))));
  // The earlier row /other:a was left by a change of folder and is not among the records given
  // here, but the sign-out marks it too, so both rows read 1.
  ASSERT_TRUE(db.leave_vault_root("/current", {record("d")}, {"a", "b", "d"}, LeftBy::SignOut));
  EXPECT_TRUE(db.vault_item_ids()->empty());
  EXPECT_EQ(rows(db, "SELECT root || ':' || item_id || ':' || signed_out FROM vault_files_left_behind ORDER BY root"),
            (std::vector<std::string>{"/current:d:1", "/other:a:1"}));
}

TEST(VaultLedger, FailedMovesChangeNeitherTable) {
  struct Case {
    const char* trigger;
    const char* error;
    bool leave;
  };
  // Each move writes one table and deletes from the other, and the trigger fails the delete. The
  // row that the move adds must then be gone again, or the file would be tracked in both places.
  const Case cases[] = {
      {"CREATE TEMP TRIGGER t BEFORE DELETE ON vault_files BEGIN SELECT RAISE(ABORT, 'd'); END",
       "d", true},
      {"CREATE TEMP TRIGGER t BEFORE DELETE ON vault_files_left_behind "
       "BEGIN SELECT RAISE(ABORT, 'l'); END",
       "l", false},
  };
  const std::string both =
      "SELECT 'v:' || item_id || ':' || sha256 FROM vault_files UNION ALL "
      "SELECT 'l:' || root || ':' || item_id FROM vault_files_left_behind";
  for (const auto& c : cases) {
    auto db = memory_store();
    ASSERT_TRUE(db.apply_ledger_change(LedgerChange::upsert(record("a"))));
    ASSERT_TRUE(db.leave_vault_root("/old", {record("b")}, {}));
    const auto before = rows(db, both);
    // Set only after the rows are in place and noted, so that the move under test is the only
    // statement to meet it.
    exec(db, c.trigger);
    auto result = c.leave ? db.leave_vault_root("/old", {record("a", "x")}, {"a"})
                          : db.take_back_vault_file("/old", record("b"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(rows(db, both), before) << c.trigger;
  }
}

TEST(IntakeLedger, StatusReading) {
  struct Case {
    std::optional<std::string> stored;
    IntakeStatus expected;
  };
  const IntakeStatus none{};
  // saved, skipped and failed are required and must be whole numbers from 0 up; blocked and
  // last_checked_at may be missing. Anything wrong gives the default for the whole status, not
  // just for the one field: {"saved":-1,"skipped":2,"failed":3} loses the 2 and the 3 as well. A
  // known key given twice is also wrong, an unknown one is passed over whatever it holds.
  const Case cases[] = {
      {std::nullopt, none},
      {"{}", none},
      {R"({"skipped":1,"failed":2})", none},
      {R"({"saved":1,"saved":2,"skipped":1,"failed":2})", none},
      // A key it does not read, given twice, is ignored like any other.
      {R"({"saved":1,"skipped":2,"failed":3,"x":1,"x":{"saved":9,"saved":8}})", {std::nullopt, 1, 2, 3, 0}},
      {R"({"last_checked_at":"t","saved":1,"skipped":2,"failed":3})", {"t", 1, 2, 3, 0}},
      {R"({"last_checked_at":null,"saved":1,"skipped":2,"failed":3,"blocked":4,"x":[1]})",
       {std::nullopt, 1, 2, 3, 4}},
      {R"({"saved":-1,"skipped":2,"failed":3})", none},
      {R"({"saved":1.0,"skipped":2,"failed":3})", none},
      {R"({"saved":1,"skipped":2,"failed":3,"blocked":"4"})", none},
      {R"({"last_checked_at":5,"saved":1,"skipped":2,"failed":3})", none},
      {"not json", none},
      {"[]", none},
  };
  for (const auto& c : cases) {
    auto db = memory_store();
    if (c.stored) {
      ASSERT_TRUE(db.set_setting(kIntakeLastPassKey, *c.stored));
    }
    EXPECT_EQ(db.intake_status(), c.expected) << c.stored.value_or("(absent)");
  }
  auto db = memory_store();
  const IntakeStatus status{"2024-05-01T09:30:00Z", 1, 2, 3, 4};
  ASSERT_TRUE(db.set_intake_status(status));
  // The stored text is compared literally, so the names and the order of the keys are fixed, as in
  // the item record.
  EXPECT_EQ(*db.get_setting(kIntakeLastPassKey),
            std::optional<std::string>(R"({"last_checked_at":"2024-05-01T09:30:00Z",)"
                                       R"("saved":1,"skipped":2,"failed":3,"blocked":4})"));
  EXPECT_EQ(db.intake_status(), status);
  EXPECT_EQ(write_intake_status({}),
            R"({"last_checked_at":null,"saved":0,"skipped":0,"failed":0,"blocked":0})");
  // A store error gives the default too.
  exec(db, "DROP TABLE desktop_settings");
  EXPECT_EQ(db.intake_status(), none);
}

TEST(IntakeLedger, RecordsAndSavedNames) {
  auto db = memory_store();
  EXPECT_EQ(*db.get_intake_record("unknown"), std::nullopt);
  const IntakeRecord saved{"h1", "Report.pdf", "share", "saved", std::nullopt, "item", 1, "t"};
  ASSERT_TRUE(db.upsert_intake_record(saved));
  ASSERT_TRUE(
      db.upsert_intake_record({"h2", "Skipped.pdf", "none", "skipped", "too big", {}, 0, "t"}));
  ASSERT_TRUE(db.upsert_intake_record({"h3", "Failed.pdf", "share", "failed", "x", {}, 3, "t"}));
  EXPECT_EQ(*db.get_intake_record("h1"), saved);

  struct Case {
    const char* name;
    const char* sha;
    bool exists;
  };
  // A name counts only when a different file, told by its hash, was saved under exactly that name.
  // The file's own record (h1) does not count, nor do skipped or failed ones, nor a name in
  // another case.
  const Case cases[] = {
      {"Report.pdf", "other", true},  {"Report.pdf", "h1", false},
      {"report.pdf", "other", false}, {"Skipped.pdf", "other", false},
      {"Failed.pdf", "other", false}, {"Nothing.pdf", "other", false},
  };
  for (const auto& c : cases) {
    auto got = db.saved_intake_name_exists(c.name, c.sha);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.exists) << c.name << " " << c.sha;
  }
  IntakeRecord changed = saved;
  changed.status = "failed";
  changed.attempts = 2;
  changed.item_id.reset();
  // Written under the same hash, so it replaces the record, and an absent item id clears the old
  // one. The file no longer counts as saved, which frees its name for another.
  ASSERT_TRUE(db.upsert_intake_record(changed));
  EXPECT_EQ(*db.get_intake_record("h1"), changed);
  EXPECT_FALSE(*db.saved_intake_name_exists("Report.pdf", "other"));
}

}  // namespace
}  // namespace corvenly::db
