#pragma once
// A store file that is not whole: what SQLite's errors say of it, and the
// names beside the store of a damaged one set aside. The set-aside itself
// (the fresh store made, the device's rows taken over, then the files moved,
// all written down first) is LocalDatabase::open_at_start and
// set_aside_and_start_fresh; a sign-out removes the copies
// (LocalDatabase::remove_set_aside_copies).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::db {

enum class StoreFault {
  None,
  Full,      // "database or disk is full", or a disk too full to open the log
  ReadOnly,  // the file cannot be written
  Damaged,   // "database disk image is malformed", "file is not a database"
};

// What a store error's text says of the file; None for every other text.
StoreFault fault_of(std::string_view error);
// The same from the extended result code of a failure (Connection::
// last_failure), which also covers SQLite's texts of its own ("vtable
// constructor failed: ..." of a damaged full-text table).
StoreFault fault_of_code(int code);

// The file as an SQLite URI with `query` ("mode=ro"), its folders resolved
// (through_real_folder): "%", "?" and "#" of its name escaped.
std::string sqlite_uri(const std::filesystem::path& file, std::string_view query);

// Beside the store: "<store>.damaged-<stamp>", and "-2", "-3"... after it
// while that name (or its log's) is taken.
inline constexpr std::string_view kDamagedSuffix = ".damaged-";
// The same for a link found at the store's name: "<store>.link-<stamp>".
inline constexpr std::string_view kLinkAsideSuffix = ".link-";
// Beside the store while a set-aside is under way: the record naming the
// damaged file's new name (a start that finds it finishes the set-aside),
// and the fresh store being made.
inline constexpr std::string_view kSettingAsideSuffix = ".setting-aside";
inline constexpr std::string_view kFreshSuffix = ".fresh";

// Why a damaged store is still in use as it is, not set aside.
enum class KeptBecause {
  NoRoom,    // the disk has no room for the fresh store and the rows it takes over
  ReadOnly,  // the file or its folder cannot be written
  InUse,     // another instance has the store open (kStoreInUse)
  Other,     // another failure, in `error`
};
struct KeptDamaged {
  KeptBecause because = KeptBecause::Other;
  std::string error;  // what the system or SQLite said

  bool operator==(const KeptDamaged&) const = default;
};

// What a fresh store took over from the damaged one.
struct TakenOver {
  std::uint64_t rows = 0;
  // Rows (or whole tables) that did not read and stayed behind.
  std::uint64_t unreadable = 0;
  // Some records of the watched folder's files are lost, not even their
  // hashes known (kIntakeRecordsLostKey is set in the fresh store).
  bool intake_lost = false;

  bool operator==(const TakenOver&) const = default;
};

// The device's own tables a fresh store takes over from a damaged one: the
// settings (folder choices among them) and the records of the Markdown folder
// and the watched folder (without them every watched file would be uploaded
// again). The Library, its search index, the feed cursor and cached answers
// are the service's, and the sync fills them again.
inline constexpr std::string_view kDeviceTables[] = {"desktop_settings", "vault_files", "vault_files_left_behind",
                                                     "intake_files"};

// The tables a start checks (SQLite's quick check, with their indexes):
// those whose rows are small, which a check of a large Library's
// takes a tenth of a second for (the item texts, their search index and the
// cached answers are checked by the reads that meet them).
inline constexpr std::string_view kCheckedAtOpen[] = {
    "saved_items_core", "saved_items_audio", "saved_items_reading_progress", "desktop_settings",
    "change_cursor_state", "vault_files", "vault_files_left_behind", "intake_files", "spaces",
    "offline_mutation_outbox"};

}  // namespace corvenly::db
