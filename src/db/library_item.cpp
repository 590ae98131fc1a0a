/*
 * Converts library items between parsed JSON and LocalLibraryItem. Reading picks the object or
 * array form, and both send each value through set_field by field index while a bitset records
 * which fields were present; the time stamps that were not present are then filled from the clock.
 * The field names, the index enum and the struct must keep one order, because an array position is
 * used directly as a field index. List reading drops and counts unreadable elements, whereas
 * reading a single item returns the error. Writing goes through one function that appends to a
 * json::Writer, and the string-returning forms reserve space before calling it.
 */
#include "db/library_item.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <string_view>

namespace corvenly::db {
namespace {

using json::Json;

// Entry i must name the field that FieldIndex value i stands for. The size is fixed, so one name
// too many fails to compile, but one too few compiles and leaves an empty last name.
constexpr std::array<std::string_view, kLibraryItemFieldCount> kFieldNames = {
    "id",
    "user_id",
    "source_type",
    "url",
    "guid",
    "title",
    "author",
    "excerpt",
    "content",
    "summary",
    "transcript",
    "custody_state",
    "processing_depth",
    "space_id",
    "notes",
    "visual_map",
    "visual_map_status",
    "marks_json",
    "marks_status",
    "audio_status",
    "audio_path",
    "read_progress_pct",
    "is_read",
    "is_starred",
    "source_sha256",
    "saved_at",
    "updated_at",
    "fingerprint",
};

// Unscoped so that the values index the bitset and the name table without casts. They run from 0
// for kId to 27 for kFingerprint, one less than kLibraryItemFieldCount.
enum FieldIndex : std::size_t {
  kId,
  kUserId,
  kSourceType,
  kUrl,
  kGuid,
  kTitle,
  kAuthor,
  kExcerpt,
  kContent,
  kSummary,
  kTranscript,
  kCustodyState,
  kProcessingDepth,
  kSpaceId,
  kNotes,
  kVisualMap,
  kVisualMapStatus,
  kMarksJson,
  kMarksStatus,
  kAudioStatus,
  kAudioPath,
  kReadProgressPct,
  kIsRead,
  kIsStarred,
  kSourceSha256,
  kSavedAt,
  kUpdatedAt,
  kFingerprint,
};

constexpr std::string_view kRecordName = "struct LocalLibraryItem";
// The 28 is written out by hand and has to follow kLibraryItemFieldCount when a field is added.
constexpr std::string_view kRecordArrayLength = "struct LocalLibraryItem with 28 elements";

// Two keys may carry the same field index; that is how an alias is expressed.
struct KeyEntry {
  std::string_view key;
  std::size_t field;
};

// The accepted keys (the 28 names and "marks") in ascending byte order, which
// is the order in which an object's entries are visited.
const std::vector<KeyEntry>& sorted_keys() {
  // Built at the first call and shared afterwards; the initialization of a local static is
  // thread-safe.
  static const std::vector<KeyEntry> keys = [] {
    std::vector<KeyEntry> out;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) out.push_back({kFieldNames[i], i});
    // The alias makes 29 entries for 28 fields. It sorts just ahead of "marks_json" and sets the
    // same bit.
    out.push_back({"marks", kMarksJson});
    // The order decides which error is reported when several fields are bad, since read_object
    // stops at the first: a bad "author" is named before a bad "url".
    std::sort(out.begin(), out.end(),
              [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
    return out;
  }();
  return keys;
}

// Flags never fail: only a non-zero integer within the signed 64-bit range
// is true.
bool lenient_bool(const Json& value) {
  // For example 1, -1 and true give true, while 0, null, 1.0 and the string "true" give false.
  if (value.is_boolean()) return value.get<bool>();
  // Tested before the general integer case, which also accepts unsigned values. The upper bound
  // makes 9223372036854775807 true and 9223372036854775808 false.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return false;
}

// Stores one value in the field with the given index. Errors go back to the reader, which then
// abandons the whole item, so a partly filled one is never returned.
Result<void> set_field(LocalLibraryItem& item, std::size_t field, const Json& value) {
  auto text = [&](std::string& out) -> Result<void> {
    out = CORVENLY_TRY(json::read_string(value));
    return ok();
  };
  auto optional_text = [&](std::optional<std::string>& out) -> Result<void> {
    out = CORVENLY_TRY(json::read_optional_string(&value));
    return ok();
  };
  // For fields that hold JSON as text: a string is kept as it is and an object is serialized, so
  // {"b":1,"a":2} is stored as {"a":2,"b":1}.
  auto json_text = [&](std::optional<std::string>& out) -> Result<void> {
    out = CORVENLY_TRY(deserialize_json_or_string(&value));
    return ok();
  };
  switch (field) {
    case kId:
      return text(item.id);
    case kUserId:
      return text(item.user_id);
    case kSourceType:
      return text(item.source_type);
    case kUrl:
      return text(item.url);
    case kGuid:
      return text(item.guid);
    case kTitle:
      return text(item.title);
    case kAuthor:
      return optional_text(item.author);
    case kExcerpt:
      return optional_text(item.excerpt);
    case kContent:
      return optional_text(item.content);
    case kSummary:
      return optional_text(item.summary);
    case kTranscript:
      return optional_text(item.transcript);
    case kCustodyState:
      return text(item.custody_state);
    case kProcessingDepth:
      return text(item.processing_depth);
    case kSpaceId:
      return optional_text(item.space_id);
    case kNotes:
      return optional_text(item.notes);
    case kVisualMap:
      return json_text(item.visual_map);
    case kVisualMapStatus:
      return text(item.visual_map_status);
    case kMarksJson:
      return json_text(item.marks_json);
    case kMarksStatus:
      return text(item.marks_status);
    case kAudioStatus:
      return optional_text(item.audio_status);
    case kAudioPath:
      return optional_text(item.audio_path);
    case kReadProgressPct:
      // Null is an accepted value here and means no progress, which is not the same as 0.
      if (value.is_null()) {
        item.read_progress_pct.reset();
      } else {
        item.read_progress_pct = CORVENLY_TRY(json::read_i64(value));
      }
      return ok();
    case kIsRead:
      item.is_read = lenient_bool(value);
      return ok();
    case kIsStarred:
      item.is_starred = lenient_bool(value);
      return ok();
    case kSourceSha256:
      return optional_text(item.source_sha256);
    case kSavedAt:
      return text(item.saved_at);
    case kUpdatedAt:
      return text(item.updated_at);
    case kFingerprint:
      return optional_text(item.fingerprint);
    // Not reached from the two readers, whose indexes stay below 28.
    default:
      return ok();
  }
}

// Fields left unset take the record's defaults; the struct's initial values
// are those defaults, so only the two time stamps need filling.
void fill_defaults(LocalLibraryItem& item, const std::bitset<kLibraryItemFieldCount>& set,
                   const Clock& clock) {
  // The test is presence, not content: a time stamp given as an empty string stays empty.
  if (!set[kSavedAt]) item.saved_at = default_timestamp(clock);
  if (!set[kUpdatedAt]) item.updated_at = default_timestamp(clock);
}

Result<LocalLibraryItem> read_object(const Json& value, const Clock& clock) {
  LocalLibraryItem item;
  std::bitset<kLibraryItemFieldCount> set;
  // Walks the known keys and looks each one up, so unknown keys are never visited and cost nothing
  // but the space they take.
  for (const auto& entry : sorted_keys()) {
    const auto it = value.find(entry.key);
    if (it == value.end()) continue;
    // Only the alias can cause this: with both "marks" and "marks_json" present, the second finds
    // the bit set. The error names "marks_json".
    if (set[entry.field]) return fail(json::duplicate_field(kFieldNames[entry.field]));
    CORVENLY_TRY_VOID(set_field(item, entry.field, *it));
    set.set(entry.field);
  }
  // Checked after the loop, so an unreadable field is reported ahead of a missing id.
  if (!set[kId]) return fail(json::missing_field("id"));
  fill_defaults(item, set, clock);
  return item;
}

Result<LocalLibraryItem> read_array(const Json& value, const Clock& clock) {
  // Position 0 is the id, so this is the only array that can lack one; ["x"] is enough for an item
  // with id "x" and defaults elsewhere.
  if (value.empty()) return fail(json::invalid_length(0, kRecordArrayLength));
  LocalLibraryItem item;
  std::bitset<kLibraryItemFieldCount> set;
  const std::size_t present = std::min(value.size(), kLibraryItemFieldCount);
  for (std::size_t i = 0; i < present; ++i) {
    CORVENLY_TRY_VOID(set_field(item, i, value[i]));
    set.set(i);
  }
  // The surplus is rejected only after the first 28 values were read, so a bad value among them is
  // reported first. With 30 elements and 28 good values, the error carries the length 30.
  if (value.size() > kLibraryItemFieldCount) {
    return fail(json::invalid_length(value.size(), "fewer elements in array"));
  }
  fill_defaults(item, set, clock);
  return item;
}

}  // namespace

Result<LocalLibraryItem> read_library_item(const json::Json& value, const Clock& clock) {
  if (value.is_object()) return read_object(value, clock);
  if (value.is_array()) return read_array(value, clock);
  return fail(json::invalid_type(json::describe(value), kRecordName));
}

Result<LibraryItemList> read_library_items(const json::Json& value, const Clock& clock) {
  if (!value.is_array()) return fail(json::invalid_type(json::describe(value), "a sequence"));
  LibraryItemList list;
  list.items.reserve(value.size());
  for (const auto& element : value) {
    // The element's error text is dropped; only the count survives. Of three elements whose second
    // has no id, two are returned in order and `skipped` is 1.
    auto item = read_library_item(element, clock);
    if (item) {
      list.items.push_back(std::move(*item));
    } else {
      ++list.skipped;
    }
  }
  return list;
}

const json::Shape& library_items_shape() {
  static const json::Shape shape = [] {
    std::vector<json::Shape::Field> fields;
    // Taken from the reader's own name table, so a new field appears in the shape without a change
    // here.
    for (const auto name : kFieldNames) fields.push_back({std::string(name)});
    return json::Shape::list(json::Shape::record(std::move(fields), {{"marks"}}));
  }();
  return shape;
}

Result<std::optional<std::string>> deserialize_json_or_string(const json::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  // Comes before the dump so that a value nested too deeply ends in an error and is not
  // serialized.
  CORVENLY_TRY_VOID(json::check_depth(*value));
  // json keeps object keys sorted, so the dump is the compact sorted-key text.
  return std::optional<std::string>(json::dump(*value));
}

std::string default_timestamp(const Clock& clock) { return clock.now_iso(); }

std::string default_pending_status() { return "pending"; }

// The keys are spelled out here, apart from kFieldNames, so a new field must be added in both
// places. visual_map and marks_json go out as JSON strings holding JSON text, not as nested
// values; set_field keeps strings verbatim, so reading them back does not wrap them again.
void write_library_item(json::Writer& out, const LocalLibraryItem& item) {
  out.begin_object();
  out.key("id");
  out.string(item.id);
  out.key("user_id");
  out.string(item.user_id);
  out.key("source_type");
  out.string(item.source_type);
  out.key("url");
  out.string(item.url);
  out.key("guid");
  out.string(item.guid);
  out.key("title");
  out.string(item.title);
  out.key("author");
  out.optional_string(item.author);
  out.key("excerpt");
  out.optional_string(item.excerpt);
  out.key("content");
  out.optional_string(item.content);
  out.key("summary");
  out.optional_string(item.summary);
  out.key("transcript");
  out.optional_string(item.transcript);
  out.key("custody_state");
  out.string(item.custody_state);
  out.key("processing_depth");
  out.string(item.processing_depth);
  out.key("space_id");
  out.optional_string(item.space_id);
  out.key("notes");
  out.optional_string(item.notes);
  out.key("visual_map");
  out.optional_string(item.visual_map);
  out.key("visual_map_status");
  out.string(item.visual_map_status);
  out.key("marks_json");
  out.optional_string(item.marks_json);
  out.key("marks_status");
  out.string(item.marks_status);
  out.key("audio_status");
  out.optional_string(item.audio_status);
  out.key("audio_path");
  out.optional_string(item.audio_path);
  out.key("read_progress_pct");
  if (item.read_progress_pct) {
    out.integer(*item.read_progress_pct);
  } else {
    out.null();
  }
  out.key("is_read");
  out.boolean(item.is_read);
  out.key("is_starred");
  out.boolean(item.is_starred);
  out.key("source_sha256");
  out.optional_string(item.source_sha256);
  out.key("saved_at");
  out.string(item.saved_at);
  out.key("updated_at");
  out.string(item.updated_at);
  out.key("fingerprint");
  out.optional_string(item.fingerprint);
  out.end_object();
}

namespace {

// Room for the texts and about 420 bytes of keys and punctuation, so a
// reply grows once or not at all.
std::size_t size_hint(const LocalLibraryItem& item) {
  // The 512 covers the keys plus the short fields not added up below, such as the statuses. It is
  // an estimate, not a limit: escaping can lengthen a text, and the string then grows as usual.
  std::size_t n = 512 + item.id.size() + item.user_id.size() + item.url.size() + item.guid.size() +
                  item.title.size() + item.saved_at.size() + item.updated_at.size();
  for (const auto* text : {&item.author, &item.excerpt, &item.content, &item.summary, &item.transcript,
                           &item.notes, &item.visual_map, &item.marks_json, &item.fingerprint}) {
    if (*text) n += (*text)->size();
  }
  return n;
}

}  // namespace

std::string write_library_item(const LocalLibraryItem& item) {
  std::string text;
  // Reserved before the writer starts appending to `text`.
  text.reserve(size_hint(item));
  json::Writer out(text);
  write_library_item(out, item);
  return text;
}

std::string write_optional_library_item(const std::optional<LocalLibraryItem>& item) {
  return item ? write_library_item(*item) : std::string("null");
}

std::string write_library_items(const std::vector<LocalLibraryItem>& items) {
  // Two bytes for the brackets and one per item for a comma: items with hints of 600 and 700
  // reserve 2 + 601 + 701 = 1304.
  std::size_t hint = 2;
  for (const auto& item : items) hint += size_hint(item) + 1;
  std::string text;
  text.reserve(hint);
  json::Writer out(text);
  out.begin_array();
  for (const auto& item : items) write_library_item(out, item);
  out.end_array();
  return text;
}

}  // namespace corvenly::db
