#pragma once
// The store as the previous version of the program left it, for the tests
// and benchmarks of the migration and of search: its full-text table had no
// prefix index, user_version was 0, and its search ranked every match of the
// owner (joined to the core row) before it kept the limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"
#include "db/local_database.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/prose.hpp"

namespace corvenly::testing {

inline constexpr std::string_view kPreviousFullTextTable =
    "CREATE VIRTUAL TABLE fts_library_items USING fts5(item_id UNINDEXED, user_id UNINDEXED, "
    "title, author, excerpt, content, summary, notes)";

// Makes the store's full-text table again in the previous form, same rows and
// rowids, with the owner index on its content table, at user_version 0, and
// the left-behind ledger without the sign-out column. The item tables are
// what the previous version wrote: their statements are the same.
inline Result<void> make_previous_version(db::Connection& connection) {
  auto tx = CORVENLY_TRY(db::Transaction::begin(connection));
  CORVENLY_TRY_VOID(connection.exec(
      "DROP INDEX IF EXISTS fts_library_items_owner;"
      "ALTER TABLE fts_library_items RENAME TO fts_library_items_current;"));
  CORVENLY_TRY_VOID(connection.exec(kPreviousFullTextTable));
  CORVENLY_TRY_VOID(connection.exec(
      "INSERT INTO fts_library_items "
      "(rowid, item_id, user_id, title, author, excerpt, content, summary, notes) "
      "SELECT rowid, item_id, user_id, title, author, excerpt, content, summary, notes "
      "FROM fts_library_items_current;"
      "DROP TABLE fts_library_items_current;"
      "ALTER TABLE vault_files_left_behind DROP COLUMN signed_out;"
      "PRAGMA user_version = 0;"));
  CORVENLY_TRY_VOID(connection.exec(db::kFtsOwnerIndex));
  return tx.commit();
}

// A store file of the previous version at `path` (made with its folders),
// holding `count` items of `user`, each with about `bytes` of text, saved
// one second apart.
inline Result<void> write_previous_store(const std::filesystem::path& path, std::string_view user,
                                         std::size_t count, std::size_t bytes = 5000) {
  auto db = CORVENLY_TRY(db::LocalDatabase::open_file(path));
  // The table in the previous form first, as the previous version wrote it
  // from the start: no space of another table's is left free in the file.
  CORVENLY_TRY_VOID(make_previous_version(db.connection()));
  std::mt19937 rng(5);
  std::vector<db::LocalLibraryItem> batch;
  for (std::size_t i = 0; i < count; ++i) {
    db::LocalLibraryItem item;
    item.id = "previous-" + std::to_string(i);
    item.user_id = std::string(user);
    item.url = "https://example.org/articles/" + item.id;
    item.title = "Kept article " + std::to_string(i);
    item.excerpt = prose(rng, 200);
    item.content = prose(rng, bytes > 200 ? bytes - 200 : bytes);
    char saved[32];
    std::snprintf(saved, sizeof saved, "2025-01-%02zuT%02zu:%02zu:%02zuZ", 1 + i / 86400 % 28, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    item.saved_at = saved;
    item.updated_at = saved;
    item.fingerprint = "fp-" + item.id;
    batch.push_back(std::move(item));
    if (batch.size() == 2000 || i + 1 == count) {
      CORVENLY_TRY(db.upsert_library_items_batch(batch));
      batch.clear();
    }
  }
  return ok();
}

// The previous version's search statement (?1 user, ?2 query, ?3 limit): the
// 28 item columns, then the bm25 score as text (every digit), so equal ranks
// can be told apart from different ones.
inline constexpr std::string_view kPreviousSearch =
    "SELECT c.id, c.user_id, c.source_type, c.url, c.guid, c.title, c.author, c.excerpt, "
    "cnt.content, cnt.summary, cnt.transcript, c.custody_state, c.processing_depth, "
    "c.space_id, c.notes, cmp.visual_map, COALESCE(cmp.visual_map_status, 'pending'), "
    "cmp.marks, COALESCE(cmp.marks_status, 'pending'), aud.audio_status, aud.audio_path, "
    "rp.read_progress_pct, c.is_read, c.is_starred, c.source_sha256, c.saved_at, "
    "c.updated_at, c.fingerprint, printf('%!.20e', r.score) "
    "FROM (SELECT x.c0 AS item_id, bm25(fts_library_items) AS score "
    "FROM fts_library_items fts "
    "INNER JOIN fts_library_items_content x ON x.id = fts.rowid "
    "INNER JOIN saved_items_core c ON c.id = x.c0 AND c.user_id = x.c1 "
    "WHERE x.c1 = ?1 AND fts_library_items MATCH ?2 ORDER BY score ASC LIMIT ?3) r "
    "INNER JOIN saved_items_core c ON c.id = r.item_id "
    "LEFT JOIN saved_items_content cnt ON cnt.item_id = c.id "
    "LEFT JOIN saved_items_comprehension cmp ON cmp.item_id = c.id "
    "LEFT JOIN saved_items_audio aud ON aud.item_id = c.id "
    "LEFT JOIN saved_items_reading_progress rp ON rp.item_id = c.id "
    "ORDER BY r.score ASC";

struct RankedItem {
  db::LocalLibraryItem item;
  std::string score;
};

// The previous version's search_library_items for a query that is not blank
// (trimmed, limit clamped to 1..200), with each item's score.
inline Result<std::vector<RankedItem>> previous_search(db::Connection& connection,
                                                       std::string_view user_id,
                                                       std::string_view query,
                                                       std::uint64_t limit) {
  auto stmt = CORVENLY_TRY(connection.prepare(kPreviousSearch));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  CORVENLY_TRY_VOID(stmt.bind_text(2, text::trim(query)));
  CORVENLY_TRY_VOID(
      stmt.bind_int64(3, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 200))));
  std::vector<RankedItem> out;
  while (CORVENLY_TRY(stmt.step())) {
    auto item = CORVENLY_TRY(db::LocalDatabase::map_row(stmt));
    out.push_back({std::move(item), CORVENLY_TRY(stmt.column_text(28))});
  }
  return out;
}

// The score of an item's full-text row for a query, as previous_search
// writes it; empty when the row does not match.
inline std::string score_of(db::Connection& connection, std::string_view query,
                            const db::LocalLibraryItem& item) {
  auto stmt = connection.prepare(
      "SELECT printf('%!.20e', bm25(fts_library_items)) FROM fts_library_items "
      "INNER JOIN fts_library_items_content x ON x.id = fts_library_items.rowid "
      "WHERE fts_library_items MATCH ?1 AND x.c0 = ?2 AND x.c1 = ?3");
  if (!stmt || !stmt->bind_text(1, text::trim(query)) || !stmt->bind_text(2, item.id) ||
      !stmt->bind_text(3, item.user_id)) {
    return {};
  }
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->column_text(0).value_or(std::string());
}

// True when `got` is a result the previous search could have given in place
// of `expected` for that limit: the same items in the same order, except that
// items of equal score may stand in any order, and at the cut of a full list
// any items of the last score may stand for each other. When the lists
// differ, the scores of `got` are looked up on `connection`.
inline bool same_ranking(const std::vector<RankedItem>& expected,
                         const std::vector<db::LocalLibraryItem>& got, std::uint64_t limit,
                         db::Connection& connection, std::string_view query) {
  if (expected.size() != got.size()) return false;
  bool identical = true;
  for (std::size_t i = 0; i < got.size() && identical; ++i) identical = expected[i].item == got[i];
  if (identical) return true;
  using Entry = std::pair<std::string, std::string>;  // (score, id)
  std::vector<Entry> want;
  std::vector<Entry> have;
  for (std::size_t i = 0; i < got.size(); ++i) {
    want.emplace_back(expected[i].score, expected[i].item.id);
    have.emplace_back(score_of(connection, query, got[i]), got[i].id);
    // Both lists are in rank order, so each place has one score in both.
    if (want.back().first != have.back().first) return false;
    for (const auto& e : expected) {
      if (e.item.id == got[i].id && !(e.item == got[i])) return false;
    }
  }
  const bool full = got.size() == std::clamp<std::uint64_t>(limit, 1, 200);
  const std::string last = want.empty() ? std::string() : want.back().first;
  auto settled = [&](std::vector<Entry> v) {
    if (full) std::erase_if(v, [&](const Entry& e) { return e.first == last; });
    std::sort(v.begin(), v.end());
    return v;
  };
  return settled(want) == settled(have);
}

}  // namespace corvenly::testing
