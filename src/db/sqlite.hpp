#pragma once
// Small RAII types over SQLite's C API: a connection, a prepared statement
// with positional parameters and strict column reads, and a deferred
// transaction that rolls back unless committed. Errors are SQLite's message
// texts. Not thread-safe: the connection is opened without its own mutex, so
// the caller serialises every use (the engine's store lock).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvenly::db {

class Statement;

// SQLite's text for a database file it cannot open.
std::string cannot_open_error();

// `file` with the folders above it resolved, links and all: SQLite, told not
// to follow links, refuses one anywhere in the path, and only the file's own
// name (and its log's) must not be one. As given when its folder cannot be
// resolved (the open then fails as SQLite says).
std::filesystem::path through_real_folder(const std::filesystem::path& file);

class Connection {
 public:
  // Read-write, created when missing, URI names, never through a link at
  // the file's own name or its log's ("unable to open database file"; the
  // folders above are followed, through_real_folder), multi-thread mode (no
  // per-connection mutex), extended result codes, busy timeout 5,000 ms.
  // `failure`, when given, gets SQLite's extended code of a failed open.
  // The first open in the process also turns off SQLite's memory statistics.
  static Result<Connection> open(const std::string& name, int* failure = nullptr);

  // No connection: a stand-in that must never be used.
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a fixed SQL batch statement by statement, discarding rows; stops at
  // the first failure with its message. Never pass text built from input.
  Result<void> exec(std::string_view sql);
  // Prepares one statement; it is finalized when the Statement is destroyed.
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last completed INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string error_message() const;
  // The last failure was SQLite's "database or disk is full".
  bool last_error_was_full() const;
  // The extended result code of the last statement of this connection that
  // failed (0 for none since forget_failure()); unlike SQLite's own, it
  // outlives the rollback that follows a failure.
  int last_failure() const { return last_failure_; }
  void forget_failure() { last_failure_ = 0; }
  // The main database was opened read-only (SQLite falls back to reading a
  // file it may not write).
  bool read_only() const;
  // From now on, statements of this connection end with "interrupted" as
  // soon as `*stop` is true (checked every thousand steps); null: never.
  void stop_when(const std::atomic<bool>* stop);
  // Gives the page cache's unused pages back to the allocator; the cache
  // keeps its size limit and refills as pages are read again.
  void release_cache_memory();
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend class Statement;
  // SQLite's text for the failure just met, noting its code.
  std::string failure();
  sqlite3* db_ = nullptr;
  int last_failure_ = 0;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based ("?1"). Texts are copied by SQLite.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_optional_int64(int index, const std::optional<std::int64_t>& value);
  Result<void> bind_null(int index);

  // true: a row is ready; false: done. An error is SQLite's message.
  Result<bool> step();
  // Steps until done, discarding rows.
  Result<void> run();
  // Ready for new bindings and a new run.
  void reset();

  // Strict column reads (0-based): a value of another storage class fails
  // with a conversion error naming the column; no implicit conversions.
  int column_count() const;
  bool column_is_null(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::int64_t> column_int64(int column) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
  // An INTEGER within the signed 32-bit range.
  Result<std::int32_t> column_int32(int column) const;
  // A REAL.
  Result<double> column_double(int column) const;

 private:
  friend class Connection;
  // The connection outlives its statements: none is kept between calls.
  Statement(Connection* connection, sqlite3_stmt* stmt) : connection_(connection), stmt_(stmt) {}
  std::string conversion_error(int column, std::string_view expected) const;
  std::string failure() { return connection_->failure(); }
  Connection* connection_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// "BEGIN DEFERRED" at construction (see begin); "COMMIT" by commit(); a
// transaction still open when destroyed is rolled back, the rollback's own
// error ignored.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open, so the destructor rolls it
  // back.
  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

// The first column of the first row of a fixed statement (a PRAGMA, say) as
// an integer; 0 when there is no row. Never pass text built from input.
Result<std::int64_t> single_integer(Connection& connection, std::string_view sql);

// A table or column name as an SQL identifier: in double quotes, any double
// quote in it doubled.
std::string quoted_identifier(std::string_view name);

}  // namespace corvenly::db
