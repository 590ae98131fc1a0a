// Store benchmarks, each measured against a baseline in the same run:
//  - batch upsert of 10,000 items (~5 KB of text each) against bare prepared
//    INSERTs of the same rows into the same tables;
//  - search over a 50,000-item mirror: p50/p95 for a rare term, a common term
//    and a prefix, against the same search worded as one plain SELECT;
//  - deleting 100 items from the 50,000-item mirror against deleting the same
//    100 core rows by key, and against deleting each full-text row by a rowid
//    known beforehand; and (once) the full-text delete in its plain scanning
//    form for reference.
// The stores are files in a private temporary folder (WAL, as in use).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/local_database.hpp"
#include "support/prose.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvenly::db::Connection;
using corvenly::db::LocalDatabase;
using corvenly::db::LocalLibraryItem;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// These counts are tied together below: the "quetzal" step is kMirrorItems / 10 and the spacing of
// the deleted items is kMirrorItems / kDeleteItems. A change here changes what the searches find
// and which items are deleted.
constexpr int kBatchItems = 10000;
constexpr int kMirrorItems = 50000;
constexpr int kDeleteItems = 100;
constexpr std::size_t kTextBytes = 5000;
constexpr const char* kUser = "bench-user";

// The folder is made on first use. mirror() calls this while it is still building its own static
// store, so the folder object is finished first and, statics being destroyed in reverse order,
// goes away only after that store.
corvenly::testing::TempDir& bench_dir() {
  static corvenly::testing::TempDir dir;
  return dir;
}

// Items i0..i(n-1). Every item has "library" in its title; about 1 in 50
// has a "synth..." word; items 0, 4999, ... (10 in 50,000) have "quetzal".
std::vector<LocalLibraryItem> make_items(int n, unsigned seed) {
  // One seeded maker supplies the text of every item in turn, so the same count and seed are meant
  // to give the same items again; delete_victims() relies on this.
  corvenly::testing::TextMaker maker(seed);
  std::vector<LocalLibraryItem> items;
  items.reserve(static_cast<std::size_t>(n));
  const char* synth[] = {"synthesis", "synthetic", "synthwave"};
  for (int i = 0; i < n; ++i) {
    LocalLibraryItem it;
    it.id = "item-" + std::to_string(i);
    it.user_id = kUser;
    it.url = "https://example.org/" + it.id;
    it.title = "library notes " + std::to_string(i);
    it.author = "Author " + std::to_string(i % 97);
    it.excerpt = maker.text(200);
    // The 600 held back covers the excerpt (200) and the summary (300), with about 100 left for
    // the title and other short fields, so an item comes to about kTextBytes in all.
    it.content = maker.text(kTextBytes - 600);
    // Items 7, 57, 107 and so on get a word, and i % 3 varies which: 7 gives "synthetic", 57
    // "synthesis", 107 "synthwave". In the mirror that makes 1,000 items for the prefix search.
    if (i % 50 == 7) *it.content += std::string(" ") + synth[i % 3];
    // The step is 5,000 whatever n is: the mirror gets the word in items 0, 5000, ... 45000, a
    // batch of 10,000 only in items 0 and 5000.
    if (i % (kMirrorItems / 10) == 0) *it.content += " quetzal";
    it.summary = maker.text(300);
    it.custody_state = i % 3 == 0 ? "kept" : "arrived";
    // Adding 10 keeps the seconds between 10 and 59, so they have two digits without padding.
    it.saved_at = "2024-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    it.updated_at = it.saved_at;
    it.fingerprint = "fp-" + std::to_string(i);
    items.push_back(std::move(it));
  }
  return items;
}

LocalDatabase open_store(const fs::path& path) {
  std::error_code ignored;
  // The -wal and -shm files go with the main file, since a write-ahead log left from an earlier
  // run must not meet a new database of the same name. A file that isn't there is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
  auto db = LocalDatabase::open_file(path);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    std::abort();
  }
  return std::move(*db);
}

// Call this directly after the SQLite call it checks: the message comes from the connection's
// latest error, which a further call could replace. It aborts, so no benchmark goes on with a
// half-written store.
void must(bool ok, const char* what, sqlite3* db) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The caller owns the statement and must finalize it before the connection closes. The SQL text
// itself serves as the label if preparing fails.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK, sql, db);
  return stmt;
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the text at once, so a
// temporary such as the result of value_or() may be passed.
void put(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void put(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) {
    put(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}
// For statements that return no rows. The reset is what allows the next row's values to be bound;
// it keeps the old bindings, so a caller reusing the statement must bind every parameter that
// changes, nulls included.
void run(sqlite3* db, sqlite3_stmt* s) {
  must(sqlite3_step(s) == SQLITE_DONE, "step", db);
  sqlite3_reset(s);
}

// The baseline: one transaction of plain INSERTs of the same rows into the
// same six tables, each statement prepared once.
void bare_insert(Connection& connection, const std::vector<LocalLibraryItem>& items) {
  sqlite3* db = connection.handle();
  must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin", db);
  // Preparing and finalizing the six statements falls inside the time the caller measures, but
  // happens once per batch of 10,000 items.
  sqlite3_stmt* core = prepare(
      db,
      "INSERT INTO saved_items_core (id, user_id, source_type, url, guid, title, author, "
      "excerpt, custody_state, processing_depth, space_id, notes, is_read, is_starred, "
      "source_sha256, saved_at, updated_at, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  sqlite3_stmt* content =
      prepare(db,
              "INSERT INTO saved_items_content (item_id, user_id, content, summary, transcript) "
              "VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* cmp =
      prepare(db,
              "INSERT INTO saved_items_comprehension (item_id, user_id, visual_map, "
              "visual_map_status, marks, marks_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  sqlite3_stmt* audio =
      prepare(db,
              "INSERT INTO saved_items_audio (item_id, user_id, audio_status, audio_path) "
              "VALUES (?1, ?2, ?3, ?4)");
  sqlite3_stmt* progress =
      prepare(db,
              "INSERT INTO saved_items_reading_progress (item_id, user_id, read_progress_pct) "
              "VALUES (?1, ?2, ?3)");
  sqlite3_stmt* fts =
      prepare(db,
              "INSERT INTO fts_library_items (item_id, user_id, title, author, excerpt, content, "
              "summary, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  const std::string empty;
  // Each item's core row goes in before its child rows, which hang on it through item_id and are
  // removed with it by cascade.
  for (const auto& it : items) {
    put(core, 1, it.id);
    put(core, 2, it.user_id);
    put(core, 3, it.source_type);
    put(core, 4, it.url);
    // An empty guid is replaced by the item's id.
    put(core, 5, it.guid.empty() ? it.id : it.guid);
    put(core, 6, it.title);
    put(core, 7, it.author);
    put(core, 8, it.excerpt);
    put(core, 9, it.custody_state);
    put(core, 10, it.processing_depth);
    put(core, 11, it.space_id);
    put(core, 12, it.notes);
    sqlite3_bind_int64(core, 13, it.is_read);
    sqlite3_bind_int64(core, 14, it.is_starred);
    put(core, 15, it.source_sha256);
    put(core, 16, it.saved_at);
    put(core, 17, it.updated_at);
    put(core, 18, it.fingerprint);
    run(db, core);
    put(content, 1, it.id);
    put(content, 2, it.user_id);
    put(content, 3, it.content);
    put(content, 4, it.summary);
    put(content, 5, it.transcript);
    run(db, content);
    put(cmp, 1, it.id);
    put(cmp, 2, it.user_id);
    put(cmp, 3, it.visual_map);
    put(cmp, 4, it.visual_map_status);
    put(cmp, 5, it.marks_json);
    put(cmp, 6, it.marks_status);
    run(db, cmp);
    put(audio, 1, it.id);
    put(audio, 2, it.user_id);
    put(audio, 3, it.audio_status.value_or("none"));
    put(audio, 4, it.audio_path);
    run(db, audio);
    put(progress, 1, it.id);
    put(progress, 2, it.user_id);
    // A missing progress is stored as NULL, which stays distinct from a progress of 0.
    if (it.read_progress_pct) {
      sqlite3_bind_int64(progress, 3, *it.read_progress_pct);
    } else {
      sqlite3_bind_null(progress, 3);
    }
    run(db, progress);
    put(fts, 1, it.id);
    put(fts, 2, it.user_id);
    put(fts, 3, it.title);
    // The full-text row gets an empty string where the item tables get NULL for a missing value.
    put(fts, 4, it.author.value_or(empty));
    put(fts, 5, it.excerpt.value_or(empty));
    put(fts, 6, it.content.value_or(empty));
    put(fts, 7, it.summary.value_or(empty));
    put(fts, 8, it.notes.value_or(empty));
    run(db, fts);
  }
  // The statements are finalized here because the connection belongs to the caller and outlives
  // this function. The commit that follows is still within the measured time, so the cost of
  // writing the transaction counts.
  for (sqlite3_stmt* s : {core, content, cmp, audio, progress, fts}) sqlite3_finalize(s);
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit", db);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Batch upsert -------------------------------------------------------------

void BM_UpsertBatch10k(benchmark::State& state) {
  const auto items = make_items(kBatchItems, 1);
  double ours = 0;
  double bare = 0;
  // The flag flips after each iteration; over the four iterations registered below, each side goes
  // first twice. An odd count would favour one order.
  bool bare_first = true;
  for (auto _ : state) {
    // The bare run adds only to its own total. With UseManualTime the benchmark's reported time is
    // what SetIterationTime receives, so neither this run nor opening the stores enters it.
    auto run_bare = [&] {
      auto baseline = open_store(bench_dir().path / "bare.sqlite3");
      const auto start = Clock::now();
      bare_insert(baseline.connection(), items);
      bare += seconds_since(start);
    };
    // Alternate the order, so neither side always meets a cold or warm cache.
    if (bare_first) run_bare();
    auto db = open_store(bench_dir().path / "upsert.sqlite3");
    const auto start = Clock::now();
    auto done = db.upsert_library_items_batch(items);
    const double took = seconds_since(start);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    ours += took;
    state.SetIterationTime(took);
    if (!bare_first) run_bare();
    bare_first = !bare_first;
  }
  const double n = static_cast<double>(state.iterations()) * kBatchItems;
  state.counters["items_per_s"] = n / ours;
  state.counters["bare_items_per_s"] = n / bare;
  // Baseline time over store time: 1 means equal speed, and 1.5 s bare against 2 s for the store
  // gives 0.75. The delete ratios further down are the other way round.
  state.counters["ratio_to_bare"] = bare / ours;
}
BENCHMARK(BM_UpsertBatch10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// --- The 50,000-item mirror ------------------------------------------------------

LocalDatabase& mirror() {
  // Built once, by whichever benchmark asks first, and shared by the searches and deletes. The
  // callers fetch it before their timed loops, so building it is not measured; whoever removes
  // items must put them back.
  static LocalDatabase db = [] {
    auto store = open_store(bench_dir().path / "mirror.sqlite3");
    const auto items = make_items(kMirrorItems, 2);
    // Ten batches of 5,000, each a copy of its slice; std::min keeps the end of the last slice
    // within the vector if the count stops being a multiple of 5,000.
    for (std::size_t i = 0; i < items.size(); i += 5000) {
      std::vector<LocalLibraryItem> part(
          items.begin() + static_cast<long>(i),
          items.begin() + static_cast<long>(std::min(i + 5000, items.size())));
      if (!store.upsert_library_items_batch(part)) std::abort();
    }
    (void)store.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return store;
  }();
  return db;
}

// The baseline: the search worded plainly (one SELECT of the 28 columns from
// the full-text table joined to the item tables, ordered by bm25), every
// column of every row read as text.
std::size_t plain_search(LocalDatabase& db, const char* query) {
  sqlite3* h = db.connection().handle();
  sqlite3_stmt* stmt = prepare(
      h,
      "SELECT c.id, c.user_id, c.source_type, c.url, c.guid, c.title, c.author, c.excerpt, "
      "cnt.content, cnt.summary, cnt.transcript, c.custody_state, c.processing_depth, "
      "c.space_id, c.notes, cmp.visual_map, COALESCE(cmp.visual_map_status, 'pending'), "
      "cmp.marks, COALESCE(cmp.marks_status, 'pending'), aud.audio_status, aud.audio_path, "
      "rp.read_progress_pct, c.is_read, c.is_starred, c.source_sha256, c.saved_at, "
      "c.updated_at, c.fingerprint FROM fts_library_items fts "
      "INNER JOIN saved_items_core c ON c.id = fts.item_id AND c.user_id = fts.user_id "
      "LEFT JOIN saved_items_content cnt ON cnt.item_id = c.id "
      "LEFT JOIN saved_items_comprehension cmp ON cmp.item_id = c.id "
      "LEFT JOIN saved_items_audio aud ON aud.item_id = c.id "
      "LEFT JOIN saved_items_reading_progress rp ON rp.item_id = c.id "
      "WHERE fts.user_id = ?1 AND fts_library_items MATCH ?2 "
      "ORDER BY bm25(fts_library_items) ASC LIMIT ?3");
  // The explicit std::string is needed: a bare const char* would convert equally well to either
  // overload of put() and not compile.
  put(stmt, 1, std::string(kUser));
  put(stmt, 2, std::string(query));
  // The limit must equal the one BM_Search50k passes to the store, because the two row counts are
  // compared.
  sqlite3_bind_int64(stmt, 3, 50);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < 28; ++i) {
      // The text is asked for before its length, so that column_bytes gives the size of the text
      // form, numbers included. A NULL column yields a null pointer and 0 bytes.
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    }
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(stmt);
  return rows;
}

// Takes a copy so that sorting leaves the caller's samples in order. The index is rounded down:
// for 200 samples p95 is index 189 (0.95 * 199 = 189.05), for 20 samples index 18, the second
// largest. The list must not be empty, or size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Search50k(benchmark::State& state, const char* query) {
  LocalDatabase& db = mirror();
  std::vector<double> ours;
  std::vector<double> plain;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto got = db.search_library_items(kUser, query, 50);
    const double took = seconds_since(start);
    ours.push_back(took * 1e6);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    hits = got->size();
    benchmark::DoNotOptimize(got);
    state.SetIterationTime(took);
    start = Clock::now();
    // The plain search runs inside its own timing and serves as a check as well: a differing
    // number of rows ends the benchmark with an error. Only the counts are compared, not the rows
    // or their order.
    if (plain_search(db, query) != hits) {
      state.SkipWithError("the plain search found other rows");
      return;
    }
    plain.push_back(seconds_since(start) * 1e6);
  }
  state.counters["p50_us"] = percentile(ours, 0.50);
  state.counters["p95_us"] = percentile(ours, 0.95);
  state.counters["plain_p50_us"] = percentile(plain, 0.50);
  state.counters["plain_p95_us"] = percentile(plain, 0.95);
  state.counters["speedup_p50"] = percentile(plain, 0.50) / percentile(ours, 0.50);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_Search50k, rare_term, "quetzal")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
// Every title holds this word, so the plain SELECT has to rank all 50,000 rows to return its 50.
BENCHMARK_CAPTURE(BM_Search50k, common_term, "library")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Search50k, prefix, "synth*")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

// --- Delete of 100 items ---------------------------------------------------------

std::vector<LocalLibraryItem> delete_victims() {
  // The count and seed must be those of mirror(), so that restore() writes back the items it was
  // built with.
  auto all = make_items(kMirrorItems, 2);
  std::vector<LocalLibraryItem> out;
  for (int i = 0; i < kDeleteItems; ++i) {
    // Every 500th item from 3 on: 3, 503, ... 49503. None of these falls on a planted "quetzal"
    // (multiples of 5,000) or "synth" item (7 past a multiple of 50).
    out.push_back(all[static_cast<std::size_t>(i) * (kMirrorItems / kDeleteItems) + 3]);
  }
  return out;
}

// The baseline: the same 100 rows deleted by key, each in its own transaction
// as the store does (the child rows go by cascade), full-text rows left.
double delete_by_key(LocalDatabase& db, const std::vector<LocalLibraryItem>& victims) {
  sqlite3* h = db.connection().handle();
  sqlite3_stmt* del = prepare(h, "DELETE FROM saved_items_core WHERE id = ?1");
  // Preparing is left out of the time, while the 100 separate commits are in it.
  const auto start = Clock::now();
  for (const auto& v : victims) {
    must(sqlite3_exec(h, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK, "begin", h);
    put(del, 1, v.id);
    run(h, del);
    must(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit", h);
  }
  const double took = seconds_since(start);
  sqlite3_finalize(del);
  return took;
}

// The lower bound for identical results: each item's full-text row deleted
// by its rowid, known beforehand, then its core row by key.
double delete_by_known_rowid(LocalDatabase& db, const std::vector<LocalLibraryItem>& victims) {
  sqlite3* h = db.connection().handle();
  // rowids[i] belongs to victims[i]. They are read afresh on each call, since an item that was
  // deleted and restored need not get its former rowid. In FTS5's content table, id is the rowid
  // and c0 the first column, here the item id.
  std::vector<sqlite3_int64> rowids;
  // Looked up outside the timing, through the content table's index.
  sqlite3_stmt* find = prepare(h, "SELECT id FROM fts_library_items_content WHERE c0 = ?1");
  for (const auto& v : victims) {
    put(find, 1, v.id);
    must(sqlite3_step(find) == SQLITE_ROW, "find", h);
    rowids.push_back(sqlite3_column_int64(find, 0));
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_stmt* fts = prepare(h, "DELETE FROM fts_library_items WHERE rowid = ?1");
  sqlite3_stmt* core = prepare(h, "DELETE FROM saved_items_core WHERE id = ?1");
  const auto start = Clock::now();
  for (std::size_t i = 0; i < victims.size(); ++i) {
    must(sqlite3_exec(h, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK, "begin", h);
    sqlite3_bind_int64(fts, 1, rowids[i]);
    run(h, fts);
    put(core, 1, victims[i].id);
    run(h, core);
    must(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit", h);
  }
  const double took = seconds_since(start);
  sqlite3_finalize(fts);
  sqlite3_finalize(core);
  return took;
}

// The full-text delete worded on the UNINDEXED columns, as a reference.
double delete_plain_form(LocalDatabase& db, const std::vector<LocalLibraryItem>& victims) {
  sqlite3* h = db.connection().handle();
  const auto start = Clock::now();
  for (const auto& v : victims) {
    must(sqlite3_exec(h, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK, "begin", h);
    // Both statements are prepared and finalized anew for each item, inside the measured time,
    // unlike in the two baselines above. FTS5 has no index for a condition on item_id or user_id,
    // so each delete goes through the full-text rows. The victims belong to "bench-user", so the
    // user_id comparison decides, not the 'local-user' branch.
    sqlite3_stmt* fts =
        prepare(h,
                "DELETE FROM fts_library_items WHERE item_id = ?1 AND (?2 = 'local-user' OR "
                "user_id = ?2)");
    sqlite3_stmt* core = prepare(
        h, "DELETE FROM saved_items_core WHERE id = ?1 AND (?2 = 'local-user' OR user_id = ?2)");
    put(fts, 1, v.id);
    put(fts, 2, v.user_id);
    run(h, fts);
    put(core, 1, v.id);
    put(core, 2, v.user_id);
    run(h, core);
    sqlite3_finalize(fts);
    sqlite3_finalize(core);
    must(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit", h);
  }
  return seconds_since(start);
}

// Called outside the timed stretches, after each round of deletes, so that the next one finds all
// 50,000 items again.
void restore(LocalDatabase& db, const std::vector<LocalLibraryItem>& victims) {
  if (!db.upsert_library_items_batch(victims)) std::abort();
}

void BM_Delete100From50k(benchmark::State& state) {
  LocalDatabase& db = mirror();
  const auto victims = delete_victims();
  double ours = 0;
  double by_key = 0;
  double known_rowid = 0;
  for (auto _ : state) {
    by_key += delete_by_key(db, victims);
    restore(db, victims);
    known_rowid += delete_by_known_rowid(db, victims);
    restore(db, victims);
    const auto start = Clock::now();
    for (const auto& v : victims) {
      auto deleted = db.delete_library_item(kUser, v.id);
      // Two separate failures: no result at all means the store reported an error, and a false
      // value means it found no such item to delete.
      if (!deleted || !*deleted) {
        state.SkipWithError("delete failed");
        return;
      }
    }
    const double took = seconds_since(start);
    ours += took;
    state.SetIterationTime(took);
    restore(db, victims);
  }
  const double n = static_cast<double>(state.iterations());
  // The mean time for one round of 100 deletes: the summed seconds over the iterations, times
  // 1,000 for milliseconds.
  state.counters["by_key_ms"] = by_key / n * 1e3;
  state.counters["known_rowid_ms"] = known_rowid / n * 1e3;
  // Store time over baseline time, so above 1 the store is slower. Both are sums over the same
  // iterations, so their number cancels out.
  state.counters["ratio_to_by_key"] = ours / by_key;
  state.counters["ratio_to_known_rowid"] = ours / known_rowid;
}
BENCHMARK(BM_Delete100From50k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Delete100From50kPlainFtsForm(benchmark::State& state) {
  LocalDatabase& db = mirror();
  const auto victims = delete_victims();
  for (auto _ : state) {
    // The returned time covers the deletes alone; restoring the items comes after it and is not
    // counted.
    state.SetIterationTime(delete_plain_form(db, victims));
    restore(db, victims);
  }
}
BENCHMARK(BM_Delete100From50kPlainFtsForm)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// Benchmarks run in the order they are registered, so in a full run the searches see the mirror
// before any delete has touched it.
BENCHMARK_MAIN();
