// The Library mirror: batch upsert, delete, reads and full-text search.
#include <algorithm>
#include <limits>
#include <thread>

#include "common/text.hpp"
#include "db/local_database.hpp"

namespace corvenly::db {
namespace {

constexpr std::uint64_t kListMax = 5000;
constexpr std::uint64_t kSearchMax = 200;
// Rank readers: one per hardware thread, up to four; more ranges gain
// little once each one's share of the matches is small.
constexpr unsigned kMaxRankReaders = 4;

constexpr std::string_view kItemColumns =
    "SELECT c.id, c.user_id, c.source_type, c.url, c.guid, c.title, c.author, c.excerpt, "
    "cnt.content, cnt.summary, cnt.transcript, c.custody_state, c.processing_depth, "
    "c.space_id, c.notes, cmp.visual_map, COALESCE(cmp.visual_map_status, 'pending'), "
    "cmp.marks, COALESCE(cmp.marks_status, 'pending'), aud.audio_status, aud.audio_path, "
    "rp.read_progress_pct, c.is_read, c.is_starred, c.source_sha256, c.saved_at, "
    "c.updated_at, c.fingerprint ";

constexpr std::string_view kChildJoins =
    "LEFT JOIN saved_items_content cnt ON cnt.item_id = c.id "
    "LEFT JOIN saved_items_comprehension cmp ON cmp.item_id = c.id "
    "LEFT JOIN saved_items_audio aud ON aud.item_id = c.id "
    "LEFT JOIN saved_items_reading_progress rp ON rp.item_id = c.id ";

std::string item_query(std::string_view from, std::string_view tail) {
  std::string sql(kItemColumns);
  sql += from;
  sql += kChildJoins;
  sql += tail;
  return sql;
}

constexpr std::string_view kCoreFrom = "FROM saved_items_core c ";
constexpr int kItemColumnCount = 28;  // the columns of kItemColumns

// The search as one statement: every match of the owner joined to the item
// tables, then ranked.
constexpr std::string_view kSearchFrom =
    "FROM fts_library_items fts "
    "INNER JOIN saved_items_core c ON c.id = fts.item_id AND c.user_id = fts.user_id ";
constexpr std::string_view kPlainSearchTail =
    "WHERE fts.user_id = ?1 AND fts_library_items MATCH ?2 "
    "ORDER BY bm25(fts_library_items) ASC LIMIT ?3";

// The search ranked on the full-text index alone: bm25 needs the index and
// the column sizes, never a row's texts, so the limit is kept before any
// row of the content table or the item tables is read. Only the kept rows
// are joined; the owner rule comes after the ranking, and a kept row of
// another owner (or without its item) is marked by a NULL c.id in the last
// column.
constexpr std::string_view kRankFirst =
    "WITH r AS MATERIALIZED (SELECT rowid AS fts_rowid, bm25(fts_library_items) AS score "
    "FROM fts_library_items WHERE fts_library_items MATCH ?2 ORDER BY score ASC LIMIT ?3) ";
constexpr std::string_view kRankFirstFrom =
    "FROM r INNER JOIN fts_library_items_content x ON x.id = r.fts_rowid "
    "LEFT JOIN saved_items_core c ON c.id = x.c0 AND c.user_id = x.c1 AND x.c1 = ?1 ";

// The rows ranked by the rank readers (a JSON array of full-text rowids,
// best first) joined as the rank-first search joins its kept rows.
constexpr std::string_view kRankedRowsFrom =
    "FROM json_each(?2) r INNER JOIN fts_library_items_content x ON x.id = r.value "
    "LEFT JOIN saved_items_core c ON c.id = x.c0 AND c.user_id = x.c1 AND x.c1 = ?1 ";

// The search ranked within the owner: the owner and id come from the content
// table's leading columns (what fts.user_id and fts.item_id return), which
// SQLite reads without the long texts of the row; reading them through the
// full-text table loads every matching row's whole text.
constexpr std::string_view kOwnerRankedFrom =
    "FROM (SELECT x.c0 AS item_id, bm25(fts_library_items) AS score "
    "FROM fts_library_items fts "
    "INNER JOIN fts_library_items_content x ON x.id = fts.rowid "
    "INNER JOIN saved_items_core c ON c.id = x.c0 AND c.user_id = x.c1 "
    "WHERE x.c1 = ?1 AND fts_library_items MATCH ?2 ORDER BY score ASC LIMIT ?3) r "
    "INNER JOIN saved_items_core c ON c.id = r.item_id ";

// The fingerprint names the version of the item the row holds, so it is
// the write's own: a write without one (an item the person just opened,
// fetched on its own) leaves the row's version unknown, and the inventory
// comparison fetches it again rather than trust old text under a new
// fingerprint.
constexpr std::string_view kUpsertCore =
    "INSERT INTO saved_items_core (id, user_id, source_type, url, guid, title, author, excerpt, "
    "custody_state, processing_depth, space_id, notes, is_read, is_starred, source_sha256, "
    "saved_at, updated_at, fingerprint) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, url = excluded.url, "
    "guid = excluded.guid, title = excluded.title, author = excluded.author, "
    "excerpt = excluded.excerpt, custody_state = excluded.custody_state, "
    "processing_depth = excluded.processing_depth, space_id = excluded.space_id, "
    "notes = excluded.notes, is_read = excluded.is_read, is_starred = excluded.is_starred, "
    "source_sha256 = COALESCE(excluded.source_sha256, saved_items_core.source_sha256), "
    "saved_at = excluded.saved_at, updated_at = excluded.updated_at, "
    "fingerprint = excluded.fingerprint";

constexpr std::string_view kUpsertContent =
    "INSERT INTO saved_items_content (item_id, user_id, content, summary, transcript) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(item_id) DO UPDATE SET "
    "content = COALESCE(excluded.content, saved_items_content.content), "
    "summary = COALESCE(excluded.summary, saved_items_content.summary), "
    "transcript = COALESCE(excluded.transcript, saved_items_content.transcript)";

constexpr std::string_view kUpsertComprehension =
    "INSERT INTO saved_items_comprehension "
    "(item_id, user_id, visual_map, visual_map_status, marks, marks_status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(item_id) DO UPDATE SET "
    "visual_map = COALESCE(excluded.visual_map, saved_items_comprehension.visual_map), "
    "visual_map_status = excluded.visual_map_status, "
    "marks = COALESCE(excluded.marks, saved_items_comprehension.marks), "
    "marks_status = excluded.marks_status";

constexpr std::string_view kUpsertAudio =
    "INSERT INTO saved_items_audio (item_id, user_id, audio_status, audio_path) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(item_id) DO UPDATE SET audio_status = excluded.audio_status, "
    "audio_path = COALESCE(excluded.audio_path, saved_items_audio.audio_path)";

constexpr std::string_view kUpsertProgress =
    "INSERT INTO saved_items_reading_progress (item_id, user_id, read_progress_pct) "
    "VALUES (?1, ?2, ?3) "
    "ON CONFLICT(item_id) DO UPDATE SET read_progress_pct = "
    "COALESCE(excluded.read_progress_pct, saved_items_reading_progress.read_progress_pct)";

// The full-text row holds the texts the item has after the upsert: a content
// or summary that arrives as NULL is the stored one (the content upsert keeps
// it), so its words keep matching. COALESCE stops at its first non-NULL
// argument, so an item that brings both texts costs no lookup.
constexpr std::string_view kInsertFts =
    "INSERT INTO fts_library_items "
    "(item_id, user_id, title, author, excerpt, content, summary, notes) "
    "VALUES (?1, ?2, ?3, ?4, ?5, "
    "COALESCE(?6, (SELECT content FROM saved_items_content WHERE item_id = ?1), ''), "
    "COALESCE(?7, (SELECT summary FROM saved_items_content WHERE item_id = ?1), ''), ?8)";

// The full-text delete. item_id and user_id are UNINDEXED, so the plain form
// scans the whole table once per call. With the owner index the same rows are
// looked up by key in the table's content table (c0 = item_id, c1 = user_id,
// no affinity, binary collation: the same comparison as on the table) and
// deleted one by one by rowid. A single-row delete by rowid also keeps the
// statement out of a statement journal, whose savepoint would make FTS5 flush
// its pending terms to a new segment for every item of a batch.
constexpr std::string_view kFtsDeleteOwnerPlain =
    "DELETE FROM fts_library_items WHERE item_id = ?1 AND user_id = ?2";
constexpr std::string_view kFtsLookupOwner =
    "SELECT id FROM fts_library_items_content WHERE c0 = ?1 AND c1 = ?2";
constexpr std::string_view kFtsDeleteItemPlain =
    "DELETE FROM fts_library_items WHERE item_id = ?1 AND (?2 = 'local-user' OR user_id = ?2)";
constexpr std::string_view kFtsLookupItem =
    "SELECT id FROM fts_library_items_content WHERE c0 = ?1 AND (?2 = 'local-user' OR c1 = ?2)";
constexpr std::string_view kFtsDeleteRowid = "DELETE FROM fts_library_items WHERE rowid = ?1";

// Deletes the full-text rows of (item id, user id) by the plain or the
// indexed form; both remove exactly the same rows.
class FtsRowDeleter {
 public:
  // local_user_matches_all: the owner test of an item deletion.
  static Result<FtsRowDeleter> prepare(Connection& connection, bool indexed,
                                       bool local_user_matches_all) {
    const bool all = local_user_matches_all;
    if (!indexed) {
      return FtsRowDeleter(
          CORVENLY_TRY(connection.prepare(all ? kFtsDeleteItemPlain : kFtsDeleteOwnerPlain)),
          std::nullopt);
    }
    return FtsRowDeleter(CORVENLY_TRY(connection.prepare(all ? kFtsLookupItem : kFtsLookupOwner)),
                         CORVENLY_TRY(connection.prepare(kFtsDeleteRowid)));
  }

  Result<void> remove(std::string_view item_id, std::string_view user_id) {
    CORVENLY_TRY_VOID(first_.bind_text(1, item_id));
    CORVENLY_TRY_VOID(first_.bind_text(2, user_id));
    if (!by_rowid_) {
      CORVENLY_TRY_VOID(first_.run());
      first_.reset();
      return ok();
    }
    rowids_.clear();
    while (CORVENLY_TRY(first_.step())) rowids_.push_back(CORVENLY_TRY(first_.column_int64(0)));
    first_.reset();
    for (const std::int64_t rowid : rowids_) {
      CORVENLY_TRY_VOID(by_rowid_->bind_int64(1, rowid));
      CORVENLY_TRY_VOID(by_rowid_->run());
      by_rowid_->reset();
    }
    return ok();
  }

 private:
  FtsRowDeleter(Statement first, std::optional<Statement> by_rowid)
      : first_(std::move(first)), by_rowid_(std::move(by_rowid)) {}
  Statement first_;  // the plain delete, or the rowid lookup
  std::optional<Statement> by_rowid_;
  std::vector<std::int64_t> rowids_;
};

constexpr std::string_view kDeleteCore =
    "DELETE FROM saved_items_core WHERE id = ?1 AND (?2 = 'local-user' OR user_id = ?2)";

// A row whose version is later than ?2: both read as times (julianday is
// NULL for a text that does not, and then nothing is held back).
constexpr std::string_view kStoredIsNewer =
    "SELECT 1 FROM saved_items_core WHERE id = ?1 AND julianday(updated_at) > julianday(?2)";

std::string_view or_empty(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

struct UpsertStatements {
  Statement core, content, comprehension, audio, progress;
  FtsRowDeleter fts_delete;
  Statement fts_insert;
};

Result<void> upsert_one(UpsertStatements& s, const LocalLibraryItem& item) {
  const std::string_view guid = item.guid.empty() ? std::string_view(item.id) : item.guid;

  Statement& core = s.core;
  CORVENLY_TRY_VOID(core.bind_text(1, item.id));
  CORVENLY_TRY_VOID(core.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(core.bind_text(3, item.source_type));
  CORVENLY_TRY_VOID(core.bind_text(4, item.url));
  CORVENLY_TRY_VOID(core.bind_text(5, guid));
  CORVENLY_TRY_VOID(core.bind_text(6, item.title));
  CORVENLY_TRY_VOID(core.bind_optional_text(7, item.author));
  CORVENLY_TRY_VOID(core.bind_optional_text(8, item.excerpt));
  CORVENLY_TRY_VOID(core.bind_text(9, item.custody_state));
  CORVENLY_TRY_VOID(core.bind_text(10, item.processing_depth));
  CORVENLY_TRY_VOID(core.bind_optional_text(11, item.space_id));
  CORVENLY_TRY_VOID(core.bind_optional_text(12, item.notes));
  CORVENLY_TRY_VOID(core.bind_int64(13, item.is_read ? 1 : 0));
  CORVENLY_TRY_VOID(core.bind_int64(14, item.is_starred ? 1 : 0));
  CORVENLY_TRY_VOID(core.bind_optional_text(15, item.source_sha256));
  CORVENLY_TRY_VOID(core.bind_text(16, item.saved_at));
  CORVENLY_TRY_VOID(core.bind_text(17, item.updated_at));
  CORVENLY_TRY_VOID(core.bind_optional_text(18, item.fingerprint));
  CORVENLY_TRY_VOID(core.run());
  core.reset();

  Statement& content = s.content;
  CORVENLY_TRY_VOID(content.bind_text(1, item.id));
  CORVENLY_TRY_VOID(content.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(content.bind_optional_text(3, item.content));
  CORVENLY_TRY_VOID(content.bind_optional_text(4, item.summary));
  CORVENLY_TRY_VOID(content.bind_optional_text(5, item.transcript));
  CORVENLY_TRY_VOID(content.run());
  content.reset();

  Statement& cmp = s.comprehension;
  CORVENLY_TRY_VOID(cmp.bind_text(1, item.id));
  CORVENLY_TRY_VOID(cmp.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(cmp.bind_optional_text(3, item.visual_map));
  CORVENLY_TRY_VOID(cmp.bind_text(4, item.visual_map_status));
  CORVENLY_TRY_VOID(cmp.bind_optional_text(5, item.marks_json));
  CORVENLY_TRY_VOID(cmp.bind_text(6, item.marks_status));
  CORVENLY_TRY_VOID(cmp.run());
  cmp.reset();

  Statement& audio = s.audio;
  CORVENLY_TRY_VOID(audio.bind_text(1, item.id));
  CORVENLY_TRY_VOID(audio.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(audio.bind_text(
      3, item.audio_status ? std::string_view(*item.audio_status) : std::string_view("none")));
  CORVENLY_TRY_VOID(audio.bind_optional_text(4, item.audio_path));
  CORVENLY_TRY_VOID(audio.run());
  audio.reset();

  Statement& progress = s.progress;
  CORVENLY_TRY_VOID(progress.bind_text(1, item.id));
  CORVENLY_TRY_VOID(progress.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(progress.bind_optional_int64(3, item.read_progress_pct));
  CORVENLY_TRY_VOID(progress.run());
  progress.reset();

  CORVENLY_TRY_VOID(s.fts_delete.remove(item.id, item.user_id));

  Statement& fts = s.fts_insert;
  CORVENLY_TRY_VOID(fts.bind_text(1, item.id));
  CORVENLY_TRY_VOID(fts.bind_text(2, item.user_id));
  CORVENLY_TRY_VOID(fts.bind_text(3, item.title));
  CORVENLY_TRY_VOID(fts.bind_text(4, or_empty(item.author)));
  CORVENLY_TRY_VOID(fts.bind_text(5, or_empty(item.excerpt)));
  CORVENLY_TRY_VOID(fts.bind_optional_text(6, item.content));
  CORVENLY_TRY_VOID(fts.bind_optional_text(7, item.summary));
  CORVENLY_TRY_VOID(fts.bind_text(8, or_empty(item.notes)));
  CORVENLY_TRY_VOID(fts.run());
  fts.reset();
  return ok();
}

Result<std::vector<LocalLibraryItem>> collect_items(Statement& stmt) {
  std::vector<LocalLibraryItem> items;
  while (CORVENLY_TRY(stmt.step())) items.push_back(CORVENLY_TRY(LocalDatabase::map_row(stmt)));
  return items;
}

Result<std::vector<std::string>> collect_ids(Connection& connection, std::string_view sql,
                                             std::string_view user_id) {
  auto stmt = CORVENLY_TRY(connection.prepare(sql));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  std::vector<std::string> ids;
  while (CORVENLY_TRY(stmt.step())) ids.push_back(CORVENLY_TRY(stmt.column_text(0)));
  return ids;
}

std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t max) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, max));
}

// ?1 user id, ?2 the full-text query, ?3 the limit; every row an item.
Result<std::vector<LocalLibraryItem>> run_search(Connection& connection, std::string_view sql,
                                                 std::string_view user_id, std::string_view query,
                                                 std::int64_t limit) {
  auto stmt = CORVENLY_TRY(connection.prepare(sql));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  CORVENLY_TRY_VOID(stmt.bind_text(2, query));
  CORVENLY_TRY_VOID(stmt.bind_int64(3, limit));
  return collect_items(stmt);
}

// The ranked rows of a search's statement: the owner's items, best first,
// and how many rows were ranked, the other owners' (a NULL c.id in the
// column after the item's) among them.
struct RankedItems {
  std::vector<LocalLibraryItem> items;
  std::size_t ranked = 0;
};

// The rows come with their place (the rank readers' order when `by_place`,
// or the bm25 score) in the last column and are put in order here: sorting
// them in SQL would copy every row with its texts into a sorter.
Result<RankedItems> collect_ranked(Statement& stmt, bool by_place) {
  std::vector<std::pair<double, LocalLibraryItem>> kept;
  std::size_t ranked = 0;
  while (CORVENLY_TRY(stmt.step())) {
    ++ranked;
    if (CORVENLY_TRY(stmt.column_int64(kItemColumnCount)) == 0) continue;
    const double place = by_place ? static_cast<double>(CORVENLY_TRY(stmt.column_int64(kItemColumnCount + 1)))
                                  : CORVENLY_TRY(stmt.column_double(kItemColumnCount + 1));
    kept.emplace_back(place, CORVENLY_TRY(LocalDatabase::map_row(stmt)));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  RankedItems out;
  out.ranked = ranked;
  out.items.reserve(kept.size());
  for (auto& [place, item] : kept) out.items.push_back(std::move(item));
  return out;
}

// Moves on whenever another connection commits to the file; none when it
// cannot be read.
std::optional<std::int64_t> data_version(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA data_version");
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  auto version = stmt->column_int64(0);
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace

Result<LocalLibraryItem> LocalDatabase::map_row(const Statement& row) {
  LocalLibraryItem item;
  item.id = CORVENLY_TRY(row.column_text(0));
  item.user_id = CORVENLY_TRY(row.column_text(1));
  item.source_type = CORVENLY_TRY(row.column_text(2));
  item.url = CORVENLY_TRY(row.column_text(3));
  item.guid = CORVENLY_TRY(row.column_text(4));
  item.title = CORVENLY_TRY(row.column_text(5));
  item.author = CORVENLY_TRY(row.column_optional_text(6));
  item.excerpt = CORVENLY_TRY(row.column_optional_text(7));
  item.content = CORVENLY_TRY(row.column_optional_text(8));
  item.summary = CORVENLY_TRY(row.column_optional_text(9));
  item.transcript = CORVENLY_TRY(row.column_optional_text(10));
  item.custody_state = CORVENLY_TRY(row.column_text(11));
  item.processing_depth = CORVENLY_TRY(row.column_text(12));
  item.space_id = CORVENLY_TRY(row.column_optional_text(13));
  item.notes = CORVENLY_TRY(row.column_optional_text(14));
  item.visual_map = CORVENLY_TRY(row.column_optional_text(15));
  item.visual_map_status = CORVENLY_TRY(row.column_text(16));
  item.marks_json = CORVENLY_TRY(row.column_optional_text(17));
  item.marks_status = CORVENLY_TRY(row.column_text(18));
  item.audio_status = CORVENLY_TRY(row.column_optional_text(19));
  item.audio_path = CORVENLY_TRY(row.column_optional_text(20));
  item.read_progress_pct = CORVENLY_TRY(row.column_optional_int64(21));
  item.is_read = CORVENLY_TRY(row.column_int32(22)) != 0;
  item.is_starred = CORVENLY_TRY(row.column_int32(23)) != 0;
  item.source_sha256 = CORVENLY_TRY(row.column_optional_text(24));
  item.saved_at = CORVENLY_TRY(row.column_text(25));
  item.updated_at = CORVENLY_TRY(row.column_text(26));
  item.fingerprint = CORVENLY_TRY(row.column_optional_text(27));
  return item;
}

Result<std::size_t> LocalDatabase::upsert_library_items_span(std::span<const LocalLibraryItem> items) {
  std::vector<const LocalLibraryItem*> list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(&item);
  CORVENLY_TRY_VOID(write_library_items(list, {}));
  return items.size();
}

Result<std::vector<bool>> LocalDatabase::write_library_items(std::span<const LocalLibraryItem* const> items,
                                                             const ItemWrite& how) {
  std::vector<bool> written(items.size(), false);
  if (items.empty() && how.replaced.empty()) return written;
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  if (!how.replaced.empty()) {
    auto fts = CORVENLY_TRY(FtsRowDeleter::prepare(connection_, fts_owner_index_, /*local_user_matches_all=*/true));
    auto core = CORVENLY_TRY(connection_.prepare(kDeleteCore));
    for (const std::string_view id : how.replaced) {
      CORVENLY_TRY_VOID(fts.remove(id, how.owner));
      CORVENLY_TRY_VOID(core.bind_text(1, id));
      CORVENLY_TRY_VOID(core.bind_text(2, how.owner));
      CORVENLY_TRY_VOID(core.run());
      core.reset();
    }
  }
  // Prepared once for the batch, finalized when the call returns.
  UpsertStatements s{
      CORVENLY_TRY(connection_.prepare(kUpsertCore)),
      CORVENLY_TRY(connection_.prepare(kUpsertContent)),
      CORVENLY_TRY(connection_.prepare(kUpsertComprehension)),
      CORVENLY_TRY(connection_.prepare(kUpsertAudio)),
      CORVENLY_TRY(connection_.prepare(kUpsertProgress)),
      CORVENLY_TRY(
          FtsRowDeleter::prepare(connection_, fts_owner_index_, /*local_user_matches_all=*/false)),
      CORVENLY_TRY(connection_.prepare(kInsertFts)),
  };
  std::optional<Statement> newer;
  if (how.keep_newer) newer = CORVENLY_TRY(connection_.prepare(kStoredIsNewer));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LocalLibraryItem& item = *items[i];
    if (newer) {
      CORVENLY_TRY_VOID(newer->bind_text(1, item.id));
      CORVENLY_TRY_VOID(newer->bind_text(2, item.updated_at));
      const bool held_back = CORVENLY_TRY(newer->step());
      newer->reset();
      if (held_back) continue;
    }
    CORVENLY_TRY_VOID(upsert_one(s, item));
    written[i] = true;
  }
  CORVENLY_TRY_VOID(tx.commit());
  return written;
}

Result<bool> LocalDatabase::delete_library_item(std::string_view user_id,
                                                std::string_view item_id) {
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  {
    auto fts = CORVENLY_TRY(FtsRowDeleter::prepare(connection_, fts_owner_index_,
                                                   /*local_user_matches_all=*/true));
    CORVENLY_TRY_VOID(fts.remove(item_id, user_id));
  }
  auto core = CORVENLY_TRY(connection_.prepare(kDeleteCore));
  CORVENLY_TRY_VOID(core.bind_text(1, item_id));
  CORVENLY_TRY_VOID(core.bind_text(2, user_id));
  CORVENLY_TRY_VOID(core.run());
  const bool deleted = connection_.changes() > 0;
  CORVENLY_TRY_VOID(tx.commit());
  return deleted;
}

Result<std::optional<LocalLibraryItem>> LocalDatabase::get_library_item(std::string_view user_id,
                                                                        std::string_view item_id) {
  static const std::string sql =
      item_query(kCoreFrom, "WHERE c.id = ?1 AND c.user_id = ?2 LIMIT 1");
  auto stmt = CORVENLY_TRY(connection_.prepare(sql));
  CORVENLY_TRY_VOID(stmt.bind_text(1, item_id));
  CORVENLY_TRY_VOID(stmt.bind_text(2, user_id));
  if (!CORVENLY_TRY(stmt.step())) return std::optional<LocalLibraryItem>{};
  return std::optional<LocalLibraryItem>(CORVENLY_TRY(map_row(stmt)));
}

Result<std::vector<LocalLibraryItem>> LocalDatabase::list_library_items(
    std::string_view user_id, const std::optional<std::string>& space_id, std::uint64_t limit,
    std::uint64_t offset) {
  static const std::string all_sql =
      item_query(kCoreFrom, "WHERE c.user_id = ?1 ORDER BY c.saved_at DESC, c.id ASC LIMIT ?2 OFFSET ?3");
  static const std::string space_sql = item_query(
      kCoreFrom,
      "WHERE c.user_id = ?1 AND c.space_id = ?4 ORDER BY c.saved_at DESC, c.id ASC LIMIT ?2 OFFSET ?3");
  const std::int64_t clamped = clamp_limit(limit, kListMax);
  auto stmt = CORVENLY_TRY(connection_.prepare(space_id ? space_sql : all_sql));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  CORVENLY_TRY_VOID(stmt.bind_int64(2, clamped));
  // Past the last row SQLite answers none; a larger offset would not fit.
  CORVENLY_TRY_VOID(stmt.bind_int64(
      3, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()))));
  if (space_id) CORVENLY_TRY_VOID(stmt.bind_text(4, *space_id));
  return collect_items(stmt);
}

std::optional<std::vector<std::int64_t>> LocalDatabase::rank_in_parallel(std::string_view query,
                                                                          std::int64_t limit) {
  if (!rank_readers_opened_) {
    rank_readers_opened_ = true;
    const std::size_t count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRankReaders);
    // A connection that keeps the log's index in memory holds the file alone.
    if (!file_name_.empty() && !log_index_in_memory_) rank_readers_ = RankReaders::open(file_name_, count);
  }
  if (!rank_readers_) return std::nullopt;
  // Apart, each is one step to an end of the rowid tree; together they
  // would scan the table.
  auto bounds = connection_.prepare(
      "SELECT (SELECT min(id) FROM fts_library_items_content), (SELECT max(id) FROM fts_library_items_content)");
  if (!bounds || !bounds->step().value_or(false) || bounds->column_is_null(0)) return std::nullopt;
  const auto first = bounds->column_int64(0);
  const auto last = bounds->column_int64(1);
  if (!first || !last) return std::nullopt;
  return rank_readers_->rank(query, limit, *first, *last);
}

Result<std::vector<LocalLibraryItem>> LocalDatabase::search_library_items(std::string_view user_id,
                                                                          std::string_view query,
                                                                          std::uint64_t limit) {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return list_library_items(user_id, std::nullopt, limit);
  return search_ranked(user_id, trimmed, clamp_limit(limit, kSearchMax));
}

Result<LocalDatabase::SearchPage> LocalDatabase::search_library_page(std::string_view user_id,
                                                                      std::string_view query,
                                                                      std::uint64_t limit) {
  SearchPage page;
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) {
    page.items = CORVENLY_TRY(list_library_items(user_id, std::nullopt, limit));
    page.more = CORVENLY_TRY(count_library_items(user_id)) > page.items.size();
    return page;
  }
  // One more than asked for says whether there are more.
  const std::int64_t clamped = clamp_limit(limit, kSearchMax);
  page.items = CORVENLY_TRY(search_ranked(user_id, trimmed, clamped + 1));
  page.more = page.items.size() > static_cast<std::size_t>(clamped);
  if (page.more) page.items.resize(static_cast<std::size_t>(clamped));
  return page;
}

bool LocalDatabase::can_open_reader() const { return !file_name_.empty() && !log_index_in_memory_; }

Result<LocalDatabase> LocalDatabase::open_reader() const {
  if (file_name_.empty()) return fail(std::string("a store in memory has no second connection"));
  if (log_index_in_memory_) return fail(std::string("the store holds its file alone"));
  auto connection = CORVENLY_TRY(Connection::open(file_name_));
  CORVENLY_TRY_VOID(connection.exec("PRAGMA query_only = 1"));
  LocalDatabase reader(std::move(connection));
  reader.fts_owner_index_ = fts_owner_index_;
  return reader;
}

Result<std::vector<LocalLibraryItem>> LocalDatabase::search_ranked(std::string_view user_id,
                                                                   std::string_view trimmed,
                                                                   std::int64_t clamped) {
  if (!fts_owner_index_) {
    static const std::string plain_sql = item_query(kSearchFrom, kPlainSearchTail);
    return run_search(connection_, plain_sql, user_id, trimmed, clamped);
  }
  // The rank readers and this connection each read in their own
  // transaction, so a commit by another connection (a second instance
  // sharing the file) between the bounds, the ranking and the join would
  // join the rowids of one state to the rows of another. Their answer
  // stands only when the data version, which moves at every commit of
  // another connection, is the same before the bounds and after the join;
  // otherwise the search ranks again in one statement.
  std::optional<RankedItems> answer;
  if (const auto version = data_version(connection_)) {
    if (auto rowids = rank_in_parallel(trimmed, clamped)) {
      static const std::string ranked_sql = std::string(kItemColumns) + ", c.id IS NOT NULL, r.key " +
                                            std::string(kRankedRowsFrom) + std::string(kChildJoins);
      std::string list = "[";
      for (const std::int64_t rowid : *rowids) list += (list.size() > 1 ? "," : "") + std::to_string(rowid);
      list += "]";
      auto stmt = CORVENLY_TRY(connection_.prepare(ranked_sql));
      CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
      CORVENLY_TRY_VOID(stmt.bind_text(2, list));
      auto joined = CORVENLY_TRY(collect_ranked(stmt, /*by_place=*/true));
      if (data_version(connection_) == version) {
        // What was ranked, whether or not its row was joined.
        joined.ranked = rowids->size();
        answer = std::move(joined);
      }
    }
  }
  if (!answer) {
    static const std::string rank_first_sql = std::string(kRankFirst) + std::string(kItemColumns) +
                                              ", c.id IS NOT NULL, r.score " + std::string(kRankFirstFrom) +
                                              std::string(kChildJoins);
    auto stmt = CORVENLY_TRY(connection_.prepare(rank_first_sql));
    CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
    CORVENLY_TRY_VOID(stmt.bind_text(2, trimmed));
    CORVENLY_TRY_VOID(stmt.bind_int64(3, clamped));
    answer = CORVENLY_TRY(collect_ranked(stmt, /*by_place=*/false));
  }
  // Fewer ranked rows than the limit are every match, so dropping some
  // cost nothing. A full list with a dropped row may hide an owned match
  // ranked below the limit: rank within the owner instead.
  if (answer->items.size() == answer->ranked || answer->ranked < static_cast<std::size_t>(clamped)) {
    return std::move(answer->items);
  }
  static const std::string owner_sql = item_query(kOwnerRankedFrom, "ORDER BY r.score ASC");
  return run_search(connection_, owner_sql, user_id, trimmed, clamped);
}

Result<std::uint64_t> LocalDatabase::count_library_items(std::string_view user_id,
                                                        const std::optional<std::string>& space_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      space_id ? "SELECT COUNT(*) FROM saved_items_core WHERE user_id = ?1 AND space_id = ?2"
               : "SELECT COUNT(*) FROM saved_items_core WHERE user_id = ?1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  if (space_id) CORVENLY_TRY_VOID(stmt.bind_text(2, *space_id));
  if (!CORVENLY_TRY(stmt.step())) return std::uint64_t{0};
  return static_cast<std::uint64_t>(CORVENLY_TRY(stmt.column_int64(0)));
}

Result<std::vector<std::string>> LocalDatabase::list_library_item_ids(std::string_view user_id) {
  return collect_ids(connection_, "SELECT id FROM saved_items_core WHERE user_id = ?1 ORDER BY id",
                     user_id);
}

Result<std::vector<std::string>> LocalDatabase::list_kept_item_ids(std::string_view user_id) {
  return collect_ids(
      connection_,
      "SELECT id FROM saved_items_core WHERE user_id = ?1 AND custody_state = 'kept' ORDER BY id",
      user_id);
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>>
LocalDatabase::list_fingerprints(std::string_view user_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "SELECT id, fingerprint FROM saved_items_core WHERE user_id = ?1 ORDER BY id"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  while (CORVENLY_TRY(stmt.step())) {
    auto id = CORVENLY_TRY(stmt.column_text(0));
    auto fingerprint = CORVENLY_TRY(stmt.column_optional_text(1));
    out.emplace_back(std::move(id), std::move(fingerprint));
  }
  return out;
}

}  // namespace corvenly::db
