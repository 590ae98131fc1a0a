#pragma once
// LocalLibraryItem: the one shape of a library item on the native side, with
// its lenient JSON reader (object or positional array) and its writer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace corvenly::db {

inline constexpr const char* kLocalUser = "local-user";

// Declaration order is the JSON key order, the array-form position order and
// the column order of an item result row.
struct LocalLibraryItem {
  std::string id;
  std::string user_id = kLocalUser;
  std::string source_type = "article";
  std::string url;
  std::string guid;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> excerpt;
  std::optional<std::string> content;
  std::optional<std::string> summary;
  std::optional<std::string> transcript;
  std::string custody_state = "arrived";
  std::string processing_depth = "annotated";
  std::optional<std::string> space_id;
  std::optional<std::string> notes;
  std::optional<std::string> visual_map;  // JSON text, never parsed
  std::string visual_map_status = "pending";
  std::optional<std::string> marks_json;  // JSON text; input key "marks" too
  std::string marks_status = "pending";
  std::optional<std::string> audio_status;
  std::optional<std::string> audio_path;
  std::optional<std::int64_t> read_progress_pct;
  bool is_read = false;
  bool is_starred = false;
  std::optional<std::string> source_sha256;
  std::string saved_at;
  std::string updated_at;
  std::optional<std::string> fingerprint;

  bool operator==(const LocalLibraryItem&) const = default;
};

inline constexpr std::size_t kLibraryItemFieldCount = 28;

// Reads one record: an object (keys visited in ascending byte order, unknown
// keys skipped, "id" required) or an array (by position, at most 28). Any
// other value fails with invalid type expecting "struct LocalLibraryItem".
// Missing time stamps take `clock`'s current UTC second.
Result<LocalLibraryItem> read_library_item(const json::Json& value,
                                           const Clock& clock = SystemClock::instance());

// The `hydratedItems` list as read: the items in order, and how many
// elements could not be read and were left out.
struct LibraryItemList {
  std::vector<LocalLibraryItem> items;
  std::uint64_t skipped = 0;

  bool operator==(const LibraryItemList&) const = default;
};

// Reads the `hydratedItems` list: must be an array ("expected a sequence").
// Each element is read on its own; one that fails is skipped and counted, so
// one unreadable item never keeps the others out.
Result<LibraryItemList> read_library_items(const json::Json& value,
                                           const Clock& clock = SystemClock::instance());

// What read_library_items reads: each element's 28 keys and "marks".
const json::Shape& library_items_shape();

// The JSON-or-string rule: missing (nullptr) or null give none; a string is
// kept verbatim; any other value becomes its compact sorted-key text. Fails
// only for a value nested deeper than json::kMaxDepth.
Result<std::optional<std::string>> deserialize_json_or_string(const json::Json* value);

// The record's default time stamp: `clock`'s whole UTC seconds as
// iso8601_utc text (1970-01-01T00:00:00Z before the epoch).
std::string default_timestamp(const Clock& clock = SystemClock::instance());
std::string default_pending_status();

// Writing: all 28 keys in declaration order, compact. Never throws; invalid
// UTF-8 is replaced by U+FFFD.
void write_library_item(json::Writer& out, const LocalLibraryItem& item);
std::string write_library_item(const LocalLibraryItem& item);
// "null" for no record.
std::string write_optional_library_item(const std::optional<LocalLibraryItem>& item);
// A compact array; "[]" when empty.
std::string write_library_items(const std::vector<LocalLibraryItem>& items);

}  // namespace corvenly::db
