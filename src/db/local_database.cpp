#include "db/local_database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "db/schema.hpp"
#include "db/store_rebuild.hpp"

namespace corvenly::db {
namespace {

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The names of a table's columns, in order. Any failure gives what was read.
std::vector<std::string> column_names(Connection& connection, std::string_view pragma) {
  std::vector<std::string> names;
  auto stmt = connection.prepare(pragma);
  if (!stmt) return names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto name = stmt->column_text(1);
    names.push_back(name ? *name : std::string());
  }
  return names;
}

// True when the full-text table is the one this program creates, with its
// own content table, and the owner index on it exists or could be made.
bool ensure_fts_owner_index(Connection& connection) {
  const auto fts = column_names(connection, "PRAGMA table_info(fts_library_items)");
  if (fts.size() < 2 || fts[0] != "item_id" || fts[1] != "user_id") return false;
  const auto content = column_names(connection, "PRAGMA table_info(fts_library_items_content)");
  if (content.size() < 3 || content[0] != "id" || content[1] != "c0" || content[2] != "c1") {
    return false;
  }
  return connection.exec(kFtsOwnerIndex).has_value();
}

// Adds a column that a store written before it lacks. A store that can
// only be read is used as it is: the reads that name the column fail.
Result<void> add_column(Connection& connection, std::string_view table, std::string_view column,
                        std::string_view definition) {
  if (connection.read_only()) return ok();
  auto stmt = CORVENLY_TRY(connection.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;  // a failure while stepping ends the scan
    auto name = stmt.column_text(1);
    if (name && *name == column) return ok();
  }
  return connection.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                         std::string(definition));
}

// Under the store's lock held alone: what a rebuild cut short left goes,
// then the store is rebuilt when its disk has the room.
Result<RebuildOutcome> rebuild_alone(const std::filesystem::path& path, std::uint64_t needed,
                                     const OpenOptions& options) {
  remove_rebuild_leftovers(path);
  const auto free = free_space(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (free && *free < needed) {
    return RebuildOutcome{Rebuild::NoSpace,
                          std::to_string(needed >> 20) + " MiB needed, " + std::to_string(*free >> 20) + " MiB free"};
  }
  return rebuild_store_file(path, options);
}

}  // namespace

Result<void> migrate(Connection& connection) {
  CORVENLY_TRY_VOID(add_column(connection, "saved_items_core", "fingerprint", "TEXT"));
  CORVENLY_TRY_VOID(add_column(connection, "vault_files_left_behind", "signed_out", "INTEGER NOT NULL DEFAULT 0"));
  CORVENLY_TRY_VOID(add_column(connection, "local_api_cache", "user_id", "TEXT NOT NULL DEFAULT ''"));
  if (CORVENLY_TRY(single_integer(connection, "PRAGMA user_version")) >= kStoreVersion) return ok();
  if (CORVENLY_TRY(needs_rebuild(connection))) return ok();
  return connection.exec("PRAGMA user_version = " + std::to_string(kStoreVersion));
}

Result<LocalDatabase> LocalDatabase::open_connection(const std::string& name, bool log_index_in_memory,
                                                     int* failure) {
  auto connection = CORVENLY_TRY(Connection::open(name, failure));
  // What the file is is told by the code: a damaged schema, say, has texts
  // of its own ("malformed database schema (...)").
  const auto noted = [&](Result<void> done) {
    if (!done && failure != nullptr) *failure = connection.last_failure();
    return done;
  };
  // Before the first read: only then does SQLite keep the index in memory.
  if (log_index_in_memory) CORVENLY_TRY_VOID(noted(connection.exec("PRAGMA main.locking_mode = EXCLUSIVE")));
  CORVENLY_TRY_VOID(noted(connection.exec(kSchemaScript)));
  CORVENLY_TRY_VOID(noted(migrate(connection)));
  LocalDatabase store(std::move(connection));
  store.fts_owner_index_ = ensure_fts_owner_index(store.connection_);
  if (name != ":memory:") store.file_name_ = name;
  store.log_index_in_memory_ = log_index_in_memory;
  return store;
}

LocalDatabase& LocalDatabase::operator=(LocalDatabase&& other) noexcept {
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

Result<LocalDatabase> LocalDatabase::open_file(const std::filesystem::path& path, const OpenOptions& options,
                                               int* failure) {
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // A log without its file is another file's: SQLite would read it into
  // the new store it makes there, or delete it (open_at_start sets it aside).
  if (!exists_no_follow(path) && exists_no_follow(path.string() + "-wal")) return fail(std::string(kLogWithoutFile));
  // The lock file is in the store's folder: where it cannot be opened, the
  // store cannot be either, and the open fails as SQLite says that.
  auto opened_lock = StoreLock::open(path.string() + std::string(kLockSuffix));
  if (!opened_lock) return fail(cannot_open_error());
  StoreLock lock = std::move(*opened_lock);
  if (!CORVENLY_TRY(lock.share(options.stop))) return fail(std::string(kOpenStopped));
  auto store = CORVENLY_TRY(open_connection(connection_name(path, options), options.log_index_in_memory, failure));
  const auto read = needs_rebuild(store.connection_);
  if (!read) {
    if (failure != nullptr) *failure = store.connection_.last_failure();
    return fail(read.error());
  }
  const bool older = *read;
  store.path_ = path;
  store.files_ = options.files;
  if (!older || store.connection_.read_only()) {
    if (older) store.rebuild_ = {Rebuild::ReadOnly, ""};
    store.lock_ = std::move(lock);
    return store;
  }
  const auto needed = CORVENLY_TRY(rebuild_space_needed(store.connection_));
  // The rebuild reads the file through a connection of its own, and no
  // connection may live through the change of the lock, which is not
  // atomic: this one closes first, folding its log into the file.
  { LocalDatabase closing = std::move(store); }
  RebuildOutcome outcome{Rebuild::Failed, std::string(kStoreInUse)};
  if (CORVENLY_TRY(lock.try_alone())) outcome = CORVENLY_TRY(rebuild_alone(path, needed, options));
  if (!CORVENLY_TRY(lock.share(options.stop))) return fail(std::string(kOpenStopped));
  auto reopened =
      CORVENLY_TRY(open_connection(connection_name(path, options), options.log_index_in_memory, failure));
  reopened.lock_ = std::move(lock);
  reopened.path_ = path;
  reopened.files_ = options.files;
  // An open that held the lock alone meanwhile may have rebuilt it.
  if (outcome.kind != Rebuild::Done && !CORVENLY_TRY(needs_rebuild(reopened.connection_))) outcome = {};
  reopened.rebuild_ = outcome;
  return reopened;
}

Result<LocalDatabase> LocalDatabase::open_in_memory() { return open_connection(":memory:"); }

}  // namespace corvenly::db
