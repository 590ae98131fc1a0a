// A store file that is not whole: the damaged one set aside and a fresh one
// in its place, and the start on a disk with no room for the log's index.
//
// A set-aside is written down before it begins (a record beside the store
// naming the damaged file's new name), makes the fresh store beside the
// damaged one and takes the device's rows over into it while the damaged file
// is still in its place, and only then moves the damaged file and its log
// aside and puts the fresh store in their place. A kill at any step leaves
// the record, and the next start finishes what it says: so no log is ever
// left beside a file it does not belong to, and no device row is lost.
#include "db/store_damage.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "db/local_database.hpp"
#include "db/sqlite.hpp"
#include "db/store_rebuild.hpp"

namespace corvenly::db {
namespace {

namespace fs = std::filesystem;

// Below this the disk has no room for the log's index (32 KiB) and its log.
constexpr std::uint64_t kNoRoom = std::uint64_t{1} << 20;

constexpr std::string_view kLogSuffixes[] = {"-wal", "-shm"};
// What SQLite may leave beside a file it wrote.
constexpr std::string_view kBesideSuffixes[] = {"", "-wal", "-shm", "-journal"};
// The record holds one name; more is not ours.
constexpr std::uint64_t kMaxRecord = 4096;
// Rows a take-over copies in one statement.
constexpr std::size_t kTakeOverRun = 256;
// Damaged names tried before giving up: "-2" ... "-999".
constexpr int kMaxAsideNames = 999;

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool folder_read_only(const fs::path& store) {
  return ::access(store.has_parent_path() ? store.parent_path().c_str() : ".", W_OK) != 0 &&
         (errno == EROFS || errno == EACCES || errno == EPERM);
}

bool disk_has_no_room(const fs::path& store) {
  const auto free = free_space(store.has_parent_path() ? store.parent_path() : fs::path("."));
  return free && *free < kNoRoom;
}

// The names a table-valued pragma (pragma_table_info, pragma_index_list)
// lists for a table of `schema`; empty when it cannot be read.
std::vector<std::string> pragma_names(Connection& connection, std::string_view pragma, std::string_view schema,
                                      std::string_view table) {
  std::vector<std::string> names;
  auto stmt = connection.prepare("SELECT name FROM " + std::string(pragma) + "(?1, ?2)");
  if (!stmt || !stmt->bind_text(1, table) || !stmt->bind_text(2, schema)) return names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto name = stmt->column_text(0)) names.push_back(std::move(*name));
  }
  return names;
}

std::vector<std::string> columns_of(Connection& connection, std::string_view schema, std::string_view table) {
  return pragma_names(connection, "pragma_table_info", schema, table);
}

std::vector<std::string> index_names(Connection& connection, std::string_view schema, std::string_view table) {
  return pragma_names(connection, "pragma_index_list", schema, table);
}

KeptDamaged kept_of(const files::IoError& error) {
  switch (error.code) {
    case ENOSPC:
    case EDQUOT:
      return {KeptBecause::NoRoom, error.text};
    case EROFS:
    case EACCES:
    case EPERM:
      return {KeptBecause::ReadOnly, error.text};
    default:
      return {KeptBecause::Other, error.text};
  }
}

// What an SQLite failure on the store's disk says of it.
KeptDamaged kept_of_store(int code, const std::string& error, const fs::path& store) {
  const StoreFault fault = code != 0 ? fault_of_code(code) : fault_of(error);
  const bool io = code != 0 ? (code & 0xff) == SQLITE_IOERR : error == sqlite3_errstr(SQLITE_IOERR);
  if (fault == StoreFault::Full || (io && disk_has_no_room(store))) return {KeptBecause::NoRoom, error};
  if (fault == StoreFault::ReadOnly || folder_read_only(store)) return {KeptBecause::ReadOnly, error};
  if (code != 0 && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)) {
    return {KeptBecause::InUse, std::string(kStoreInUse)};
  }
  return {KeptBecause::Other, error};
}

// A failure that is the damaged file's own (what cannot be read of it):
// SQLite's damage, or a read of it that failed. Anything else (another
// program holding it, no room, a lock) says nothing of its rows.
bool files_own_damage(int code) {
  return fault_of_code(code) == StoreFault::Damaged || code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ;
}

// The store's folder, reached through the seam, and the names beside the
// store in it.
class Beside {
 public:
  static files::Io<Beside> of(files::FileSeam& seam, const fs::path& store) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(store, ec);
    const fs::path file = ec ? store : absolute;
    auto folder = CORVENLY_TRY_IO(seam.open_folder(file.parent_path()));
    return Beside(seam, std::move(folder), file.parent_path(), file.filename().string());
  }

  const std::string& name() const { return name_; }
  std::string name(std::string_view suffix) const { return name_ + std::string(suffix); }
  fs::path path(std::string_view entry) const { return folder_path_ / entry; }

  // What is at `entry`, a link not followed; none when nothing is (or it
  // cannot be read: then a rename onto it fails and says why).
  std::optional<files::Status> at(std::string_view entry) const {
    auto found = seam_.entry(folder_, entry);
    return found ? *found : std::nullopt;
  }
  bool there(std::string_view entry) const { return at(entry).has_value(); }
  files::Io<void> rename(std::string_view from, std::string_view to) const {
    return seam_.rename(folder_, from, folder_, to, files::RenameMode::NoReplace);
  }
  files::Io<void> remove(std::string_view entry) const {
    auto removed = seam_.remove(folder_, entry);
    if (!removed && removed.error().code == ENOENT) return {};
    return removed;
  }
  void sync() const { (void)seam_.sync(folder_); }
  // Where the link at `entry` leads, from this folder; none when it is no
  // link or cannot be read.
  std::optional<fs::path> link_target(std::string_view entry) const {
    const auto found = at(entry);
    if (!found || found->kind != files::Kind::Link) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path(entry), ec);
    if (ec) return std::nullopt;
    return target.is_absolute() ? target : folder_path_ / target;
  }
  files::Io<std::vector<files::Entry>> list() const { return seam_.list(folder_); }

  // The record of a set-aside under way, put in place whole and flushed.
  files::Io<void> write_record(std::string_view aside) const {
    const std::string record = name(kSettingAsideSuffix);
    const std::string staged = record + ".new";
    (void)remove(staged);  // a write cut short
    CORVENLY_TRY_IO_VOID(files::write_new_file(seam_, folder_, staged, std::string(aside) + "\n", 0600));
    if (auto put = seam_.rename(folder_, staged, folder_, record, files::RenameMode::Replace); !put) {
      (void)remove(staged);
      return put;
    }
    return seam_.sync(folder_);
  }
  // The damaged file's new name the record holds; none without a record,
  // or with one that names no such name beside this store.
  std::optional<std::string> read_record() const {
    auto file = seam_.open_file(folder_, name(kSettingAsideSuffix));
    if (!file) return std::nullopt;
    auto text = files::read_all(seam_, *file, kMaxRecord);
    if (!text) return std::nullopt;
    const std::string aside(text::trim(*text));
    const auto has_prefix = [&](std::string_view suffix) {
      const std::string prefix = name(suffix);
      return aside.size() > prefix.size() && aside.compare(0, prefix.size(), prefix) == 0;
    };
    if (!(has_prefix(kDamagedSuffix) || has_prefix(kLinkAsideSuffix)) ||
        aside.find_first_of(std::string_view("/\0\n", 3)) != std::string::npos) {
      return std::nullopt;
    }
    return aside;
  }
  void forget_record() const {
    (void)remove(name(kSettingAsideSuffix) + ".new");
    (void)remove(name(kSettingAsideSuffix));
    sync();
  }
  // Whatever a fresh store being made left.
  void remove_fresh() const {
    for (std::string_view suffix : kBesideSuffixes) (void)remove(name(kFreshSuffix) + std::string(suffix));
  }

  // The first name with `suffix` (a damaged copy's, or a link's) and
  // `stamp` that is free, its log's names too.
  std::optional<std::string> free_aside_name(std::string_view stamp,
                                             std::string_view suffix = kDamagedSuffix) const {
    const std::string base = name(suffix) + std::string(stamp);
    for (int n = 1; n <= kMaxAsideNames; ++n) {
      const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
      if (!there(aside) && !there(aside + "-wal") && !there(aside + "-shm")) return aside;
    }
    return std::nullopt;
  }

 private:
  Beside(files::FileSeam& seam, files::Folder folder, fs::path folder_path, std::string name)
      : seam_(seam), folder_(std::move(folder)), folder_path_(std::move(folder_path)), name_(std::move(name)) {}
  files::FileSeam& seam_;
  files::Folder folder_;
  fs::path folder_path_;
  std::string name_;
};

// What a start set right at the store's name before opening it.
struct SetRight {
  std::optional<LocalDatabase::SetAside> set_aside;
  // A set-aside the record asked for could not be finished now.
  std::optional<KeptDamaged> kept;
  // A set-aside cut short could not be finished: its record and its fresh
  // store stay for the next start, and nothing at the store's name is
  // opened in this run (a fresh store there would lose the rows the one
  // beside it holds, or meet the damaged file's log).
  std::optional<std::string> unfinished;
};

bool needs_setting_right(const Beside& beside) {
  if (beside.there(beside.name(kSettingAsideSuffix))) return true;
  const auto store = beside.at(beside.name());
  if (store && store->kind != files::Kind::Regular) return true;
  return !store && beside.there(beside.name("-wal"));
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
  for (char c : through_real_folder(file).string()) {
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

std::expected<TakenOver, KeptDamaged> LocalDatabase::take_over_device_rows(const fs::path& damaged,
                                                                           bool leave_as_it_is) {
  TakenOver taken;
  // Every record of the watched folder's files came over (or is known by
  // its hash); otherwise the next pass takes what it finds as added.
  bool intake_whole = true;
  // A file cut short reads up to where it ends only with this: SQLite
  // refuses a file shorter than its header says otherwise. Nothing here
  // writes a schema.
  (void)connection_.exec("PRAGMA writable_schema = ON");
  struct SchemaBack {
    Connection& connection;
    ~SchemaBack() {
      (void)connection.exec("PRAGMA writable_schema = OFF");
      (void)sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
  } back{connection_};
  // The damaged file is read as it was found. Read-only first, its log's
  // index shared with any other reader of it; where the disk has no room
  // for that index, in exclusive locking mode, which keeps it in memory,
  // with nothing folded back into the file when it detaches.
  int failure = 0;
  std::string failed;
  auto attach = [&](std::string_view uri, std::string_view locking) -> bool {
    connection_.forget_failure();
    auto stmt = connection_.prepare("ATTACH ?1 AS damaged");
    bool done = stmt && stmt->bind_text(1, uri) && stmt->run();
    if (done) done = connection_.exec(std::string("PRAGMA damaged.locking_mode = ") + std::string(locking)).has_value();
    if (done) done = connection_.exec("SELECT count(*) FROM damaged.sqlite_master").has_value();
    if (done) return true;
    failure = connection_.last_failure();
    failed = connection_.error_message();
    (void)connection_.exec("DETACH damaged");
    return false;
  };
  // Only the file's own damage lets the set-aside go on with nothing of it:
  // held by another program for a moment (a backup, a shell), or refused
  // for another reason, it is kept in use as it is and the next start tries
  // again, so no device row is dropped for want of a look at it.
  const auto give_up = [&]() -> std::expected<TakenOver, KeptDamaged> {
    if (files_own_damage(failure)) {
      taken.unreadable = std::size(kDeviceTables);
      taken.intake_lost = true;
      if (auto noted = note_intake_records_lost(); !noted) return std::unexpected(noted.error());
      return taken;
    }
    return std::unexpected(kept_of_store(failure, failed, damaged));
  };
  // A store that is not ours to change (where a link led) is read without
  // a log index made beside it, as it stands when it has no log.
  const bool as_it_stands = leave_as_it_is && !exists_no_follow(damaged.string() + "-wal");
  if (!attach(sqlite_uri(damaged, as_it_stands ? "mode=ro&immutable=1" : "mode=ro"), "NORMAL")) {
    if (leave_as_it_is || files_own_damage(failure) || (failure & 0xff) == SQLITE_BUSY ||
        (failure & 0xff) == SQLITE_LOCKED) {
      return give_up();
    }
    (void)sqlite3_db_config(connection_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!attach(sqlite_uri(damaged, "mode=rw"), "EXCLUSIVE")) return give_up();
  }
  struct Detach {
    Connection& connection;
    ~Detach() { (void)connection.exec("DETACH damaged"); }
  } detach{connection_};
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
      if (table == "intake_files") intake_whole = false;
      continue;
    }
    // The rows are found by the table and by each of its indexes: a page
    // that does not read ends a scan, and the rows past it are still
    // listed in an index.
    std::set<std::int64_t> rowids;
    bool table_whole = false;
    const std::string from = "SELECT rowid FROM damaged." + quoted_identifier(table);
    std::optional<KeptDamaged> held;  // another program's lock met while listing
    auto list_by = [&](const std::string& sql) {
      connection_.forget_failure();
      auto list = connection_.prepare(sql);
      auto failed_here = [&] {
        if (const int code = connection_.last_failure() & 0xff; code == SQLITE_BUSY || code == SQLITE_LOCKED) {
          held = KeptDamaged{KeptBecause::InUse, std::string(kStoreInUse)};
        }
        return false;
      };
      if (!list) return failed_here();
      for (;;) {
        auto row = list->step();
        if (!row) return failed_here();
        if (!*row) return true;
        if (auto rowid = list->column_int64(0)) rowids.insert(*rowid);
      }
    };
    table_whole = list_by(from + " NOT INDEXED");
    for (const auto& index : index_names(connection_, "damaged", table)) list_by(from + " INDEXED BY " + quoted_identifier(index));
    if (held) return std::unexpected(*held);
    if (!table_whole) ++taken.unreadable;  // some of the table did not read
    // In runs of rows, each run on its own, and row by row where a run does
    // not read: a row that does not read stays behind alone. A row that
    // finds no room ends it: the damaged file is kept in use rather than
    // replaced by a store that lacks it.
    const std::string name = quoted_identifier(table);
    const std::string copy_sql = "INSERT OR IGNORE INTO main." + name + " (" + columns + ") SELECT " + columns +
                                 " FROM damaged." + name;
    // A run's scan reads the row after its last to end; one row is looked up.
    auto run = connection_.prepare(copy_sql + " WHERE rowid >= ?1 AND rowid <= ?2");
    auto one = connection_.prepare(copy_sql + " WHERE rowid = ?1");
    if (!run || !one) {
      ++taken.unreadable;
      if (table == "intake_files") intake_whole = false;
      continue;
    }
    std::optional<KeptDamaged> no_room;  // or another failure that ends it
    auto copy_range = [&](std::int64_t first, std::int64_t last) -> bool {
      Statement& copy = first == last ? *one : *run;
      copy.reset();
      connection_.forget_failure();
      if (copy.bind_int64(1, first) && (first == last || copy.bind_int64(2, last)) && copy.run()) {
        taken.rows += static_cast<std::uint64_t>(connection_.changes());
        return true;
      }
      // A row that does not read stays behind; no room, or another
      // program's lock, ends the set-aside with the file in use.
      const KeptDamaged why = kept_of_store(connection_.last_failure(), connection_.error_message(), path_);
      if (why.because == KeptBecause::NoRoom || why.because == KeptBecause::InUse) no_room = why;
      return false;
    };
    const std::vector<std::int64_t> listed(rowids.begin(), rowids.end());
    std::vector<std::int64_t> stayed;  // listed, but their rows did not read
    for (std::size_t at = 0; at < listed.size() && !no_room; at += kTakeOverRun) {
      const std::size_t end = std::min(listed.size(), at + kTakeOverRun);
      if (copy_range(listed[at], listed[end - 1])) continue;
      for (std::size_t i = at; i < end && !no_room; ++i) {
        if (!copy_range(listed[i], listed[i])) {
          ++taken.unreadable;
          stayed.push_back(listed[i]);
        }
      }
    }
    if (no_room) return std::unexpected(*no_room);
    if (table == "intake_files") {
      auto kept = keep_records_indexes_hold(table_whole, stayed);
      if (!kept) return std::unexpected(kept.error());
      taken.rows += kept->first;
      if (!kept->second) intake_whole = false;
    }
  }
  if (!intake_whole) {
    taken.intake_lost = true;
    if (auto noted = note_intake_records_lost(); !noted) return std::unexpected(noted.error());
  }
  return taken;
}

std::expected<std::pair<std::uint64_t, bool>, KeptDamaged> LocalDatabase::keep_records_indexes_hold(
    bool table_whole, const std::vector<std::int64_t>& stayed) {
  // Each index of the table holds, beside each row's rowid, its hash (the
  // key) or its name: a scan of it alone reads no page of the table, so a
  // record whose page was lost is still known by them.
  std::map<std::int64_t, std::string> hashes;
  std::map<std::int64_t, std::string> names;
  bool hashes_whole = false;
  for (const auto& index : index_names(connection_, "damaged", "intake_files")) {
    for (const bool hash : {true, false}) {
      connection_.forget_failure();
      auto scan = connection_.prepare(std::string("SELECT rowid, ") + (hash ? "sha256" : "file_name") +
                                      " FROM damaged.intake_files INDEXED BY " + quoted_identifier(index));
      bool whole = false;
      while (scan) {
        auto row = scan->step();
        if (!row) break;
        if (!*row) {
          whole = true;
          break;
        }
        auto rowid = scan->column_int64(0);
        auto value = scan->column_text(1);
        if (rowid && value) (hash ? hashes : names).try_emplace(*rowid, std::move(*value));
      }
      if (const int code = connection_.last_failure() & 0xff; code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        return std::unexpected(KeptDamaged{KeptBecause::InUse, std::string(kStoreInUse)});
      }
      if (hash && whole) hashes_whole = true;
    }
  }
  // Records of the hashes known: as files added before, so the pass never
  // uploads them again. A record there already (its row came over) wins.
  auto put = connection_.prepare(
      "INSERT OR IGNORE INTO main.intake_files (sha256, file_name, route, status, reason, item_id, attempts, "
      "updated_at) VALUES (?1, ?2, 'none', 'saved', NULL, NULL, 0, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
  if (!put) return std::unexpected(kept_of_store(connection_.last_failure(), put.error(), path_));
  std::uint64_t kept = 0;
  for (const auto& [rowid, sha256] : hashes) {
    put->reset();
    const auto name = names.find(rowid);
    connection_.forget_failure();
    if (!put->bind_text(1, sha256) || !put->bind_text(2, name != names.end() ? name->second : std::string()) ||
        !put->run()) {
      const KeptDamaged why = kept_of_store(connection_.last_failure(), connection_.error_message(), path_);
      if (why.because == KeptBecause::NoRoom || why.because == KeptBecause::InUse) return std::unexpected(why);
      continue;
    }
    kept += static_cast<std::uint64_t>(connection_.changes());
  }
  // Whole: every record either came over or is known by its hash.
  bool whole = table_whole || hashes_whole;
  for (const auto rowid : stayed) {
    if (!hashes.contains(rowid)) whole = false;
  }
  return std::pair{kept, whole};
}

std::expected<void, KeptDamaged> LocalDatabase::note_intake_records_lost() {
  connection_.forget_failure();
  if (auto noted = set_setting(kIntakeRecordsLostKey, "true"); !noted) {
    return std::unexpected(kept_of_store(connection_.last_failure(), noted.error(), path_));
  }
  return {};
}

std::optional<std::string> LocalDatabase::damage_in_small_tables(int& failure) {
  for (std::string_view table : kCheckedAtOpen) {
    connection_.forget_failure();
    auto check = connection_.prepare("PRAGMA quick_check(" + quoted_identifier(table) + ")");
    if (!check) {
      failure = connection_.last_failure();
      return check.error();
    }
    auto row = check->step();
    if (!row) {
      failure = connection_.last_failure();
      return row.error();
    }
    if (*row && check->column_text(0).value_or("") != "ok") {
      failure = SQLITE_CORRUPT;
      return std::string(sqlite3_errstr(SQLITE_CORRUPT));
    }
  }
  return std::nullopt;
}

std::string LocalDatabase::connection_name(const fs::path& path, const OpenOptions& options) {
  return options.as_it_stands ? sqlite_uri(path, "immutable=1") : path.string();
}

std::expected<TakenOver, KeptDamaged> LocalDatabase::make_fresh_store(const fs::path& path,
                                                                     const fs::path& fresh_path,
                                                                     const fs::path& source, bool link) {
  // Its log's index is kept in memory: nothing else opens it, and a disk
  // with little room need not give it 32 KiB.
  auto fresh = open_connection(fresh_path.string(), /*log_index_in_memory=*/true);
  if (!fresh) return std::unexpected(kept_of_store(0, fresh.error(), fresh_path));
  fresh->path_ = path;
  auto rows = fresh->take_over_device_rows(source, link);
  if (!rows) {
    // Where a link leads may be no store at all, or one that cannot be
    // read: nothing of it comes over. No room, or another program holding
    // it, still waits for a start that can.
    if (!link || rows.error().because == KeptBecause::NoRoom || rows.error().because == KeptBecause::InUse) {
      return std::unexpected(rows.error());
    }
    if (auto noted = fresh->note_intake_records_lost(); !noted) return std::unexpected(noted.error());
    rows = TakenOver{0, std::size(kDeviceTables), true};
  }
  // Whole in its own file before it takes the store's place: a log of it
  // would stay behind under its old name.
  fresh->connection().forget_failure();
  if (auto folded = fresh->checkpoint(); !folded) {
    return std::unexpected(kept_of_store(fresh->connection().last_failure(), folded.error(), fresh_path));
  }
  return *rows;
}

std::expected<LocalDatabase::SetAside, KeptDamaged> LocalDatabase::move_damaged_aside(const fs::path& path,
                                                                                      files::FileSeam& files,
                                                                                      const std::string& aside,
                                                                                      std::string_view error) {
  const auto opened = Beside::of(files, path);
  if (!opened) return std::unexpected(kept_of(opened.error()));
  const Beside& beside = *opened;
  const std::string& name = beside.name();
  const std::string fresh_name = beside.name(kFreshSuffix);
  // 1. Written down: from here a kill is finished by the next start.
  if (auto written = beside.write_record(aside); !written) {
    beside.forget_record();
    return std::unexpected(kept_of(written.error()));
  }
  auto give_back = [&](KeptDamaged why) -> std::expected<SetAside, KeptDamaged> {
    beside.remove_fresh();
    beside.forget_record();
    return std::unexpected(std::move(why));
  };
  // 2. The fresh store beside the damaged one, with the device's rows. Its
  // log's index is kept in memory: nothing else opens it, and a disk with
  // little room need not give it 32 KiB.
  beside.remove_fresh();
  const auto made = make_fresh_store(path, beside.path(fresh_name), beside.path(name), /*link=*/false);
  if (!made) return give_back(made.error());
  const TakenOver taken = *made;
  for (std::string_view suffix : kLogSuffixes) (void)beside.remove(fresh_name + std::string(suffix));
  // 3. The damaged file aside, its log and the log's index with it: SQLite
  // finds them by the file's name, and a log left behind would be read
  // into the fresh store (or deleted by it).
  if (auto moved = beside.rename(name, aside); !moved) return give_back(kept_of(moved.error()));
  auto put_back = [&](const files::IoError& failure) {
    (void)beside.rename(aside + "-wal", name + "-wal");
    (void)beside.rename(aside, name);
    return give_back(kept_of(failure));
  };
  if (beside.there(name + "-wal")) {
    if (auto moved = beside.rename(name + "-wal", aside + "-wal"); !moved) return put_back(moved.error());
  }
  if (beside.there(name + "-shm") && !beside.rename(name + "-shm", aside + "-shm")) (void)beside.remove(name + "-shm");
  // 4. The fresh store in its place.
  if (auto placed = beside.rename(fresh_name, name); !placed) return put_back(placed.error());
  beside.sync();
  // 5. Done.
  beside.forget_record();
  return SetAside{beside.path(aside), std::string(error), taken, std::nullopt};
}

Result<LocalDatabase> LocalDatabase::open_as_it_can(const fs::path& path, OpenOptions& options, int* failure) {
  auto opened = open_file(path, options, failure);
  if (opened) return opened;
  const std::string error = std::move(opened).error();
  // The log's index beside the store could not be made on a disk with no
  // room for it: it is kept in memory.
  if (!options.log_index_in_memory && error == sqlite3_errstr(SQLITE_IOERR) && disk_has_no_room(path)) {
    OpenOptions in_memory = options;
    in_memory.log_index_in_memory = true;
    if (auto retried = open_file(path, in_memory)) {
      options = in_memory;
      return retried;
    }
  }
  // In a read-only folder SQLite cannot make it either, and reads the file
  // only as it stands; a log left beside it would hold writes it then
  // missed, so only a file without one opens so.
  if (!options.as_it_stands && error == sqlite3_errstr(SQLITE_CANTOPEN) && folder_read_only(path) &&
      !exists_no_follow(path.string() + "-wal")) {
    OpenOptions as_it_stands = options;
    as_it_stands.as_it_stands = true;
    if (auto retried = open_file(path, as_it_stands)) {
      options = as_it_stands;
      return retried;
    }
  }
  return fail(error);
}

namespace {

// Under the store's lock held alone, before the store is opened: what the
// record of a set-aside cut short says is finished, and what is at the
// store's name but is no file, or is a log without its file, goes aside.
SetRight set_right(const Beside& beside, std::string_view stamp,
                   const std::function<std::expected<LocalDatabase::SetAside, KeptDamaged>(const std::string&)>&
                       move_aside,
                   const std::function<std::expected<TakenOver, KeptDamaged>(const fs::path& source, bool link)>&
                       make_fresh) {
  SetRight out;
  const std::string& name = beside.name();
  const std::string fresh = beside.name(kFreshSuffix);
  if (beside.there(name + std::string(kSettingAsideSuffix))) {
    const auto aside = beside.read_record();
    if (!aside || (!beside.there(*aside) && !beside.there(name))) {
      // Not ours, or nothing left to set aside.
      beside.remove_fresh();
      beside.forget_record();
    } else if (!beside.there(*aside)) {
      // Cut short before the damaged file moved: it is set aside again.
      beside.remove_fresh();
      auto moved = move_aside(*aside);
      if (moved) {
        out.set_aside = std::move(*moved);
      } else {
        out.kept = moved.error();
      }
      return out;
    } else {
      // Cut short after the damaged file moved: its log follows, then the
      // fresh store, whole by then (made again from the file set aside when
      // it is gone), takes its place. A step that fails leaves the record
      // and the fresh store for the next start.
      const auto unfinished = [&](std::string_view step, const std::string& why) {
        out.unfinished = "the damaged copy set aside could not be finished (" + std::string(step) + ": " + why + ")";
        return out;
      };
      for (std::string_view suffix : kLogSuffixes) {
        const std::string log = name + std::string(suffix);
        if (!beside.there(log)) continue;
        const std::string log_aside = *aside + std::string(suffix);
        if (beside.there(log_aside)) {
          // Its log went first: what is here now is nobody's, and an index
          // of a log may go.
          if (suffix == "-shm" && beside.remove(log)) continue;
          return unfinished("its log", "another log is in the way");
        }
        if (auto moved = beside.rename(log, log_aside); !moved) {
          if (suffix == "-shm" && beside.remove(log)) continue;
          return unfinished("its log", moved.error().text);
        }
      }
      const auto link = beside.link_target(*aside);
      TakenOver taken;
      if (!beside.there(name)) {
        if (!beside.there(fresh)) {
          auto made = make_fresh(link ? *link : beside.path(*aside), link.has_value());
          if (!made) {
            beside.remove_fresh();
            return unfinished("the new copy", made.error().error);
          }
          taken = *made;
          for (std::string_view suffix : kLogSuffixes) (void)beside.remove(fresh + std::string(suffix));
        }
        if (auto placed = beside.rename(fresh, name); !placed) return unfinished("the new copy", placed.error().text);
      }
      beside.remove_fresh();
      beside.sync();
      beside.forget_record();
      out.set_aside = LocalDatabase::SetAside{beside.path(*aside), sqlite3_errstr(SQLITE_CORRUPT), taken, link};
    }
  }
  // A link at the store's name (a person who moved the big file to another
  // disk): never followed for writing, nor out of the support folder. A
  // fresh store takes its place with the device's rows read from where it
  // leads, and what is there is left as it is.
  if (const auto target = beside.link_target(name)) {
    const auto aside = beside.free_aside_name(stamp, kLinkAsideSuffix);
    if (!aside) {
      out.unfinished = "no free name beside the store";
      return out;
    }
    auto give_back = [&](std::string_view step, const std::string& why) {
      beside.remove_fresh();
      beside.forget_record();
      out.unfinished = "the link at the store's name could not be set aside (" + std::string(step) + ": " + why + ")";
      return out;
    };
    // Written down first, as a damaged file's set-aside is.
    if (auto written = beside.write_record(*aside); !written) return give_back("its record", written.error().text);
    beside.remove_fresh();
    auto made = make_fresh(*target, true);
    if (!made) return give_back("the new copy", made.error().error);
    for (std::string_view suffix : kLogSuffixes) (void)beside.remove(fresh + std::string(suffix));
    if (auto moved = beside.rename(name, *aside); !moved) return give_back("the link", moved.error().text);
    if (auto placed = beside.rename(fresh, name); !placed) {
      // The record names the link's new name: the next start finishes.
      out.unfinished = "the link at the store's name could not be set aside (the new copy: " + placed.error().text + ")";
      return out;
    }
    beside.sync();
    beside.forget_record();
    out.set_aside = LocalDatabase::SetAside{beside.path(*aside), "", *made, *target};
    return out;
  }
  // A folder or a pipe at the store's name: no database, set aside as such.
  if (const auto there = beside.at(name); there && there->kind != files::Kind::Regular) {
    if (const auto aside = beside.free_aside_name(stamp); aside && beside.rename(name, *aside)) {
      beside.sync();
      // Nothing of the device's own rows could be read from it.
      out.set_aside = LocalDatabase::SetAside{beside.path(*aside), sqlite3_errstr(SQLITE_NOTADB),
                                              TakenOver{0, std::size(kDeviceTables), true}, std::nullopt};
    }
  }
  // A log with no file of its own: SQLite would read it into the fresh
  // store made at the name, or delete it. It is kept aside alone.
  if (!beside.there(name)) {
    if (const auto aside = beside.free_aside_name(stamp)) {
      bool moved = false;
      for (std::string_view suffix : kLogSuffixes) {
        const std::string log = name + std::string(suffix);
        if (beside.there(log)) moved = beside.rename(log, *aside + std::string(suffix)).has_value() || moved;
      }
      if (moved) beside.sync();
    }
  }
  return out;
}

}  // namespace

Result<LocalDatabase> LocalDatabase::open_at_start(const fs::path& path, const OpenOptions& options,
                                                   std::string_view stamp) {
  files::FileSeam& files = options.files != nullptr ? *options.files : files::SystemFileSeam::instance();
  const std::string lock_file = path.string() + std::string(kLockSuffix);
  auto move_aside_with = [&](std::string_view error) {
    return [&files, &path, error = std::string(error)](const std::string& aside) {
      return move_damaged_aside(path, files, aside, error);
    };
  };
  SetRight found;
  if (auto beside = Beside::of(files, path); beside && needs_setting_right(*beside)) {
    // Alone: while another instance has the store open, what is there
    // waits for a start without it.
    if (auto lock = StoreLock::open(lock_file); lock && lock->try_alone().value_or(false)) {
      const fs::path fresh_path = beside->path(beside->name(kFreshSuffix));
      found = set_right(*beside, stamp, move_aside_with(sqlite3_errstr(SQLITE_CORRUPT)),
                        [&](const fs::path& source, bool link) {
                          return make_fresh_store(path, fresh_path, source, link);
                        });
    }
  }
  if (found.unfinished) return fail(*found.unfinished);
  OpenOptions used = options;
  int failure = 0;
  auto opened = open_as_it_can(path, used, &failure);
  std::string error;
  if (opened) {
    if (found.set_aside) {
      // Nothing of the watched folder's records came over: its next pass
      // takes what it finds as added.
      if (found.set_aside->taken.intake_lost) (void)opened->note_intake_records_lost();
      opened->set_aside_ = std::move(found.set_aside);
    }
    if (found.kept) {
      opened->damage_kept_ = std::move(found.kept);
      return opened;
    }
    const auto damage = opened->damage_in_small_tables(failure);
    if (!damage) return opened;
    error = *damage;
    // Closed before it moves: SQLite finds the log by the file's name.
    { LocalDatabase closing = std::move(*opened); }
  } else {
    error = std::move(opened).error();
    if (found.kept) return fail(error + "; " + found.kept->error);
  }
  // Judged by the code: every kind of damage SQLite reports, whatever its
  // text (a torn schema page says "malformed database schema (...)").
  if ((failure != 0 ? fault_of_code(failure) : fault_of(error)) != StoreFault::Damaged) return fail(error);
  // Opened whole but damaged: used as it is when it cannot be set aside.
  const bool usable = opened.has_value();
  auto as_it_is = [&](KeptDamaged why) -> Result<LocalDatabase> {
    if (!usable) return fail(error + "; it could not be set aside: " + why.error);
    auto again = open_file(path, used);
    if (again) again->damage_kept_ = std::move(why);
    return again;
  };
  auto lock = StoreLock::open(lock_file);
  if (!lock) return as_it_is({KeptBecause::Other, lock.error()});
  // Alone, or another instance has it open: it stays where it is then.
  if (!lock->try_alone().value_or(false)) return as_it_is({KeptBecause::InUse, std::string(kStoreInUse)});
  const auto beside = Beside::of(files, path);
  if (!beside) return as_it_is(kept_of(beside.error()));
  const auto aside = beside->free_aside_name(stamp);
  if (!aside) return as_it_is({KeptBecause::Other, "no free name beside the store"});
  auto moved = move_damaged_aside(path, files, *aside, error);
  // Two opens in one process exclude each other: the fresh store takes the
  // lock itself.
  lock = StoreLock();
  if (!moved) return as_it_is(moved.error());
  auto fresh = open_as_it_can(path, used, nullptr);
  if (!fresh) return fresh;
  fresh->set_aside_ = std::move(*moved);
  return fresh;
}

std::expected<void, KeptDamaged> LocalDatabase::set_aside_and_start_fresh(std::string_view stamp,
                                                                          std::string_view error) {
  if (file_name_.empty()) return std::unexpected(KeptDamaged{KeptBecause::Other, "a store in memory is never set aside"});
  if (read_only()) return std::unexpected(KeptDamaged{KeptBecause::ReadOnly, sqlite3_errstr(SQLITE_READONLY)});
  const auto alone = lock_.try_alone();
  if (!alone) return std::unexpected(KeptDamaged{KeptBecause::Other, alone.error()});
  if (!*alone) {
    (void)lock_.share(nullptr);
    return std::unexpected(KeptDamaged{KeptBecause::InUse, std::string(kStoreInUse)});
  }
  const fs::path path = path_;
  files::FileSeam* const seam = files_;
  files::FileSeam& files = seam != nullptr ? *seam : files::SystemFileSeam::instance();
  const bool index_in_memory = log_index_in_memory_;
  StoreLock held = std::move(lock_);
  // Every connection to the file closes before it moves: SQLite finds the
  // log by the file's name.
  { LocalDatabase closing = std::move(*this); }
  auto reopen = [&](bool in_memory_index) -> Result<void> {
    (void)held.share(nullptr);
    auto again = open_connection(path.string(), in_memory_index);
    if (!again && !in_memory_index && disk_has_no_room(path)) again = open_connection(path.string(), true);
    if (!again) {
      if (auto memory = open_in_memory()) *this = std::move(*memory);
      return fail(again.error());
    }
    *this = std::move(*again);
    lock_ = std::move(held);
    path_ = path;
    files_ = seam;
    return ok();
  };
  std::expected<SetAside, KeptDamaged> moved = std::unexpected(KeptDamaged{KeptBecause::Other, "no free name beside the store"});
  if (const auto beside = Beside::of(files, path); !beside) {
    moved = std::unexpected(kept_of(beside.error()));
  } else if (const auto aside = beside->free_aside_name(stamp)) {
    moved = move_damaged_aside(path, files, *aside, error);
  }
  if (!moved) {
    (void)reopen(index_in_memory);
    damage_kept_ = moved.error();
    return std::unexpected(moved.error());
  }
  if (auto reopened = reopen(false); !reopened) {
    return std::unexpected(KeptDamaged{KeptBecause::Other, reopened.error()});
  }
  set_aside_ = std::move(*moved);
  return {};
}

Result<std::vector<std::string>> LocalDatabase::set_aside_copies() {
  std::vector<std::string> copies;
  if (path_.empty()) return copies;
  files::FileSeam& files = files_ != nullptr ? *files_ : files::SystemFileSeam::instance();
  const auto beside = Beside::of(files, path_);
  if (!beside) return fail(beside.error().text);
  const auto entries = beside->list();
  if (!entries) return fail(entries.error().text);
  const std::string damaged = beside->name(kDamagedSuffix);
  // A link set aside leads to a copy that is left as it is; the link goes.
  const std::string link = beside->name(kLinkAsideSuffix);
  // Copies of the store a set-aside or a rebuild cut short left hold the
  // Library too; neither can be under way while this store holds its lock.
  std::set<std::string> leftovers;
  for (std::string_view suffix : kBesideSuffixes) {
    leftovers.insert(beside->name(kFreshSuffix) + std::string(suffix));
    leftovers.insert(beside->name(kRebuildSuffix) + std::string(suffix));
  }
  for (const auto& entry : *entries) {
    const bool copy = entry.name.compare(0, damaged.size(), damaged) == 0 || leftovers.contains(entry.name) ||
                      (entry.name.compare(0, link.size(), link) == 0 && entry.status.kind == files::Kind::Link);
    if (copy && entry.status.kind != files::Kind::Folder) copies.push_back(entry.name);
  }
  return copies;
}

Result<void> LocalDatabase::remove_set_aside_copies() {
  const auto copies = CORVENLY_TRY(set_aside_copies());
  if (copies.empty()) return ok();
  files::FileSeam& files = files_ != nullptr ? *files_ : files::SystemFileSeam::instance();
  const auto beside = Beside::of(files, path_);
  if (!beside) return fail(beside.error().text);
  std::optional<std::string> first_failure;
  bool removed = false;
  for (const auto& name : copies) {
    if (auto gone = beside->remove(name); !gone) {
      if (!first_failure) first_failure = name + ": " + gone.error().text;
    } else {
      removed = true;
    }
  }
  if (removed) beside->sync();
  if (first_failure) return fail(*first_failure);
  return ok();
}

}  // namespace corvenly::db
