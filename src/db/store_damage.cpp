// A store file that is not whole: the damaged one set aside and a fresh one
// in its place, and the start on a disk with no room for the log's index.
#include "db/store_damage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "db/local_database.hpp"
#include "db/sqlite.hpp"
#include "db/store_rebuild.hpp"

namespace corvenly::db {
namespace {

namespace fs = std::filesystem;

// Below this the disk has no room for the log's index (32 KiB) and its log.
constexpr std::uint64_t kNoRoom = std::uint64_t{1} << 20;

constexpr std::string_view kLogSuffixes[] = {"-wal", "-shm"};

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Renames without replacing anything; false with errno set.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The file and its log back where they were, after a fresh store could not
// be made in its place (what that attempt made there goes: it holds nothing).
void put_back(const fs::path& aside, const fs::path& store) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::unlink((store.string() + std::string(suffix)).c_str());
  }
  if (!rename_no_replace(aside, store)) return;
  for (std::string_view suffix : kLogSuffixes) {
    (void)rename_no_replace(aside.string() + std::string(suffix), store.string() + std::string(suffix));
  }
}

std::vector<std::string> columns_of(Connection& connection, std::string_view schema, std::string_view table) {
  std::vector<std::string> names;
  auto stmt = connection.prepare("SELECT name FROM pragma_table_info(?1, ?2)");
  if (!stmt || !stmt->bind_text(1, table) || !stmt->bind_text(2, schema)) return names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto name = stmt->column_text(0)) names.push_back(std::move(*name));
  }
  return names;
}

bool folder_read_only(const fs::path& store) {
  return ::access(store.has_parent_path() ? store.parent_path().c_str() : ".", W_OK) != 0 &&
         (errno == EROFS || errno == EACCES || errno == EPERM);
}

bool disk_has_no_room(const fs::path& store) {
  const auto free = free_space(store.has_parent_path() ? store.parent_path() : fs::path("."));
  return free && *free < kNoRoom;
}

}  // namespace

StoreFault fault_of(std::string_view error) {
  if (error == sqlite3_errstr(SQLITE_FULL)) return StoreFault::Full;
  if (error == sqlite3_errstr(SQLITE_READONLY)) return StoreFault::ReadOnly;
  if (error == sqlite3_errstr(SQLITE_CORRUPT) || error == sqlite3_errstr(SQLITE_NOTADB)) return StoreFault::Damaged;
  return StoreFault::None;
}

std::string sqlite_uri(const fs::path& file, std::string_view query) {
  std::string out = "file:";
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out + "?" + std::string(query);
}

StoreFault fault_of_code(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
      return StoreFault::Full;
    case SQLITE_READONLY:
      return StoreFault::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreFault::Damaged;
    default:
      return StoreFault::None;
  }
}

Result<fs::path> set_aside_damaged_store(const fs::path& store, std::string_view stamp) {
  const std::string base = store.string() + std::string(kDamagedSuffix) + std::string(stamp);
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // The log's names must be free too, or it would join another file.
    if (exists_no_follow(aside.string() + "-wal") || exists_no_follow(aside.string() + "-shm")) continue;
    if (rename_no_replace(store, aside)) break;
    if (errno != EEXIST) return fail(system_error("rename " + store.string()));
  }
  // The log holds the newest writes: it goes with the file, or the file
  // comes back (a log left beside the fresh store would be read into it).
  const std::string wal = store.string() + "-wal";
  if (!rename_no_replace(wal, aside.string() + "-wal") && errno != ENOENT) {
    const std::string error = system_error("rename " + wal);
    (void)rename_no_replace(aside, store);
    return fail(error);
  }
  // The index is made again from the log; one left behind is rebuilt by
  // the fresh store's first connection.
  (void)rename_no_replace(store.string() + "-shm", aside.string() + "-shm");
  const int folder = ::open(store.has_parent_path() ? store.parent_path().c_str() : ".",
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return aside;
}

TakenOver LocalDatabase::take_over_device_rows(const fs::path& damaged) {
  TakenOver taken;
  // A file cut short reads up to where it ends only with this: SQLite
  // refuses a file shorter than its header says otherwise. Nothing here
  // writes a schema.
  (void)connection_.exec("PRAGMA writable_schema = ON");
  struct SchemaBack {
    Connection& connection;
    ~SchemaBack() { (void)connection.exec("PRAGMA writable_schema = OFF"); }
  } back{connection_};
  {
    // Read-only: the damaged file is kept as it was found.
    auto attach = connection_.prepare("ATTACH ?1 AS damaged");
    if (!attach || !attach->bind_text(1, sqlite_uri(damaged, "mode=ro")) || !attach->run()) {
      taken.unreadable = std::size(kDeviceTables);
      return taken;
    }
  }
  for (std::string_view table : kDeviceTables) {
    // The columns both have, so an older file's rows come over too.
    const auto theirs = columns_of(connection_, "damaged", table);
    const std::set<std::string> there(theirs.begin(), theirs.end());
    std::string columns;
    for (const auto& name : columns_of(connection_, "main", table)) {
      if (!there.contains(name)) continue;
      if (!columns.empty()) columns += ", ";
      columns += quoted_identifier(name);
    }
    if (columns.empty()) {
      ++taken.unreadable;
      continue;
    }
    std::vector<std::int64_t> rowids;
    {
      auto list = connection_.prepare("SELECT rowid FROM damaged." + quoted_identifier(table) + " ORDER BY rowid");
      if (!list) {
        ++taken.unreadable;
        continue;
      }
      for (;;) {
        auto row = list->step();
        if (!row) ++taken.unreadable;  // the rest of the table did not read
        if (!row || !*row) break;
        if (auto rowid = list->column_int64(0)) rowids.push_back(*rowid);
      }
    }
    // Row by row, each on its own: a row that does not read stays behind
    // alone.
    const std::string name = quoted_identifier(table);
    auto copy = connection_.prepare("INSERT OR IGNORE INTO main." + name + " (" + columns + ") SELECT " + columns +
                                    " FROM damaged." + name + " WHERE rowid = ?1");
    if (!copy) {
      ++taken.unreadable;
      continue;
    }
    for (const std::int64_t rowid : rowids) {
      copy->reset();
      if (copy->bind_int64(1, rowid) && copy->run()) {
        taken.rows += static_cast<std::uint64_t>(connection_.changes());
      } else {
        ++taken.unreadable;
      }
    }
  }
  (void)connection_.exec("DETACH damaged");
  return taken;
}

std::optional<std::string> LocalDatabase::damage_in_small_tables() {
  for (std::string_view table : kCheckedAtOpen) {
    auto check = connection_.prepare("PRAGMA quick_check(" + quoted_identifier(table) + ")");
    if (!check) return check.error();
    auto row = check->step();
    if (!row) return row.error();
    if (*row && check->column_text(0).value_or("") != "ok") return std::string(sqlite3_errstr(SQLITE_CORRUPT));
  }
  return std::nullopt;
}

std::string LocalDatabase::connection_name(const fs::path& path, const OpenOptions& options) {
  return options.as_it_stands ? sqlite_uri(path, "immutable=1") : path.string();
}

Result<LocalDatabase> LocalDatabase::open_at_start(const fs::path& path, const OpenOptions& options,
                                                   std::string_view stamp) {
  auto opened = open_file(path, options);
  std::string error;
  if (opened) {
    const auto damage = opened->damage_in_small_tables();
    if (!damage) return opened;
    error = *damage;
    // Closed before it moves: SQLite finds the log by the file's name.
    { LocalDatabase closing = std::move(*opened); }
  } else {
    error = std::move(opened).error();
  }
  if (fault_of(error) == StoreFault::Damaged) {
    // Opened whole but damaged: used as it is when it cannot be set aside.
    const bool usable = opened.has_value();
    auto as_it_is = [&]() -> Result<LocalDatabase> {
      if (usable) return open_file(path, options);
      return fail(error);
    };
    auto lock = StoreLock::open(path.string() + std::string(kLockSuffix));
    // Alone, or another program has it open: it stays where it is then.
    if (!lock || !lock->try_alone().value_or(false)) return as_it_is();
    auto aside = set_aside_damaged_store(path, stamp);
    // Two opens in one process exclude each other: the fresh store takes
    // the lock itself.
    lock = StoreLock();
    if (!aside) return as_it_is();
    auto fresh = open_file(path, options);
    if (!fresh) {
      put_back(*aside, path);
      return as_it_is();
    }
    fresh->set_aside_ = SetAside{*aside, error, fresh->take_over_device_rows(*aside)};
    return fresh;
  }
  // The log's index beside the store could not be made on a disk with no
  // room for it: it is kept in memory.
  if (!options.log_index_in_memory && error == sqlite3_errstr(SQLITE_IOERR) && disk_has_no_room(path)) {
    OpenOptions in_memory = options;
    in_memory.log_index_in_memory = true;
    if (auto retried = open_file(path, in_memory)) return retried;
  }
  // In a read-only folder SQLite cannot make it either, and reads the file
  // only as it stands; a log left beside it would hold writes it then
  // missed, so only a file without one opens so.
  if (!options.as_it_stands && error == sqlite3_errstr(SQLITE_CANTOPEN) && folder_read_only(path) &&
      !exists_no_follow(path.string() + "-wal")) {
    OpenOptions as_it_stands = options;
    as_it_stands.as_it_stands = true;
    if (auto retried = open_file(path, as_it_stands)) return retried;
  }
  return fail(error);
}

Result<void> LocalDatabase::set_aside_and_start_fresh(std::string_view stamp, std::string_view error) {
  if (file_name_.empty()) return fail("a store in memory is never set aside");
  if (read_only()) return fail(sqlite3_errstr(SQLITE_READONLY));
  if (!CORVENLY_TRY(lock_.try_alone())) {
    (void)lock_.share(nullptr);
    return fail(std::string(kStoreInUse));
  }
  const fs::path path = file_name_;
  const bool index_in_memory = log_index_in_memory_;
  StoreLock held = std::move(lock_);
  // Every connection to the file closes before it moves: SQLite finds the
  // log by the file's name.
  { LocalDatabase closing = std::move(*this); }
  auto reopen_damaged = [&]() {
    (void)held.share(nullptr);
    if (auto again = open_connection(path.string(), index_in_memory)) {
      *this = std::move(*again);
      lock_ = std::move(held);
    } else if (auto memory = open_in_memory()) {
      *this = std::move(*memory);
    }
  };
  auto aside = set_aside_damaged_store(path, stamp);
  if (!aside) {
    reopen_damaged();
    return fail(aside.error());
  }
  (void)held.share(nullptr);
  auto fresh = open_connection(path.string());
  if (!fresh && disk_has_no_room(path)) fresh = open_connection(path.string(), /*log_index_in_memory=*/true);
  if (!fresh) {
    put_back(*aside, path);
    reopen_damaged();
    return fail(fresh.error());
  }
  *this = std::move(*fresh);
  lock_ = std::move(held);
  set_aside_ = SetAside{*aside, std::string(error), take_over_device_rows(*aside)};
  return ok();
}

}  // namespace corvenly::db
