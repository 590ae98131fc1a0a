/*
 * Writes a fresh copy of a store file and swaps it in by rename. rebuild_store_file creates the
 * new file, and build fills it over one SQLite connection that has the old store attached as
 * `previous`: first the plain tables, then the full-text rows in steps, then indexes, views and
 * triggers with the version number. Errors travel up as Result values to give_up, which deletes
 * the new file. The store's own name changes hands only in the rename, after the connection is
 * closed, the data synced and the last checks passed.
 */
#include "db/store_rebuild.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "db/schema.hpp"

namespace corvenly::db {
namespace {

namespace fs = std::filesystem;

// Reads errno, so nothing that may change it can come between the failed call and this one.
// Callers build the text as an argument to give_up, before its removals run.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The new file and whatever SQLite may have put beside it.
void remove_new_file(const fs::path& next) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(next.string() + suffix, ignored);
}

// fsync of the folder, so a rename in it is on the disk; best effort.
void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

struct Copied {
  std::string name;
  std::string sql;
};

// The tables to copy as they are, and the names (the full-text table and its
// shadow tables) whose indexes are not copied.
struct Plan {
  std::vector<Copied> tables;
  std::set<std::string> full_text;
};

Result<Plan> plan_of(Connection& out) {
  // The ESCAPE makes the underscore literal. Without it, a table named "sqlitedata" would match
  // the pattern too and be dropped from the copy without an error.
  auto stmt = CORVENLY_TRY(out.prepare(
      "SELECT m.name, m.sql, l.type FROM previous.sqlite_master m "
      "JOIN pragma_table_list l ON l.schema = 'previous' AND l.name = m.name "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.rowid"));
  Plan plan;
  while (CORVENLY_TRY(stmt.step())) {
    auto name = CORVENLY_TRY(stmt.column_text(0));
    auto type = CORVENLY_TRY(stmt.column_text(2));
    // The full-text table is matched by name because its type is "virtual"; any other virtual
    // table ends in the failure below.
    if (type == "shadow" || name == "fts_library_items") {
      plan.full_text.insert(std::move(name));
    } else if (type == "table") {
      plan.tables.push_back({std::move(name), CORVENLY_TRY(stmt.column_text(1))});
    } else {
      // Nothing this version knows how to copy: keep the store as it is.
      return fail("the store holds a table this version cannot copy: " + name);
    }
  }
  if (!plan.full_text.contains("fts_library_items")) return fail("the store has no full-text table");
  return plan;
}

// Paging by rowid instead of an offset lets each step start right after the last row copied,
// whatever gaps the rowids have.
constexpr std::string_view kCopyStep =
    "INSERT INTO main.fts_library_items "
    "(rowid, item_id, user_id, title, author, excerpt, content, summary, notes) "
    "SELECT rowid, item_id, user_id, title, author, excerpt, content, summary, notes "
    "FROM previous.fts_library_items WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";

Result<void> copy_full_text(Connection& out, const OpenOptions& options) {
  auto step = CORVENLY_TRY(out.prepare(kCopyStep));
  // SQLite rowids may be negative, so starting from 0 would miss rows.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::uint64_t copied = 0;
  for (;;) {
    // The text does not reach the caller of rebuild_store_file: give_up sees the flag set and
    // answers kOpenStopped.
    if (options.stop != nullptr && options.stop->load()) return fail("interrupted");
    auto tx = CORVENLY_TRY(Transaction::begin(out));
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    step.reset();
    CORVENLY_TRY_VOID(step.bind_int64(1, last));
    CORVENLY_TRY_VOID(step.bind_int64(2, kRebuildStepRows));
    CORVENLY_TRY_VOID(step.run());
    const std::int64_t rows = out.changes();
    // An empty step is what ends the loop. With 2500 rows and steps of 1000, the steps copy 1000,
    // 1000, 500 and 0, and progress hears 1000, 2000 and 2500.
    if (rows == 0) return tx.commit();
    // Rows go in by ascending rowid, so the highest one in the new table is where this step ended.
    last = CORVENLY_TRY(single_integer(out, "SELECT rowid FROM main.fts_library_items ORDER BY rowid DESC LIMIT 1"));
    CORVENLY_TRY_VOID(tx.commit());
    copied += static_cast<std::uint64_t>(rows);
    if (options.progress) options.progress(copied);
  }
}

// Fills the new file (`out`, empty) from the store at `store`.
Result<void> build(Connection& out, const fs::path& store, const OpenOptions& options) {
  // The file is scratch until it is renamed, and synced once before that.
  CORVENLY_TRY_VOID(out.exec(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; "
      "PRAGMA cache_size = -16000;"));
  {
    // Binding the path spares it any quoting. ATTACH has to run outside a transaction.
    auto attach = CORVENLY_TRY(out.prepare("ATTACH ?1 AS previous"));
    CORVENLY_TRY_VOID(attach.bind_text(1, store.string()));
    CORVENLY_TRY_VOID(attach.run());
  }
  const auto page_size = CORVENLY_TRY(single_integer(out, "PRAGMA previous.page_size"));
  // The page size can be chosen only while the new file is still empty, so this precedes the first
  // CREATE TABLE.
  CORVENLY_TRY_VOID(out.exec("PRAGMA main.page_size = " + std::to_string(page_size)));
  const Plan plan = CORVENLY_TRY(plan_of(out));
  {
    auto tx = CORVENLY_TRY(Transaction::begin(out));
    for (const auto& table : plan.tables) {
      // SQLite keeps the CREATE text without a schema name, so running it makes the table in main.
      // The same column order is what lets SELECT * fit below.
      CORVENLY_TRY_VOID(out.exec(table.sql));
      CORVENLY_TRY_VOID(out.exec("INSERT INTO main." + quoted_identifier(table.name) + " SELECT * FROM previous." +
                                 quoted_identifier(table.name)));
    }
    // The counters of AUTOINCREMENT tables, so no number is used twice.
    if (CORVENLY_TRY(single_integer(
            out, "SELECT count(*) FROM previous.sqlite_master WHERE name = 'sqlite_sequence'")) > 0) {
      CORVENLY_TRY_VOID(out.exec("INSERT INTO main.sqlite_sequence SELECT * FROM previous.sqlite_sequence"));
    }
    CORVENLY_TRY_VOID(out.exec(kFullTextTable));
    CORVENLY_TRY_VOID(tx.commit());
  }
  CORVENLY_TRY_VOID(copy_full_text(out, options));
  {
    auto tx = CORVENLY_TRY(Transaction::begin(out));
    std::vector<std::string> objects;
    {
      // These objects come after the rows because a trigger made earlier would fire on each copied
      // row. Indexes with null sql are those SQLite made itself for UNIQUE or PRIMARY KEY, and
      // they already came with their tables.
      auto stmt = CORVENLY_TRY(out.prepare(
          "SELECT tbl_name, sql FROM previous.sqlite_master "
          "WHERE type IN ('index', 'view', 'trigger') AND sql IS NOT NULL ORDER BY rowid"));
      while (CORVENLY_TRY(stmt.step())) {
        if (plan.full_text.contains(CORVENLY_TRY(stmt.column_text(0)))) continue;
        objects.push_back(CORVENLY_TRY(stmt.column_text(1)));
      }
    }
    for (const auto& sql : objects) CORVENLY_TRY_VOID(out.exec(sql));
    CORVENLY_TRY_VOID(out.exec(kFtsOwnerIndex));
    // Written in the last transaction, once all content is in; from then on needs_rebuild answers
    // false for this file.
    CORVENLY_TRY_VOID(out.exec("PRAGMA main.user_version = " + std::to_string(kStoreVersion)));
    CORVENLY_TRY_VOID(tx.commit());
  }
  // DETACH fails inside a transaction or while a statement still reads `previous`, hence the
  // closed blocks above.
  return out.exec("DETACH previous");
}

}  // namespace

Result<bool> needs_rebuild(Connection& store) {
  if (CORVENLY_TRY(single_integer(store, "PRAGMA user_version")) >= kStoreVersion) return false;
  // A store without the full-text table counts 0 here, so it is not rebuilt.
  return CORVENLY_TRY(single_integer(store,
                                     "SELECT count(*) FROM sqlite_master WHERE name = 'fts_library_items' "
                                     "AND instr(sql, 'prefix') = 0")) > 0;
}

Result<std::uint64_t> rebuild_space_needed(Connection& store) {
  const auto pages = CORVENLY_TRY(single_integer(store, "PRAGMA page_count"));
  const auto free_pages = CORVENLY_TRY(single_integer(store, "PRAGMA freelist_count"));
  const auto page_size = CORVENLY_TRY(single_integer(store, "PRAGMA page_size"));
  // Free pages are not carried over. For 1100 pages of 4096 bytes with 100 free, 4096000 bytes are
  // used, and the result is 4096000 + 1365333 + 16777216 = 22238549.
  const auto used = static_cast<std::uint64_t>(pages - free_pages) * static_cast<std::uint64_t>(page_size);
  return used + used / 3 + (std::uint64_t{16} << 20);
}

Result<std::uint64_t> free_space(const fs::path& folder) {
  struct statvfs info{};
  if (::statvfs(folder.c_str(), &info) != 0) return fail(system_error("statvfs " + folder.string()));
  // f_bavail counts in units of f_frsize, not f_bsize.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

void remove_rebuild_leftovers(const fs::path& path) { remove_new_file(path.string() + std::string(kRebuildSuffix)); }

Result<RebuildOutcome> rebuild_store_file(const fs::path& path, const OpenOptions& options) {
  const fs::path next = path.string() + std::string(kRebuildSuffix);
  auto stopped = [&options] { return options.stop != nullptr && options.stop->load(); };
  // A stop outranks the kind of failure, so an interrupted statement is not reported as Failed or
  // NoSpace.
  auto give_up = [&](Rebuild kind, std::string error) -> Result<RebuildOutcome> {
    remove_new_file(next);
    if (stopped()) return fail(std::string(kOpenStopped));
    return RebuildOutcome{kind, std::move(error)};
  };
  // The file this rebuild makes, held open: only it may take the store's
  // place. The mode is the one SQLite gives a store it creates.
  const UniqueFd made(::open(next.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat built{};
  // O_EXCL makes the open fail if anything is already at this path, so leftovers must be gone
  // beforehand.
  if (!made || ::fstat(made.get(), &built) != 0) return give_up(Rebuild::Failed, system_error("open " + next.string()));
  {
    // SQLite opens the file by path, not through `made`, which is why the identity is compared
    // before the rename. The connection closes with this block, so a log of its own on the store
    // is not mistaken below for another program's.
    auto out = Connection::open(next.string());
    if (!out) return give_up(Rebuild::Failed, out.error());
    out->stop_when(options.stop);
    if (auto done = build(*out, path, options); !done) {
      return give_up(out->last_error_was_full() ? Rebuild::NoSpace : Rebuild::Failed, done.error());
    }
  }
  // SQLite ran with synchronous off, so this is the sync of the content. Renaming first could
  // leave the store's name on unwritten data after a power loss.
  if (::fsync(made.get()) != 0) {
    return give_up(errno == ENOSPC ? Rebuild::NoSpace : Rebuild::Failed, system_error("fsync " + next.string()));
  }
  // The lock keeps this program's other instances out; a log beside the
  // store means another program has it open (the last connection to close
  // removes it): its writes would be lost, or laid over the new file.
  std::error_code ec;
  // An error while looking counts as in use, since absence of the log was not shown.
  if (fs::exists(path.string() + "-wal", ec) || ec) return give_up(Rebuild::Failed, std::string(kStoreInUse));
  if (stopped()) return give_up(Rebuild::Failed, "");
  struct stat there{};
  // lstat looks at a link itself instead of following it. `made` is still open, so its inode
  // number cannot have been given to another file.
  if (::lstat(next.c_str(), &there) != 0 || there.st_dev != built.st_dev || there.st_ino != built.st_ino) {
    return give_up(Rebuild::Failed, std::string(kNewFileReplaced));
  }
  // Both names are in one folder, so the rename replaces the store in a single step with no moment
  // without a file.
  fs::rename(next, path, ec);
  if (ec) return give_up(Rebuild::Failed, "rename " + next.string() + ": " + ec.message());
  // A bare file name has an empty parent path, which stands for the current folder.
  sync_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return RebuildOutcome{Rebuild::Done, ""};
}

}  // namespace corvenly::db
