#include "db/local_database.hpp"

#include <system_error>

#include "db/schema.hpp"

namespace corvenly::db {
namespace {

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

Result<void> add_fingerprint_column(Connection& connection) {
  auto stmt = CORVENLY_TRY(connection.prepare("PRAGMA table_info(saved_items_core)"));
  bool found = false;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;  // a failure while stepping ends the scan
    auto name = stmt.column_text(1);
    if (!name) continue;
    if (*name == "fingerprint") {
      found = true;
      break;
    }
  }
  if (found) return ok();
  return connection.exec("ALTER TABLE saved_items_core ADD COLUMN fingerprint TEXT");
}

// The owner index goes first: it belongs to the old content table, and its
// name is wanted for the new one (made after the migration).
constexpr std::string_view kSetAsideFullTextTable =
    "DROP INDEX IF EXISTS fts_library_items_owner;"
    "ALTER TABLE fts_library_items RENAME TO fts_library_items_previous;";
// Rowids are kept, so the copy is the same rows under the same keys.
constexpr std::string_view kCopyFullTextRows =
    "INSERT INTO fts_library_items "
    "(rowid, item_id, user_id, title, author, excerpt, content, summary, notes) "
    "SELECT rowid, item_id, user_id, title, author, excerpt, content, summary, notes "
    "FROM fts_library_items_previous;"
    "DROP TABLE fts_library_items_previous;";

Result<std::int64_t> user_version(Connection& connection) {
  auto stmt = CORVENLY_TRY(connection.prepare("PRAGMA user_version"));
  if (!CORVENLY_TRY(stmt.step())) return std::int64_t{0};
  return stmt.column_int64(0);
}

// A store older than kStoreVersion gets its full-text table made again with
// the script's options and its rows copied, in one transaction with the new
// version number: a failure leaves the store as it was, and a store at the
// version is never rebuilt again. A new store's empty table goes the same
// way once.
Result<void> rebuild_full_text_table(Connection& connection) {
  if (CORVENLY_TRY(user_version(connection)) >= kStoreVersion) return ok();
  {
    auto tx = CORVENLY_TRY(Transaction::begin(connection));
    CORVENLY_TRY_VOID(connection.exec(kSetAsideFullTextTable));
    CORVENLY_TRY_VOID(connection.exec(kFullTextTable));
    CORVENLY_TRY_VOID(connection.exec(kCopyFullTextRows));
    CORVENLY_TRY_VOID(connection.exec("PRAGMA user_version = " + std::to_string(kStoreVersion)));
    CORVENLY_TRY_VOID(tx.commit());
  }
  // The copy went through the write-ahead log, which would otherwise keep
  // that size (the whole table) while the connection lives. A reader in
  // another process can hold the checkpoint back; that costs only space.
  (void)connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return ok();
}

}  // namespace

Result<void> migrate(Connection& connection) {
  CORVENLY_TRY_VOID(add_fingerprint_column(connection));
  return rebuild_full_text_table(connection);
}

Result<LocalDatabase> LocalDatabase::open_connection(const std::string& name) {
  auto connection = CORVENLY_TRY(Connection::open(name));
  CORVENLY_TRY_VOID(connection.exec(kSchemaScript));
  CORVENLY_TRY_VOID(migrate(connection));
  LocalDatabase store(std::move(connection));
  store.fts_owner_index_ = ensure_fts_owner_index(store.connection_);
  if (name != ":memory:") store.file_name_ = name;
  return store;
}

Result<LocalDatabase> LocalDatabase::open_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  return open_connection(path.string());
}

Result<LocalDatabase> LocalDatabase::open_in_memory() { return open_connection(":memory:"); }

}  // namespace corvenly::db
