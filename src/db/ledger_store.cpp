// The Markdown-folder and watched-folder ledgers.
#include "db/local_database.hpp"

namespace corvenly::db {
namespace {

// The order of these seven names is a contract: read_vault_record and bind_vault_record address
// the columns by offset from the first one. Adding or moving a column means changing both helpers,
// the ?n lists in the INSERT statements, and the index of signed_out, which follows these columns.
constexpr std::string_view kVaultColumns =
    "item_id, rel_path, sha256, sidecar_rel_path, sidecar_sha256, fingerprint, written_at";

// Reads the seven vault columns starting at `first`.
Result<VaultFileRecord> read_vault_record(const Statement& row, int first) {
  // Result columns count from 0, bind parameters from 1, so `first` differs between reading and
  // binding. With root selected ahead of the record, first = 1 puts item_id at 1 and written_at at
  // 7.
  VaultFileRecord record;
  record.item_id = CORVENLY_TRY(row.column_text(first));
  record.rel_path = CORVENLY_TRY(row.column_text(first + 1));
  record.sha256 = CORVENLY_TRY(row.column_text(first + 2));
  record.sidecar_rel_path = CORVENLY_TRY(row.column_optional_text(first + 3));
  record.sidecar_sha256 = CORVENLY_TRY(row.column_optional_text(first + 4));
  record.fingerprint = CORVENLY_TRY(row.column_optional_text(first + 5));
  record.written_at = CORVENLY_TRY(row.column_text(first + 6));
  return record;
}

// Binds the seven vault columns to ?first .. ?first+6.
Result<void> bind_vault_record(Statement& stmt, int first, const VaultFileRecord& record) {
  CORVENLY_TRY_VOID(stmt.bind_text(first, record.item_id));
  CORVENLY_TRY_VOID(stmt.bind_text(first + 1, record.rel_path));
  CORVENLY_TRY_VOID(stmt.bind_text(first + 2, record.sha256));
  // The sidecar columns and the fingerprint may be absent; they go through the optional binder
  // here and the optional reader above, so an absent value stays distinct from an empty text.
  CORVENLY_TRY_VOID(stmt.bind_optional_text(first + 3, record.sidecar_rel_path));
  CORVENLY_TRY_VOID(stmt.bind_optional_text(first + 4, record.sidecar_sha256));
  CORVENLY_TRY_VOID(stmt.bind_optional_text(first + 5, record.fingerprint));
  CORVENLY_TRY_VOID(stmt.bind_text(first + 6, record.written_at));
  return ok();
}

// Shared by leave_rows, record_left_behind and apply_ledger_change. It touches the active ledger
// alone; an id without a row deletes nothing and is no error.
constexpr std::string_view kDeleteVaultFile = "DELETE FROM vault_files WHERE item_id = ?1";

}  // namespace

Result<std::vector<std::string>> LocalDatabase::vault_item_ids() {
  auto stmt = CORVENLY_TRY(connection_.prepare("SELECT item_id FROM vault_files ORDER BY item_id"));
  std::vector<std::string> ids;
  while (CORVENLY_TRY(stmt.step())) ids.push_back(CORVENLY_TRY(stmt.column_text(0)));
  return ids;
}

// Ids without a row are simply missing from the map, so a caller compares keys to find them. An id
// given twice is looked up twice and ends as one entry.
Result<std::map<std::string, VaultFileRecord>> LocalDatabase::vault_files_for(
    const std::vector<std::string>& item_ids) {
  std::map<std::string, VaultFileRecord> out;
  if (item_ids.empty()) return out;
  // Prepared once and run again for each id, which keeps the SQL the same however many ids are
  // passed.
  auto stmt = CORVENLY_TRY(connection_.prepare("SELECT " + std::string(kVaultColumns) +
                                               " FROM vault_files WHERE item_id = ?1"));
  for (const auto& id : item_ids) {
    CORVENLY_TRY_VOID(stmt.bind_text(1, id));
    if (CORVENLY_TRY(stmt.step()))
      out.insert_or_assign(id, CORVENLY_TRY(read_vault_record(stmt, 0)));
    // The reset is needed whether or not a row was found: SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
    stmt.reset();
  }
  return out;
}

// Wraps leave_rows in a transaction of its own, so the rows added to the left-behind ledger and
// those removed from the active one are committed together. A failed step returns before the
// commit.
Result<void> LocalDatabase::leave_vault_root(std::string_view root,
                                             const std::vector<VaultFileRecord>& records,
                                             const std::vector<std::string>& forget_ids,
                                             LeftBy left_by) {
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  CORVENLY_TRY_VOID(leave_rows(root, records, forget_ids, left_by));
  return tx.commit();
}

// Does the move without opening a transaction; both callers, leave_vault_root and
// leave_whole_vault_root, have begun one. `records` and `forget_ids` are independent lists: an id
// named only in `forget_ids` leaves the active ledger without a left-behind row.
Result<void> LocalDatabase::leave_rows(std::string_view root, const std::vector<VaultFileRecord>& records,
                                       const std::vector<std::string>& forget_ids, LeftBy left_by) {
  const bool signed_out = left_by == LeftBy::SignOut;
  // Signing out marks the rows already left behind under every root, not just this one, since the
  // statement has no WHERE. A folder change leaves the earlier marks alone, except on a row that
  // the insert below replaces.
  if (signed_out) CORVENLY_TRY_VOID(connection_.exec("UPDATE vault_files_left_behind SET signed_out = 1"));
  {
    // Parameter ?1 is the root, ?2 to ?8 are the seven record columns and ?9 is signed_out. OR
    // REPLACE lets a newer record take the place of one it conflicts with instead of failing the
    // batch.
    auto insert = CORVENLY_TRY(connection_.prepare(
        "INSERT OR REPLACE INTO vault_files_left_behind (root, " + std::string(kVaultColumns) +
        ", signed_out) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (const auto& record : records) {
      CORVENLY_TRY_VOID(insert.bind_text(1, root));
      CORVENLY_TRY_VOID(bind_vault_record(insert, 2, record));
      CORVENLY_TRY_VOID(insert.bind_int64(9, signed_out ? 1 : 0));
      CORVENLY_TRY_VOID(insert.run());
      insert.reset();
    }
  }
  auto remove = CORVENLY_TRY(connection_.prepare(kDeleteVaultFile));
  for (const auto& id : forget_ids) {
    CORVENLY_TRY_VOID(remove.bind_text(1, id));
    CORVENLY_TRY_VOID(remove.run());
    remove.reset();
  }
  return ok();
}

// Moves every active row to the left-behind ledger under `root`, and optionally writes one setting
// in the same transaction, so the emptied ledger and the new setting are committed as one step.
Result<void> LocalDatabase::leave_whole_vault_root(std::string_view root, LeftBy left_by,
                                                   std::optional<SettingValue> then_set) {
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  // The rows are copied out before anything is changed, because leave_rows deletes from the table
  // being read here. The inner scope also ends the SELECT before those deletes start.
  std::vector<VaultFileRecord> records;
  std::vector<std::string> ids;
  {
    auto stmt = CORVENLY_TRY(connection_.prepare("SELECT " + std::string(kVaultColumns) + " FROM vault_files"));
    while (CORVENLY_TRY(stmt.step())) {
      records.push_back(CORVENLY_TRY(read_vault_record(stmt, 0)));
      // The id is taken from the stored element, so both lists name the same items and every row
      // read is also forgotten.
      ids.push_back(records.back().item_id);
    }
  }
  // Inside this transaction: leave_vault_root's own is not begun again.
  CORVENLY_TRY_VOID(leave_rows(root, records, ids, left_by));
  // Runs after the rows have moved and before the commit; if it fails, the commit is not reached.
  if (then_set) CORVENLY_TRY_VOID(set_setting(then_set->key, then_set->value_json));
  return tx.commit();
}

// Applies changes to the left-behind ledger of `root`: an Upsert stores the record there, a Forget
// deletes its row. With `forget_active`, either kind also removes the item from vault_files. The
// changes run in list order, so for an item named twice the later one decides.
Result<void> LocalDatabase::record_left_behind(std::string_view root, const std::vector<LedgerChange>& changes,
                                               LeftBy left_by, bool forget_active) {
  if (changes.empty()) return ok();
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  auto insert = CORVENLY_TRY(connection_.prepare(
      "INSERT OR REPLACE INTO vault_files_left_behind (root, " + std::string(kVaultColumns) +
      ", signed_out) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  auto forget = CORVENLY_TRY(connection_.prepare(
      "DELETE FROM vault_files_left_behind WHERE root = ?1 AND item_id = ?2"));
  auto active = CORVENLY_TRY(connection_.prepare(kDeleteVaultFile));
  for (const auto& change : changes) {
    // A view into the current change, which outlives the loop body; both branches set it so that
    // the step below can use it for either kind.
    std::string_view id;
    if (const auto* upsert = std::get_if<LedgerChange::Upsert>(&change.change)) {
      id = upsert->record.item_id;
      CORVENLY_TRY_VOID(insert.bind_text(1, root));
      CORVENLY_TRY_VOID(bind_vault_record(insert, 2, upsert->record));
      CORVENLY_TRY_VOID(insert.bind_int64(9, left_by == LeftBy::SignOut ? 1 : 0));
      CORVENLY_TRY_VOID(insert.run());
      insert.reset();
    } else {
      id = std::get<LedgerChange::Forget>(change.change).item_id;
      CORVENLY_TRY_VOID(forget.bind_text(1, root));
      CORVENLY_TRY_VOID(forget.bind_text(2, id));
      CORVENLY_TRY_VOID(forget.run());
      forget.reset();
    }
    // Keyed by item id alone, so the active row goes whatever `root` was passed.
    if (forget_active) {
      CORVENLY_TRY_VOID(active.bind_text(1, id));
      CORVENLY_TRY_VOID(active.run());
      active.reset();
    }
  }
  return tx.commit();
}

// Returns a left-behind file to the active ledger. Both steps share a transaction, so a commit
// never leaves the item dropped from one ledger without the other having been dealt with.
Result<void> LocalDatabase::take_back_vault_file(std::string_view root,
                                                 const VaultFileRecord& record) {
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  {
    // OR IGNORE lets an existing active row win: if the item is already in vault_files, that row
    // keeps its values and `record` is not written. The left-behind row is deleted below in either
    // case.
    auto insert = CORVENLY_TRY(connection_.prepare("INSERT OR IGNORE INTO vault_files (" +
                                                   std::string(kVaultColumns) +
                                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    CORVENLY_TRY_VOID(bind_vault_record(insert, 1, record));
    CORVENLY_TRY_VOID(insert.run());
  }
  {
    auto remove = CORVENLY_TRY(connection_.prepare(
        "DELETE FROM vault_files_left_behind WHERE root = ?1 AND item_id = ?2"));
    CORVENLY_TRY_VOID(remove.bind_text(1, root));
    CORVENLY_TRY_VOID(remove.bind_text(2, record.item_id));
    CORVENLY_TRY_VOID(remove.run());
  }
  return tx.commit();
}

Result<std::vector<LeftBehindFile>> LocalDatabase::vault_files_left_behind() {
  // The select list is root at 0, the record at 1 to 7 and signed_out at 8, which fixes the
  // indexes used in the loop.
  auto stmt = CORVENLY_TRY(connection_.prepare("SELECT root, " + std::string(kVaultColumns) +
                                               ", signed_out FROM vault_files_left_behind ORDER BY root, item_id"));
  std::vector<LeftBehindFile> rows;
  while (CORVENLY_TRY(stmt.step())) {
    LeftBehindFile row;
    row.root = CORVENLY_TRY(stmt.column_text(0));
    row.record = CORVENLY_TRY(read_vault_record(stmt, 1));
    // Any non-zero value reads as SignOut; the writers in this store use 1 for it and 0 for a
    // folder change.
    row.left_by = CORVENLY_TRY(stmt.column_int64(8)) != 0 ? LeftBy::SignOut : LeftBy::FolderChange;
    rows.push_back(std::move(row));
  }
  return rows;
}

// One statement with no transaction of its own, so it can run alone or inside a transaction the
// caller has begun.
Result<void> LocalDatabase::apply_ledger_change(const LedgerChange& change) {
  if (const auto* forget = std::get_if<LedgerChange::Forget>(&change.change)) {
    auto stmt = CORVENLY_TRY(connection_.prepare(kDeleteVaultFile));
    CORVENLY_TRY_VOID(stmt.bind_text(1, forget->item_id));
    return stmt.run();
  }
  const auto& record = std::get<LedgerChange::Upsert>(change.change).record;
  // On conflict all columns but the key are overwritten, with no COALESCE: a record without a
  // sidecar or fingerprint clears the stored one. The caller must therefore pass the complete
  // record, not just what changed.
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "INSERT INTO vault_files (" + std::string(kVaultColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(item_id) DO UPDATE SET "
      "rel_path = excluded.rel_path, sha256 = excluded.sha256, "
      "sidecar_rel_path = excluded.sidecar_rel_path, sidecar_sha256 = excluded.sidecar_sha256, "
      "fingerprint = excluded.fingerprint, written_at = excluded.written_at"));
  CORVENLY_TRY_VOID(bind_vault_record(stmt, 1, record));
  return stmt.run();
}

// Stops at the first failure and opens no transaction, so without one from the caller the changes
// before the failure stay applied. apply_ledger_batch is the form that adds the transaction.
Result<void> LocalDatabase::apply_ledger_changes(const std::vector<LedgerChange>& changes) {
  for (const auto& change : changes) CORVENLY_TRY_VOID(apply_ledger_change(change));
  return ok();
}

Result<void> LocalDatabase::apply_ledger_batch(const std::vector<LedgerChange>& changes) {
  // Returns before a transaction is begun, so an empty batch costs no database work.
  if (changes.empty()) return ok();
  auto tx = CORVENLY_TRY(Transaction::begin(connection_));
  CORVENLY_TRY_VOID(apply_ledger_changes(changes));
  return tx.commit();
}

// Succeeds as well when no row matches, so forgetting the same file twice is harmless.
Result<void> LocalDatabase::forget_left_behind_vault_file(std::string_view root,
                                                          std::string_view item_id) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "DELETE FROM vault_files_left_behind WHERE root = ?1 AND item_id = ?2"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, root));
  CORVENLY_TRY_VOID(stmt.bind_text(2, item_id));
  return stmt.run();
}

// Never reports an error: a failed read, a setting that was never stored and a text that cannot be
// parsed all give the default status. A caller cannot tell these three apart.
IntakeStatus LocalDatabase::intake_status() {
  auto stored = get_setting(kIntakeLastPassKey);
  if (!stored || !*stored) return IntakeStatus{};
  return read_intake_status(**stored).value_or(IntakeStatus{});
}

Result<void> LocalDatabase::set_intake_status(const IntakeStatus& status) {
  return set_setting(kIntakeLastPassKey, write_intake_status(status));
}

// An unknown hash is a success holding an empty optional; a failed Result means the database call
// itself went wrong.
Result<std::optional<IntakeRecord>> LocalDatabase::get_intake_record(std::string_view sha256) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "SELECT sha256, file_name, route, status, reason, item_id, attempts, updated_at "
      "FROM intake_files WHERE sha256 = ?1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, sha256));
  if (!CORVENLY_TRY(stmt.step())) return std::optional<IntakeRecord>{};
  IntakeRecord record;
  record.sha256 = CORVENLY_TRY(stmt.column_text(0));
  record.file_name = CORVENLY_TRY(stmt.column_text(1));
  record.route = CORVENLY_TRY(stmt.column_text(2));
  record.status = CORVENLY_TRY(stmt.column_text(3));
  record.reason = CORVENLY_TRY(stmt.column_optional_text(4));
  record.item_id = CORVENLY_TRY(stmt.column_optional_text(5));
  record.attempts = CORVENLY_TRY(stmt.column_int64(6));
  record.updated_at = CORVENLY_TRY(stmt.column_text(7));
  return std::optional<IntakeRecord>(std::move(record));
}

// True when a different file was already saved under this name. If "a.pdf" is saved with hash X,
// asking with X gives false and asking with Y gives true; rows with any other status do not count.
Result<bool> LocalDatabase::saved_intake_name_exists(std::string_view file_name,
                                                     std::string_view sha256) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "SELECT 1 FROM intake_files WHERE file_name = ?1 AND status = 'saved' AND sha256 != ?2 "
      "LIMIT 1"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, file_name));
  CORVENLY_TRY_VOID(stmt.bind_text(2, sha256));
  // The row's content is not read: step() gives true when there is a row, and that is the whole
  // answer.
  return stmt.step();
}

// Keyed by sha256, so the same content under a new name updates its row rather than adding one.
// The values replace the stored ones as given: `attempts` is not incremented here, so a caller
// going from 2 to 3 passes 3, and an absent reason or item_id clears the old one.
Result<void> LocalDatabase::upsert_intake_record(const IntakeRecord& record) {
  auto stmt = CORVENLY_TRY(connection_.prepare(
      "INSERT INTO intake_files (sha256, file_name, route, status, reason, item_id, attempts, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(sha256) DO UPDATE SET "
      "file_name = excluded.file_name, route = excluded.route, status = excluded.status, "
      "reason = excluded.reason, item_id = excluded.item_id, attempts = excluded.attempts, "
      "updated_at = excluded.updated_at"));
  CORVENLY_TRY_VOID(stmt.bind_text(1, record.sha256));
  CORVENLY_TRY_VOID(stmt.bind_text(2, record.file_name));
  CORVENLY_TRY_VOID(stmt.bind_text(3, record.route));
  CORVENLY_TRY_VOID(stmt.bind_text(4, record.status));
  CORVENLY_TRY_VOID(stmt.bind_optional_text(5, record.reason));
  CORVENLY_TRY_VOID(stmt.bind_optional_text(6, record.item_id));
  CORVENLY_TRY_VOID(stmt.bind_int64(7, record.attempts));
  CORVENLY_TRY_VOID(stmt.bind_text(8, record.updated_at));
  return stmt.run();
}

// In the exempt case below, the optional returned contains a default-built hold and is not empty,
// so a caller that tests it sees a value.
std::optional<IntakeHold> LocalDatabase::hold_intake_pass() {
  // A store in memory is this open's alone; one read as it stands (its
  // name a URI) takes no record.
  if (file_name_.empty() || file_name_.starts_with("file:")) return IntakeHold();
  // The hold's path is the database file's name plus a suffix, so two openings by the same name
  // ask for the same hold.
  return IntakeHold::try_take(file_name_ + std::string(kIntakeHoldSuffix));
}

}  // namespace corvenly::db
