#pragma once
// LocalDatabase: the store's one SQLite connection (Library mirror with
// full-text search, response cache, settings, feed cursor, outbox, folder
// ledgers). Not thread-safe: every call is made under the engine's store
// lock. Every operation returns its value or SQLite's message text (or a
// row-conversion error); none throws. Values are always bound parameters.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_seam.hpp"
#include "common/result.hpp"
#include "db/full_text_rank.hpp"
#include "db/library_item.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "db/store_damage.hpp"
#include "db/store_lock.hpp"

namespace corvenly::db {

inline constexpr const char* kDatabaseFileName = "corvenly_local.sqlite3";
// Beside the store: the rebuild's new file, and the lock every open holds.
inline constexpr std::string_view kRebuildSuffix = ".rebuild";
inline constexpr std::string_view kLockSuffix = ".lock";
// Beside the store: what the watched-folder pass holds (IntakeHold).
inline constexpr std::string_view kIntakeHoldSuffix = ".intake-lock";
inline constexpr std::string_view kCheckpointBusy =
    "the store's write-ahead log is still being read and could not be emptied";

// Adds saved_items_core.fingerprint when an older file lacks it; a new
// store (its full-text table made by the script) gets kStoreVersion. An
// older store keeps its version: open_file rebuilds it. Called by the two
// openers after the schema script.
Result<void> migrate(Connection& connection);

// What became of an older store's one-time rebuild at an open.
enum class Rebuild {
  NotNeeded,  // a new store, one at kStoreVersion, or one in memory
  Done,       // rebuilt at this open
  NoSpace,    // too little room on its disk: kept as it was
  ReadOnly,   // the file cannot be written: kept as it was
  Failed,     // another error: kept as it was
};
struct RebuildOutcome {
  Rebuild kind = Rebuild::NotNeeded;
  std::string error;  // NoSpace, Failed: what the system or SQLite said, or a text below
};
// Failed: another instance (or program) has the store open, so it is not
// rebuilt this time.
inline constexpr std::string_view kStoreInUse = "another program has the store open";
// Failed: what was at the new file's path was no longer the file built.
inline constexpr std::string_view kNewFileReplaced = "another program replaced the store's new file";

struct OpenOptions {
  // Set from another thread to end a rebuild under way (its new file goes,
  // the store stays as it was) or a wait for another open's rebuild: the
  // open fails with kOpenStopped.
  const std::atomic<bool>* stop = nullptr;
  // Called on the opening thread after each step of a rebuild, with the
  // full-text rows copied so far.
  std::function<void(std::uint64_t copied)> progress;
  // The log's index kept in this connection's memory instead of the file
  // beside the store, which a disk with no room cannot give its first
  // 32 KiB: the connection then holds the file alone until it closes (no
  // rank readers, no second instance). See open_at_start.
  bool log_index_in_memory = false;
  // The file read as it stands, on a read-only mount where SQLite can make
  // no index for its log (SQLite's immutable file: no lock, no log read; a
  // read-only store). See open_at_start.
  bool as_it_stands = false;
  // The seam through which the files beside the store are changed when a
  // damaged one is set aside (its record, the renames) and when set-aside
  // copies are removed; the system's when none. Outlives the store.
  files::FileSeam* files = nullptr;
};
inline constexpr std::string_view kOpenStopped = "the store's preparation was stopped";
// open_file: a log is at the store's name's log name, but no store file.
inline constexpr std::string_view kLogWithoutFile = "the store's log is there without the store's file";

// One setting written together with another change.
struct SettingValue {
  std::string_view key;
  std::string_view value_json;
};

class LocalDatabase {
 public:
  // --- Opening ---------------------------------------------------------------
  // Creates the parent folders (errors ignored), takes the store's lock
  // (see store_lock.hpp) shared and keeps it for the store's life, opens the
  // file, runs the schema script and the migration. Fails with SQLite's or
  // the system's text (for example "file is not a database"). While another
  // open rebuilds the store it waits, then opens the rebuilt store; a stop
  // meanwhile fails it with kOpenStopped. A store older than kStoreVersion is
  // rebuilt once, under the lock held alone: a new file beside it, made from
  // its tables with the full-text table in the script's form, then put in
  // its place (see store_rebuild.hpp); when that cannot be done (rebuild()
  // says why; kStoreInUse while another instance has the store open) the
  // store opens as it was, its search still answering, and the next open
  // tries again.
  // `failure`, when given, gets SQLite's extended code of a failure that
  // came from SQLite (0 for the system's own).
  static Result<LocalDatabase> open_file(const std::filesystem::path& path, const OpenOptions& options = {},
                                         int* failure = nullptr);
  // The same on a private ":memory:" database (journal mode "memory").
  static Result<LocalDatabase> open_in_memory();
  // No store: what an engine holds while its store is being opened; never
  // used (the opening thread holds the lock until the store replaces it).
  static LocalDatabase unopened() { return LocalDatabase(Connection()); }

  // --- A file that is not whole (store_damage.cpp) ---------------------------
  // What became of a damaged store file.
  struct SetAside {
    std::filesystem::path file;  // its name beside the store now
    std::string error;           // what SQLite said of it
    TakenOver taken;             // what this store took over from it
    // A link was at the store's name (set aside as `file`), leading here:
    // what is there is left as it is.
    std::optional<std::filesystem::path> link_target;
  };
  // open_file, and what a start does when that fails or finds damage:
  // - first, under the store's lock held alone: a set-aside that a kill cut
  //   short (its record, kSettingAsideSuffix) is finished; what is at the
  //   store's name but no file (a folder, a link, a pipe) is set aside as a
  //   file that is no database would be; a log without its file is set
  //   aside alone, never read into a fresh store;
  // - a damaged file, or one that is no database (StoreFault::Damaged), is
  //   set aside under the store's lock held alone, named with `stamp`: written
  //   down first, then a fresh store made beside it takes over what still
  //   reads of the device's own rows (kDeviceTables), and only then do the
  //   damaged file and its log move aside and the fresh store take their
  //   place. set_aside() says so. The file is also set aside when it opens
  //   but the quick check of its tables of small rows (kCheckedAtOpen) finds
  //   damage. When it cannot be (another instance has it open, no room for
  //   the fresh store and its rows, a read-only folder) nothing moves and
  //   the damaged file is used as it is (damage_kept() says why), or, when
  //   it did not open, the open fails with its error and why;
  // - on a disk too full for the log's index ("disk I/O error" with under
  //   1 MiB free), the file opens with that index in memory
  //   (OpenOptions::log_index_in_memory); in a read-only folder, where it
  //   cannot be made either ("unable to open database file"), a file
  //   without a log beside it opens read-only as it stands
  //   (OpenOptions::as_it_stands).
  static Result<LocalDatabase> open_at_start(const std::filesystem::path& path, const OpenOptions& options,
                                             std::string_view stamp);
  // Damage met while the store is in use (`error`, what SQLite said): under
  // the store's lock held alone every connection to the file closes and the
  // file is set aside as a start does it; this object becomes the fresh
  // store, set_aside() saying so. When it cannot be (why in the error: a
  // store in memory or one opened read-only, another instance that has it
  // open, no room) the damaged store stays in use. Nothing of the damaged
  // file is lost either way.
  std::expected<void, KeptDamaged> set_aside_and_start_fresh(std::string_view stamp, std::string_view error);
  // Removes every copy set aside beside this store (kDamagedSuffix, also
  // what a set-aside or a rebuild cut short left): the person's Library is
  // in them. A folder there is left alone. The first failure is the error,
  // after the rest were tried; nothing to do in memory.
  Result<void> remove_set_aside_copies();
  // The names of those copies beside this store (none in memory).
  Result<std::vector<std::string>> set_aside_copies();
  // The store is damaged and in use as it is, and why it was not set aside.
  const std::optional<KeptDamaged>& damage_kept() const { return damage_kept_; }
  const std::optional<SetAside>& set_aside() const { return set_aside_; }
  bool log_index_in_memory() const { return log_index_in_memory_; }
  // The file could only be opened for reading.
  bool read_only() const { return connection_.read_only(); }

  LocalDatabase(LocalDatabase&&) noexcept = default;
  // The store held before closes whole, its connections before its lock.
  LocalDatabase& operator=(LocalDatabase&& other) noexcept;

  // --- Library mirror ------------------------------------------------------
  // One transaction for the whole list (nothing written when any statement
  // fails); returns items.size(). An empty list opens no transaction.
  Result<std::size_t> upsert_library_items_batch(const std::vector<LocalLibraryItem>& items) {
    return upsert_library_items_span(items);
  }
  // The same for a part of a list.
  Result<std::size_t> upsert_library_items_span(std::span<const LocalLibraryItem> items);
  // How a list is written beside its items (write_library_items).
  struct ItemWrite {
    // Ids whose stored rows go first, in the list's transaction, by
    // delete_library_item's owner rule for `owner`: their items start from
    // nothing, and when the list is not written the stored rows stay.
    std::span<const std::string_view> replaced;
    std::string_view owner;
    // What an item read fetched: an item is not written over a stored row
    // whose updated_at is later (both read as times; one that does not
    // read as a time never holds it back).
    bool keep_newer = false;
  };
  // One transaction for the list and the replaced rows, whole or nothing;
  // per item, whether it was written. Nothing to do opens no transaction.
  Result<std::vector<bool>> write_library_items(std::span<const LocalLibraryItem* const> items,
                                                const ItemWrite& how);
  // One transaction: the item's full-text row(s), then its core row (children
  // cascade). "local-user" deletes whatever the owner. True when a core row
  // was deleted.
  Result<bool> delete_library_item(std::string_view user_id, std::string_view item_id);
  // The user's item with that id, or none (also for another owner's item).
  Result<std::optional<LocalLibraryItem>> get_library_item(std::string_view user_id,
                                                           std::string_view item_id);
  // Newest saved first, then id, from the `offset`th on; limit clamped to
  // 1..5000; with a space id only items whose space_id equals it exactly.
  Result<std::vector<LocalLibraryItem>> list_library_items(
      std::string_view user_id, const std::optional<std::string>& space_id, std::uint64_t limit,
      std::uint64_t offset = 0);
  // FTS5 MATCH on the Unicode-trimmed query as typed, best bm25 first, limit
  // clamped to 1..200; a blank query is list_library_items(user, none, limit).
  // A query FTS5 rejects fails with its text ("unterminated string", ...).
  Result<std::vector<LocalLibraryItem>> search_library_items(std::string_view user_id,
                                                             std::string_view query,
                                                             std::uint64_t limit);
  // The same, and whether more of the user's items match than it answers.
  struct SearchPage {
    std::vector<LocalLibraryItem> items;
    bool more = false;
  };
  Result<SearchPage> search_library_page(std::string_view user_id, std::string_view query, std::uint64_t limit);
  // A second connection to this store's file that only reads, for a
  // search while this one is busy writing: it sees what is committed. It
  // has no rank readers and no lock of its own, so it must close before
  // this store lets its file go (a set-aside, a close). Fails for a store
  // in memory and for one that holds its file alone (can_open_reader).
  Result<LocalDatabase> open_reader() const;
  bool can_open_reader() const;
  // The user's items (in the space, with one).
  Result<std::uint64_t> count_library_items(std::string_view user_id,
                                            const std::optional<std::string>& space_id = std::nullopt);
  // Ascending byte order of id, no limit.
  Result<std::vector<std::string>> list_library_item_ids(std::string_view user_id);
  // Only items whose custody_state is exactly "kept".
  Result<std::vector<std::string>> list_kept_item_ids(std::string_view user_id);
  // (id, fingerprint) per item of the user, by id.
  Result<std::vector<std::pair<std::string, std::optional<std::string>>>> list_fingerprints(
      std::string_view user_id);
  // One 28-column item result row as a record; a NULL where text is required,
  // text where an integer is required, or a flag outside 32 bits fails.
  static Result<LocalLibraryItem> map_row(const Statement& row);

  // --- Settings, response cache, feed cursor, outbox -----------------------
  // The stored JSON text, unparsed; none when the key has no row.
  Result<std::optional<std::string>> get_setting(std::string_view key);
  // Upsert; the text is stored verbatim.
  Result<void> set_setting(std::string_view key, std::string_view value_json);
  // Deletes the key's row; an absent key is no error.
  Result<void> remove_setting(std::string_view key);
  // The user's entries, newest updated_at_ms first; limit clamped to 1..2500.
  Result<std::vector<LocalApiCacheEntry>> get_all_api_cache(std::string_view user_id, std::uint64_t limit);
  // Upsert of one entry by cache_key (owner, body and time replaced: a key
  // holds one person's answer).
  Result<void> put_api_cache(std::string_view user_id, std::string_view cache_key, std::string_view body_json,
                             std::int64_t updated_at_ms);
  // "DELETE ... WHERE cache_key LIKE prefix || '%'" (LIKE rules, no ESCAPE),
  // with `user_id` only that person's answers; the number of rows deleted.
  Result<std::uint64_t> delete_api_cache_prefix(std::string_view prefix,
                                                std::optional<std::string_view> user_id = std::nullopt);
  // The user's cursor unless NULL or LIKE 'seq:%'; none without a row.
  Result<std::optional<std::string>> get_change_cursor(std::string_view user_id);
  // Upsert of the user's cursor row; last_seq is stored with the same bits as
  // a signed 64-bit integer. One statement, no transaction.
  Result<void> set_change_cursor(std::string_view user_id, const std::optional<std::string>& cursor,
                                 std::optional<std::uint64_t> last_seq,
                                 std::string_view updated_at);
  // The user's rows whose status is exactly 'pending', by ascending id.
  Result<std::vector<OutboxMutation>> list_pending_outbox(std::string_view user_id);
  // True when the mirror holds an item whose user_id differs (exactly).
  Result<bool> has_foreign_user_data(std::string_view user_id);
  // One transaction: empties the cache, outbox, cursors, the five item
  // tables and spaces, makes the full-text table again empty (no segment of
  // its index left), deletes "intake_last_pass" and the `also_delete` keys,
  // then writes `then_set`; whole or nothing. Ledgers and other settings
  // stay. The tables' pages are freed whole (foreign keys are off for it):
  // what it deletes from pages that stay is zeroed, the pages it frees keep
  // their bytes until compact(). Its log is a few pages per thousand freed
  // (those that list the freed ones), for small items and large alike.
  Result<void> clear_session_caches(std::span<const std::string_view> also_delete = {},
                                    std::optional<SettingValue> then_set = std::nullopt);

  // --- The file ------------------------------------------------------------
  // Folds the write-ahead log back into the file and truncates it to zero
  // bytes; kCheckpointBusy when a reader (another connection or process)
  // holds part of it back. Nothing to do in memory.
  Result<void> checkpoint();
  // VACUUM (the file rewritten without its free pages, so nothing deleted
  // stays readable in it), then checkpoint(). A VACUUM that fails (no room
  // for its copy) is the error, after overwrite_free_pages() was tried and
  // the log emptied. Its own statements need no room beyond one step of the
  // overwrite, so a wipe cut short (a kill) is finished on the same disk.
  Result<void> compact();
  // Writes zeros over every free page of the file, a bounded number of
  // pages per committed step, each folded back into the file, so it needs
  // about a step's room in the log (1 MiB, less when the disk has less),
  // never a copy of the store. kCheckpointBusy while a reader holds the log
  // (the file cannot be reached then); a failure leaves the rest as it was.
  Result<void> overwrite_free_pages();

  // --- Folder ledgers ------------------------------------------------------
  // Every item_id of vault_files, ascending byte order.
  Result<std::vector<std::string>> vault_item_ids();
  // The rows of the given ids that have one (an id given twice: one entry).
  Result<std::map<std::string, VaultFileRecord>> vault_files_for(
      const std::vector<std::string>& item_ids);
  // One transaction: INSERT OR REPLACE each record under root into
  // vault_files_left_behind, then delete each forget id from vault_files.
  // LeftBy::SignOut marks every left-behind row so, the earlier ones too.
  Result<void> leave_vault_root(std::string_view root, const std::vector<VaultFileRecord>& records,
                                const std::vector<std::string>& forget_ids,
                                LeftBy left_by = LeftBy::FolderChange);
  // One transaction: every row of vault_files moves under root into
  // vault_files_left_behind (INSERT OR REPLACE), as leave_vault_root does
  // with them all, and `then_set` is written: whatever the ledger holds at
  // that moment leaves with the folder.
  Result<void> leave_whole_vault_root(std::string_view root, LeftBy left_by,
                                      std::optional<SettingValue> then_set = std::nullopt);
  // One transaction: each change recorded for `root` in
  // vault_files_left_behind (an Upsert as its row, marked by `left_by`; a
  // Forget deletes its row); with `forget_active`, each change's item id
  // leaves vault_files too.
  Result<void> record_left_behind(std::string_view root, const std::vector<LedgerChange>& changes, LeftBy left_by,
                                  bool forget_active);
  // One transaction: INSERT OR IGNORE the record into vault_files (an existing
  // row wins), then delete (root, item_id) from vault_files_left_behind.
  Result<void> take_back_vault_file(std::string_view root, const VaultFileRecord& record);
  // Every left-behind row, ordered by root, item_id.
  Result<std::vector<LeftBehindFile>> vault_files_left_behind();
  // One statement per change, in order, no transaction: the first failure
  // ends it with its text, and the changes before it stay applied.
  Result<void> apply_ledger_changes(const std::vector<LedgerChange>& changes);
  Result<void> apply_ledger_change(const LedgerChange& change);
  // The same changes in one transaction: the first failure rolls back every
  // change before it (a failed commit too) and is the result. An empty list
  // opens no transaction.
  Result<void> apply_ledger_batch(const std::vector<LedgerChange>& changes);
  // Deletes the left-behind row of (root, item_id); none there is no error.
  Result<void> forget_left_behind_vault_file(std::string_view root, std::string_view item_id);
  // The last pass from "intake_last_pass"; the default status when absent,
  // unreadable or on a store error. Never fails.
  IntakeStatus intake_status();
  // Stores the status under "intake_last_pass" with the settings upsert.
  Result<void> set_intake_status(const IntakeStatus& status);
  Result<std::optional<IntakeRecord>> get_intake_record(std::string_view sha256);
  // True when a 'saved' row has exactly this name and a different hash.
  Result<bool> saved_intake_name_exists(std::string_view file_name, std::string_view sha256);
  // Upsert by sha256; every other column replaced.
  Result<void> upsert_intake_record(const IntakeRecord& record);
  // The watched-folder pass's hold on this store's file (IntakeHold); none
  // while another open's pass holds it. A store in memory, or one read as
  // it stands, is held at once.
  std::optional<IntakeHold> hold_intake_pass();

  // What became of an older store's rebuild at the open that made this.
  const RebuildOutcome& rebuild() const { return rebuild_; }

  // --- Tests and benchmarks ------------------------------------------------
  // The underlying connection, for fixed SQL in tests and benchmarks only.
  Connection& connection() { return connection_; }

 private:
  explicit LocalDatabase(Connection connection) : connection_(std::move(connection)) {}
  // leave_vault_root's statements, inside the caller's transaction.
  Result<void> leave_rows(std::string_view root, const std::vector<VaultFileRecord>& records,
                          const std::vector<std::string>& forget_ids, LeftBy left_by);
  static Result<LocalDatabase> open_connection(const std::string& name, bool log_index_in_memory = false,
                                               int* failure = nullptr);
  // The name SQLite opens the file at `path` by.
  static std::string connection_name(const std::filesystem::path& path, const OpenOptions& options);
  // Copies into this fresh store what still reads of kDeviceTables in the
  // damaged file at `damaged`, row by row; NoRoom when the disk has no room
  // to read it or to take its rows, InUse while another program holds it
  // (or another failure that is not the file's own damage): the set-aside
  // gives up then, and no row is dropped. With `leave_as_it_is` (where a
  // link led), nothing is made beside it.
  std::expected<TakenOver, KeptDamaged> take_over_device_rows(const std::filesystem::path& damaged,
                                                              bool leave_as_it_is = false);
  // With the damaged file attached: a record for each hash the indexes of
  // its intake_files still hold and this store lacks. Returns how many, and
  // whether every record is now here or known (`table_whole`: the table's
  // own scan read to its end; `stayed`: rowids listed whose rows did not
  // read).
  std::expected<std::pair<std::uint64_t, bool>, KeptDamaged> keep_records_indexes_hold(
      bool table_whole, const std::vector<std::int64_t>& stayed);
  // kIntakeRecordsLostKey set in this store.
  std::expected<void, KeptDamaged> note_intake_records_lost();
  // The fresh store at `fresh_path` beside the store at `path`, made with
  // what still reads of the device's rows in `source` (where a link at the
  // store's name leads, with `link`: a source that cannot be read gives
  // nothing), folded whole into its file and closed.
  static std::expected<TakenOver, KeptDamaged> make_fresh_store(const std::filesystem::path& path,
                                                                const std::filesystem::path& fresh_path,
                                                                const std::filesystem::path& source, bool link);
  // The set-aside of the damaged file at `path` under its lock held alone,
  // no connection open on it; `aside` its new name in the same folder.
  static std::expected<SetAside, KeptDamaged> move_damaged_aside(const std::filesystem::path& path,
                                                                 files::FileSeam& files, const std::string& aside,
                                                                 std::string_view error);
  // open_file, then the two fallbacks of open_at_start; `options` becomes
  // what opened it.
  // `failure` as open_file's, for the error returned.
  static Result<LocalDatabase> open_as_it_can(const std::filesystem::path& path, OpenOptions& options,
                                              int* failure);
  // The quick check of kCheckedAtOpen: SQLite's text for the first damage
  // found, or none; `failure` gets its code.
  std::optional<std::string> damage_in_small_tables(int& failure);

  // First, so it goes last: no connection to the file outlives it.
  StoreLock lock_;

  // The ranked rowids of a one-phrase query, from the rank readers; none
  // when there are none or they could not rank it.
  std::optional<std::vector<std::int64_t>> rank_in_parallel(std::string_view query, std::int64_t limit);
  // The search of a trimmed, non-blank query: at most `limit` items.
  Result<std::vector<LocalLibraryItem>> search_ranked(std::string_view user_id, std::string_view trimmed,
                                                      std::int64_t limit);

  Connection connection_;
  // The full-text table has its expected content table and the owner index
  // on it exists: deletes find an item's full-text rows by key, and search
  // reads owner and id from the content table. Otherwise the plain statements.
  bool fts_owner_index_ = false;
  // The file's name; empty for a store in memory, which has no rank readers.
  std::string file_name_;
  // Read-only connections to the same file that rank a search's rowid
  // ranges side by side, opened at the first search. They are used only
  // inside search_library_items, under the same lock as the store.
  std::optional<RankReaders> rank_readers_;
  bool rank_readers_opened_ = false;
  RebuildOutcome rebuild_;
  bool log_index_in_memory_ = false;
  std::optional<SetAside> set_aside_;
  std::optional<KeptDamaged> damage_kept_;
  // The store's file (empty in memory), and the seam beside it.
  std::filesystem::path path_;
  files::FileSeam* files_ = nullptr;
};

}  // namespace corvenly::db
