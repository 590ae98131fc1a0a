#pragma once
// A store file that is not whole: what SQLite's errors say of it, and a
// damaged one set aside beside the store (never deleted) under a name that
// says so. The fresh store that takes its place and what it takes over are
// LocalDatabase::open_at_start and set_aside_and_start_fresh.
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

// The file as an SQLite URI with `query` ("mode=ro"): "%", "?" and "#" of
// its name escaped.
std::string sqlite_uri(const std::filesystem::path& file, std::string_view query);

// Beside the store: "<store>.damaged-<stamp>", and "-2", "-3"... after it
// while that name is taken.
inline constexpr std::string_view kDamagedSuffix = ".damaged-";

// Renames the store file to the first free damaged name and its log and the
// log's index with it ("<name>-wal", "<name>-shm"), so SQLite still reads
// them together; returns the new name. Nothing is deleted. The caller holds
// the store's lock alone with no connection open on the file. A failed
// rename of the file is the error, and nothing moved.
Result<std::filesystem::path> set_aside_damaged_store(const std::filesystem::path& store,
                                                      std::string_view stamp);

// What a fresh store took over from the damaged one.
struct TakenOver {
  std::uint64_t rows = 0;
  // Rows (or whole tables) that did not read and stayed behind.
  std::uint64_t unreadable = 0;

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
