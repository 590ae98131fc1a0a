/*
 * Wraps SQLite's C interface in owning types whose failures come back as a Result with a message.
 * A Connection holds the handle and prepares Statements; a Statement is bound, stepped and read
 * column by column, and reset before it is bound again. A failing call also leaves its extended
 * code in the Connection's last_failure_. Statements and Transactions keep a plain pointer to
 * their Connection, so it must not move or end while they are in use.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace corvenly::db {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Copies the text, because SQLite's own buffer is overwritten by later calls on the same handle.
std::string message_of(sqlite3* db) {
  const char* text = sqlite3_errmsg(db);
  return text == nullptr ? std::string("out of memory") : std::string(text);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

std::string cannot_open_error() { return sqlite3_errstr(SQLITE_CANTOPEN); }

// Resolves links in the folders only and leaves the last name as it is, so SQLITE_OPEN_NOFOLLOW
// can still refuse a link there. With /home/a linked to /data/a, /home/a/store.db becomes
// /data/a/store.db. A bare name resolves against the working directory; a folder that can't be
// resolved leaves the path unchanged.
std::filesystem::path through_real_folder(const std::filesystem::path& file) {
  std::error_code ec;
  const auto folder = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", ec);
  if (ec || !file.has_filename()) return file;
  return folder / file.filename();
}

// --- Connection -------------------------------------------------------------

Result<Connection> Connection::open(const std::string& name, int* failure) {
  // SQLite's memory statistics take one process-wide lock on every
  // allocation, which would queue a search's parallel ranking behind
  // itself. The setting must come before SQLite's first use in the process;
  // when something else used it first, it is refused and changes nothing.
  static const bool no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memory_statistics;
  sqlite3* raw = nullptr;
  // Never through a link: what is at the store's name is the store itself
  // (SQLite opens its log and the log's index without following one too).
  // The folders above it are the person's, reached however their home is.
  const bool plain = !name.empty() && name != ":memory:" && !name.starts_with("file:");
  // A temporary, in-memory or "file:" name is not a plain path, so it is passed on untouched.
  const std::string opened = plain ? through_real_folder(name).string() : name;
  // NOMUTEX leaves out the connection's own lock: a connection and its statements must not be used
  // by two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(opened.c_str(), &raw, flags, nullptr);
  // Takes the handle before rc is looked at: SQLite usually gives one even when the open fails,
  // and it has to be closed on the error returns too.
  Connection connection(raw);
  // Extended codes are not switched on yet, so rc alone may carry only the primary code. The
  // handle is null when SQLite had no memory for it.
  if (rc != SQLITE_OK && failure != nullptr) *failure = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
  if (raw == nullptr) return fail(sqlite3_errstr(rc));
  if (rc != SQLITE_OK) return fail(message_of(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), last_failure_(other.last_failure_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    last_failure_ = other.last_failure_;
  }
  return *this;
}

// Takes code and text together, so it must be called before anything else uses the handle.
std::string Connection::failure() {
  last_failure_ = sqlite3_extended_errcode(db_);
  return message_of(db_);
}

// sqlite3_close_v2 accepts statements that are still open and frees the handle once the last is
// finalized; sqlite3_close would refuse.
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Runs several statements in one text and stops at the first that fails. Outside a transaction,
// those before it stay done.
Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    last_failure_ = sqlite3_extended_errcode(db_);
    std::string message = error != nullptr ? std::string(error) : message_of(db_);
    // The message is SQLite's allocation, already copied above; freeing null does nothing.
    sqlite3_free(error);
    return fail(std::move(message));
  }
  return ok();
}

// Compiles the first statement of the text only; what follows it is ignored. The length is passed,
// so the view needs no terminator.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(failure());
  }
  return Statement(this, stmt);
}

// Rows of the latest INSERT, UPDATE or DELETE, without those removed by a foreign key's cascade.
// Read it before the next such statement.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::error_message() const { return message_of(db_); }

// The low byte is the primary code: SQLITE_IOERR_WRITE, 778, gives 10, SQLITE_IOERR. It asks the
// handle, not last_failure_, so a later call such as a checkpoint changes the answer.
bool Connection::last_error_was_full() const { return (sqlite3_errcode(db_) & 0xff) == SQLITE_FULL; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

// SQLite looks at the flag about every 1000 steps of its virtual machine; once it is true, the
// running statement fails as interrupted. The flag is not owned and must outlive the handler,
// which a null pointer removes.
void Connection::stop_when(const std::atomic<bool>* stop) {
  if (stop == nullptr) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, 1000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
      const_cast<std::atomic<bool>*>(stop));
}

void Connection::release_cache_memory() { (void)sqlite3_db_release_memory(db_); }

// --- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    connection_ = std::exchange(other.connection_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Indexes count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go
// away before the statement runs.
Result<void> Statement::bind_text(int index, std::string_view value) {
  // A non-null pointer keeps an empty text from binding as NULL.
  const char* data = value.empty() ? "" : value.data();
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(failure());
  }
  return ok();
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(failure());
  return ok();
}

Result<void> Statement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(failure());
  return ok();
}

// True means a row is ready for the column readers, false that the statement is finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(failure());
}

// Steps to the end and drops any rows, so a statement that returns some is still completed.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return ok();
  }
}

// sqlite3_reset repeats the last step's error, already reported there, so its result is dropped.
// The bindings become NULL: bind again before each run.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// A NULL body_json at index 1 read as text gives "invalid column type Null at index 1 (body_json),
// expected text".
std::string Statement::conversion_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return "invalid column type " +
         std::string(storage_class_name(sqlite3_column_type(stmt_, column))) + " at index " +
         std::to_string(column) + " (" + (name != nullptr ? name : "?") + "), expected " +
         std::string(expected);
}

// Refuses other storage classes instead of letting SQLite convert them. The byte count is asked
// after the text, and keeps zeros inside it.
Result<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return fail(conversion_error(column, "text"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data == nullptr ? "" : data, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return fail(conversion_error(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// An integer result such as count(*) is refused; a REAL column gives a stored 3 back as 3.0 and
// passes.
Result<double> Statement::column_double(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_FLOAT) return fail(conversion_error(column, "a real"));
  return sqlite3_column_double(stmt_, column);
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::optional<std::int64_t>{};
  auto value = column_int64(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::int64_t>(*value);
}

// 2147483647 passes; 2147483648 is an error, not a wrapped value.
Result<std::int32_t> Statement::column_int32(int column) const {
  auto value = column_int64(column);
  if (!value) return fail(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    const char* name = sqlite3_column_name(stmt_, column);
    return fail("integer " + std::to_string(*value) + " out of range at index " +
                std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")");
  }
  return static_cast<std::int32_t>(*value);
}

// --- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  // Deferred takes no lock yet, so a busy store shows at the first statement inside. A BEGIN
  // within an open transaction fails.
  auto begun = connection.exec("BEGIN DEFERRED");
  if (!begun) return fail(std::move(begun).error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ == nullptr) return;
  // Only when still inside it: SQLite may already have rolled back itself.
  if (sqlite3_get_autocommit(connection_->handle()) == 0) {
    (void)connection_->exec("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  if (!committed) return committed;
  // Let go only after success: when COMMIT fails, the destructor still rolls back what is open.
  connection_ = nullptr;
  return ok();
}

// Reads the first column of the first row. No row counts as 0; a value that is not an integer is
// an error.
Result<std::int64_t> single_integer(Connection& connection, std::string_view sql) {
  auto stmt = CORVENLY_TRY(connection.prepare(sql));
  if (!CORVENLY_TRY(stmt.step())) return std::int64_t{0};
  return stmt.column_int64(0);
}

// Doubles each quote inside the name: a"b becomes "a""b".
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace corvenly::db
