// Settings, the response cache, the feed cursor, the outbox and the session
// reset.
#include <algorithm>
#include <optional>
#include <string>

#include "db/local_database.hpp"
#include "db/schema.hpp"

namespace corvenly::db {
namespace {

constexpr std::uint64_t kApiCacheMax = 2500;

// The session reset's tables, in order.
constexpr std::string_view kSessionTables[] = {
    "DELETE FROM local_api_cache",
    "DELETE FROM offline_mutation_outbox",
    "DELETE FROM change_cursor_state",
    "DELETE FROM saved_items_reading_progress",
    "DELETE FROM saved_items_audio",
    "DELETE FROM saved_items_comprehension",
    "DELETE FROM saved_items_content",
    "DELETE FROM saved_items_core",
    "DELETE FROM spaces",
};

// The full-text table goes whole and comes back empty. Deleting its rows
// would first write a delete marker for every word into new segments of
// its index, as large as the index, and need that room on the disk.
constexpr std::string_view kDropFullText = "DROP TABLE IF EXISTS fts_library_items";

// The scratch table that holds the zeros written over the free pages.
constexpr std::string_view kWipeTable = "corvenly_free_page_wipe";
// Pages zeroed per committed step of the wipe, at most.
constexpr std::int64_t kWipeStepPages = 256;

// What the reset and the compaction's own statements free is not written
// again page by page (each page would take a page of room in the log, and
// a nearly full disk has none): what they delete from a page that stays is
// zeroed there, the pages they free whole keep their bytes until compact()
// rewrites or overwrites them.
class FastSecureDelete {
 public:
  explicit FastSecureDelete(Connection& connection) : connection_(connection) {
    if (auto mode = single_integer(connection_, "PRAGMA secure_delete")) previous_ = *mode;
    (void)connection_.exec("PRAGMA secure_delete = FAST");
  }
  FastSecureDelete(const FastSecureDelete&) = delete;
  FastSecureDelete& operator=(const FastSecureDelete&) = delete;
  ~FastSecureDelete() {
    if (previous_) (void)connection_.exec("PRAGMA secure_delete = " + std::to_string(*previous_));
  }

 private:
  Connection& connection_;
  std::optional<std::int64_t> previous_;
};

// For the reset only: without foreign keys a "DELETE FROM" with no WHERE
// frees a table's pages whole instead of deleting row by row (which writes
// every leaf it empties into the log). The pragma has no effect inside a
// transaction, so it is set before BEGIN.
class NoForeignKeys {
 public:
  explicit NoForeignKeys(Connection& connection) : connection_(connection) {
    if (auto on = single_integer(connection_, "PRAGMA foreign_keys")) previous_ = *on;
    (void)connection_.exec("PRAGMA foreign_keys = OFF");
  }
  NoForeignKeys(const NoForeignKeys&) = delete;
  NoForeignKeys& operator=(const NoForeignKeys&) = delete;
  ~NoForeignKeys() {
    if (previous_) (void)connection_.exec("PRAGMA foreign_keys = " + std::to_string(*previous_));
  }

 private:
  Connection& connection_;
  std::optional<std::int64_t> previous_;
};

Result<void> delete_setting(Connection& connection, std::string_view key) {
  auto stmt = CORVENLY_TRY(connection.prepare("DELETE FROM desktop_settings WHERE key = ?1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, key));
  return stmt.run();
}

Result<void> upsert_setting(Connection& connection, std::string_view key, std::string_view value_json) {
  auto stmt = CORVENLY_TRY(
      connection.prepare("INSERT INTO desktop_settings (key, value_json) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, key));
  CORVENLY_TRY_VOID(stmt.bind_text(2, value_json));
  return stmt.run();
}

}  // namespace

Result<std::optional<std::string>> LocalDatabase::get_setting(std::string_view key) {
  auto stmt = CORVENLY_TRY(
      connection_.prepare("SELECT value_json FROM desktop_settings WHERE key = ?1 LIMIT 1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, key));
  if (!CORVENLY_TRY(stmt.step())) return std::optional<std::string>{};
  return std::optional<std::string>(CORVENLY_TRY(stmt.column_text(0)));
}

Result<void> LocalDatabase::set_setting(std::string_view key, std::string_view value_json) {
  return upsert_setting(connection_, key, value_json);
}

Result<void> LocalDatabase::remove_setting(std::string_view key) { return delete_setting(connection_, key); }

Result<std::vector<LocalApiCacheEntry>> LocalDatabase::get_all_api_cache(std::string_view user_id,
                                                                         std::uint64_t limit) {
  auto stmt = CORVENLY_TRY(
      connection_.prepare("SELECT cache_key, body_json, updated_at_ms FROM local_api_cache "
                          "WHERE user_id = ?1 ORDER BY updated_at_ms DESC LIMIT ?2"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  CORVENLY_TRY_VOID(stmt.bind_int64(
      2, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kApiCacheMax))));
  std::vector<LocalApiCacheEntry> entries;
  while (CORVENLY_TRY(stmt.step())) {
    LocalApiCacheEntry entry;
    entry.cache_key = CORVENLY_TRY(stmt.column_text(0));
    entry.body_json = CORVENLY_TRY(stmt.column_text(1));
    entry.updated_at_ms = CORVENLY_TRY(stmt.column_int64(2));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<void> LocalDatabase::put_api_cache(std::string_view user_id, std::string_view cache_key,
                                          std::string_view body_json, std::int64_t updated_at_ms) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "INSERT INTO local_api_cache (cache_key, body_json, updated_at_ms, user_id) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(cache_key) DO UPDATE SET body_json = excluded.body_json, "
      "updated_at_ms = excluded.updated_at_ms, user_id = excluded.user_id"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, cache_key));
  CORVENLY_TRY_VOID(stmt.bind_text(2, body_json));
  CORVENLY_TRY_VOID(stmt.bind_int64(3, updated_at_ms));
  CORVENLY_TRY_VOID(stmt.bind_text(4, user_id));
  return stmt.run();
}

Result<std::uint64_t> LocalDatabase::delete_api_cache_prefix(std::string_view prefix,
                                                            std::optional<std::string_view> user_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(user_id ? "DELETE FROM local_api_cache WHERE cache_key LIKE ?1 AND user_id = ?2"
                                                       : "DELETE FROM local_api_cache WHERE cache_key LIKE ?1"));
  std::string pattern(prefix);
  pattern += '%';
  CORVENLY_TRY_VOID(stmt.bind_text(1, pattern));
  if (user_id) CORVENLY_TRY_VOID(stmt.bind_text(2, *user_id));
  CORVENLY_TRY_VOID(stmt.run());
  return static_cast<std::uint64_t>(connection_.changes());
}

Result<std::optional<std::string>> LocalDatabase::get_change_cursor(std::string_view user_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "SELECT cursor FROM change_cursor_state WHERE user_id = ?1 AND cursor IS NOT NULL "
      "AND cursor NOT LIKE 'seq:%' ORDER BY updated_at DESC LIMIT 1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  if (!CORVENLY_TRY(stmt.step())) return std::optional<std::string>{};
  return std::optional<std::string>(CORVENLY_TRY(stmt.column_text(0)));
}

Result<void> LocalDatabase::set_change_cursor(std::string_view user_id,
                                              const std::optional<std::string>& cursor,
                                              std::optional<std::uint64_t> last_seq,
                                              std::string_view updated_at) {
  auto stmt = CORVENLY_TRY(
      connection_.prepare("INSERT INTO change_cursor_state (user_id, cursor, last_seq, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT(user_id) DO UPDATE SET cursor = excluded.cursor, "
                          "last_seq = excluded.last_seq, updated_at = excluded.updated_at"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  CORVENLY_TRY_VOID(stmt.bind_optional_text(2, cursor));
  if (last_seq) {
    CORVENLY_TRY_VOID(stmt.bind_int64(3, static_cast<std::int64_t>(*last_seq)));
  } else {
    CORVENLY_TRY_VOID(stmt.bind_null(3));
  }
  CORVENLY_TRY_VOID(stmt.bind_text(4, updated_at));
  return stmt.run();
}

Result<std::vector<OutboxMutation>> LocalDatabase::list_pending_outbox(std::string_view user_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "SELECT id, user_id, mutation_type, item_id, payload_json, status, created_at "
      "FROM offline_mutation_outbox WHERE user_id = ?1 AND status = 'pending' ORDER BY id ASC"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  std::vector<OutboxMutation> rows;
  while (CORVENLY_TRY(stmt.step())) {
    OutboxMutation row;
    row.id = CORVENLY_TRY(stmt.column_int64(0));
    row.user_id = CORVENLY_TRY(stmt.column_text(1));
    row.mutation_type = CORVENLY_TRY(stmt.column_text(2));
    row.item_id = CORVENLY_TRY(stmt.column_text(3));
    row.payload_json = CORVENLY_TRY(stmt.column_text(4));
    row.status = CORVENLY_TRY(stmt.column_text(5));
    row.created_at = CORVENLY_TRY(stmt.column_text(6));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<bool> LocalDatabase::has_foreign_user_data(std::string_view user_id) {
  auto stmt = CORVENLY_TRY(
      connection_.prepare("SELECT 1 FROM saved_items_core WHERE user_id != ?1 LIMIT 1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, user_id));
  return stmt.step();
}

Result<void> LocalDatabase::clear_session_caches(std::span<const std::string_view> also_delete,
                                                 std::optional<SettingValue> then_set) {
  const NoForeignKeys whole_pages(connection_);
  const FastSecureDelete secure(connection_);
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  for (const auto sql : kSessionTables) {
    auto stmt = CORVENLY_TRY(connection_.prepare(sql));
    CORVENLY_TRY_VOID(stmt.run());
  }
  CORVENLY_TRY_VOID(connection_.exec(kDropFullText));
  CORVENLY_TRY_VOID(connection_.exec(kFullTextTable));
  CORVENLY_TRY_VOID(connection_.exec(kFtsOwnerIndex));
  CORVENLY_TRY_VOID(delete_setting(connection_, kIntakeLastPassKey));
  for (const auto key : also_delete) CORVENLY_TRY_VOID(delete_setting(connection_, key));
  if (then_set) CORVENLY_TRY_VOID(upsert_setting(connection_, then_set->key, then_set->value_json));
  return tx.commit();
}

Result<void> LocalDatabase::checkpoint() {
  auto stmt = CORVENLY_TRY(connection_.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  // One row: busy, frames in the log, frames checkpointed. A store in memory
  // has no log and answers (0, -1, -1).
  if (!CORVENLY_TRY(stmt.step())) return ok();
  if (CORVENLY_TRY(stmt.column_int64(0)) != 0) return fail(std::string(kCheckpointBusy));
  return ok();
}

Result<void> LocalDatabase::compact() {
  {
    // What a wipe cut short left: its pages hold zeros already.
    const FastSecureDelete secure(connection_);
    if (auto dropped = connection_.exec("DROP TABLE IF EXISTS " + std::string(kWipeTable)); !dropped) {
      (void)checkpoint();
      return dropped;
    }
  }
  auto vacuum = connection_.exec("VACUUM");
  if (vacuum) return checkpoint();
  // No room for the copy (a full disk, say): what was deleted is
  // overwritten where it lies, and the compaction is still to be done. The
  // copy's frames went into the log before it failed: the log is emptied
  // again, so a failed compaction never keeps the disk full.
  (void)overwrite_free_pages();
  (void)checkpoint();
  return vacuum;
}

Result<void> LocalDatabase::overwrite_free_pages() {
  // Frames not yet in the file would bring old pages back over the zeros;
  // a reader that holds them keeps the file out of reach.
  CORVENLY_TRY_VOID(checkpoint());
  const std::int64_t page_size = CORVENLY_TRY(single_integer(connection_, "PRAGMA page_size"));
  const std::string table(kWipeTable);
  CORVENLY_TRY_VOID(connection_.exec("CREATE TABLE IF NOT EXISTS " + table + " (zeros BLOB)"));
  auto insert = CORVENLY_TRY(connection_.prepare("INSERT INTO " + table + " (zeros) VALUES (zeroblob(?1))"));
  // Each step takes free pages for a blob of zeros, is committed and is
  // folded back into the file, so the log never holds more than one step.
  std::int64_t step = kWipeStepPages;
  std::int64_t free = CORVENLY_TRY(single_integer(connection_, "PRAGMA freelist_count"));
  for (std::int64_t rounds = free + 64; free > 0 && rounds > 0; --rounds) {
    insert.reset();
    CORVENLY_TRY_VOID(insert.bind_int64(1, std::min(free, step) * page_size));
    if (auto written = insert.run(); !written) {
      // A disk without room for a whole step's log may have it for less.
      if (!connection_.last_error_was_full() || step == 1) return written;
      (void)checkpoint();
      step /= 2;
      continue;
    }
    CORVENLY_TRY_VOID(checkpoint());
    free = CORVENLY_TRY(single_integer(connection_, "PRAGMA freelist_count"));
  }
  // Its pages, zeros now, are free again; dropping it writes only the
  // pages that list them.
  {
    const FastSecureDelete secure(connection_);
    CORVENLY_TRY_VOID(connection_.exec("DROP TABLE " + table));
  }
  return checkpoint();
}

}  // namespace corvenly::db
