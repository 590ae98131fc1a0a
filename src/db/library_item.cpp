#include "db/library_item.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <string_view>

namespace corvenly::db {
namespace {

using json::Json;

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
constexpr std::string_view kRecordArrayLength = "struct LocalLibraryItem with 28 elements";

struct KeyEntry {
  std::string_view key;
  std::size_t field;
};

// The accepted keys (the 28 names and "marks") in ascending byte order, which
// is the order in which an object's entries are visited.
const std::vector<KeyEntry>& sorted_keys() {
  static const std::vector<KeyEntry> keys = [] {
    std::vector<KeyEntry> out;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) out.push_back({kFieldNames[i], i});
    out.push_back({"marks", kMarksJson});
    std::sort(out.begin(), out.end(),
              [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
    return out;
  }();
  return keys;
}

// Flags never fail: only a non-zero integer within the signed 64-bit range
// is true.
bool lenient_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return false;
}

Result<void> set_field(LocalLibraryItem& item, std::size_t field, const Json& value) {
  auto text = [&](std::string& out) -> Result<void> {
    out = CORVENLY_TRY(json::read_string(value));
    return ok();
  };
  auto optional_text = [&](std::optional<std::string>& out) -> Result<void> {
    out = CORVENLY_TRY(json::read_optional_string(&value));
    return ok();
  };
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
    default:
      return ok();
  }
}

// Fields left unset take the record's defaults; the struct's initial values
// are those defaults, so only the two time stamps need filling.
void fill_defaults(LocalLibraryItem& item, const std::bitset<kLibraryItemFieldCount>& set,
                   const Clock& clock) {
  if (!set[kSavedAt]) item.saved_at = default_timestamp(clock);
  if (!set[kUpdatedAt]) item.updated_at = default_timestamp(clock);
}

Result<LocalLibraryItem> read_object(const Json& value, const Clock& clock) {
  LocalLibraryItem item;
  std::bitset<kLibraryItemFieldCount> set;
  for (const auto& entry : sorted_keys()) {
    const auto it = value.find(entry.key);
    if (it == value.end()) continue;
    if (set[entry.field]) return fail(json::duplicate_field(kFieldNames[entry.field]));
    CORVENLY_TRY_VOID(set_field(item, entry.field, *it));
    set.set(entry.field);
  }
  if (!set[kId]) return fail(json::missing_field("id"));
  fill_defaults(item, set, clock);
  return item;
}

Result<LocalLibraryItem> read_array(const Json& value, const Clock& clock) {
  if (value.empty()) return fail(json::invalid_length(0, kRecordArrayLength));
  LocalLibraryItem item;
  std::bitset<kLibraryItemFieldCount> set;
  const std::size_t present = std::min(value.size(), kLibraryItemFieldCount);
  for (std::size_t i = 0; i < present; ++i) {
    CORVENLY_TRY_VOID(set_field(item, i, value[i]));
    set.set(i);
  }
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

Result<std::vector<LocalLibraryItem>> read_library_items(const json::Json& value,
                                                         const Clock& clock) {
  if (!value.is_array()) return fail(json::invalid_type(json::describe(value), "a sequence"));
  std::vector<LocalLibraryItem> items;
  items.reserve(value.size());
  for (const auto& element : value)
    items.push_back(CORVENLY_TRY(read_library_item(element, clock)));
  return items;
}

const json::Shape& library_items_shape() {
  static const json::Shape shape = [] {
    std::vector<json::Shape::Field> fields;
    for (const auto name : kFieldNames) fields.push_back({std::string(name)});
    return json::Shape::list(json::Shape::record(std::move(fields), {{"marks"}}));
  }();
  return shape;
}

Result<std::optional<std::string>> deserialize_json_or_string(const json::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  // json keeps object keys sorted, so the dump is the compact sorted-key text.
  return std::optional<std::string>(json::dump(*value));
}

std::string default_timestamp(const Clock& clock) { return clock.now_iso(); }

std::string default_pending_status() { return "pending"; }

json::OrderedJson library_item_to_json(const LocalLibraryItem& item) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = item.id;
  out["user_id"] = item.user_id;
  out["source_type"] = item.source_type;
  out["url"] = item.url;
  out["guid"] = item.guid;
  out["title"] = item.title;
  out["author"] = json::optional_to_json(item.author);
  out["excerpt"] = json::optional_to_json(item.excerpt);
  out["content"] = json::optional_to_json(item.content);
  out["summary"] = json::optional_to_json(item.summary);
  out["transcript"] = json::optional_to_json(item.transcript);
  out["custody_state"] = item.custody_state;
  out["processing_depth"] = item.processing_depth;
  out["space_id"] = json::optional_to_json(item.space_id);
  out["notes"] = json::optional_to_json(item.notes);
  out["visual_map"] = json::optional_to_json(item.visual_map);
  out["visual_map_status"] = item.visual_map_status;
  out["marks_json"] = json::optional_to_json(item.marks_json);
  out["marks_status"] = item.marks_status;
  out["audio_status"] = json::optional_to_json(item.audio_status);
  out["audio_path"] = json::optional_to_json(item.audio_path);
  out["read_progress_pct"] = json::optional_to_json(item.read_progress_pct);
  out["is_read"] = item.is_read;
  out["is_starred"] = item.is_starred;
  out["source_sha256"] = json::optional_to_json(item.source_sha256);
  out["saved_at"] = item.saved_at;
  out["updated_at"] = item.updated_at;
  out["fingerprint"] = json::optional_to_json(item.fingerprint);
  return out;
}

std::string write_library_item(const LocalLibraryItem& item) {
  return json::dump(library_item_to_json(item));
}

std::string write_optional_library_item(const std::optional<LocalLibraryItem>& item) {
  return item ? write_library_item(*item) : std::string("null");
}

std::string write_library_items(const std::vector<LocalLibraryItem>& items) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& item : items) out.push_back(library_item_to_json(item));
  return json::dump(out);
}

}  // namespace corvenly::db
