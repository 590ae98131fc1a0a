/*
 * Turns response-cache entries and the watched-folder pass's status into JSON text, and reads a
 * status back from such text. The writers build ordered objects and dump them; the reader accepts
 * an object or a positional array and answers none, never a partial status, when the text does not
 * fit.
 */
#include "db/records.hpp"

namespace corvenly::db {

json::OrderedJson api_cache_entry_to_json(const LocalApiCacheEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["cache_key"] = entry.cache_key;
  out["body_json"] = entry.body_json;
  out["updated_at_ms"] = entry.updated_at_ms;
  return out;
}

std::string write_api_cache_entries(const std::vector<LocalApiCacheEntry>& entries) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& entry : entries) out.push_back(api_cache_entry_to_json(entry));
  return json::dump(out);
}

json::OrderedJson intake_status_to_json(const IntakeStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["last_checked_at"] = json::optional_to_json(status.last_checked_at);
  out["saved"] = status.saved;
  out["skipped"] = status.skipped;
  out["failed"] = status.failed;
  out["blocked"] = status.blocked;
  return out;
}

std::string write_intake_status(const IntakeStatus& status) {
  return json::dump(intake_status_to_json(status));
}

std::optional<IntakeStatus> read_intake_status(std::string_view text) {
  // A key it reads given twice makes the value unreadable.
  static const json::Shape shape = json::Shape::record(
      {{"last_checked_at"}, {"saved"}, {"skipped"}, {"failed"}, {"blocked"}});
  auto parsed = json::parse(text, shape);
  if (!parsed) return std::nullopt;
  auto view = json::RecordView<json::Json>::open(*parsed, "struct IntakeStatus");
  if (!view) return std::nullopt;
  // An array may be shorter than five, since the last value is optional, but a sixth element makes
  // it unreadable.
  if (view->is_array() && view->array_size() > 5) return std::nullopt;

  IntakeStatus status;
  auto time = json::read_optional_string(view->get("last_checked_at", 0));
  if (!time) return std::nullopt;
  status.last_checked_at = std::move(*time);

  // The position is the value's index in the array form, so it must follow the order in which the
  // shape lists the keys.
  auto required = [&](std::string_view key, std::size_t position, std::uint64_t& out) {
    const json::Json* value = view->get(key, position);
    if (value == nullptr) return false;
    auto count = json::read_u64(*value);
    if (!count) return false;
    out = *count;
    return true;
  };
  if (!required("saved", 1, status.saved) || !required("skipped", 2, status.skipped) ||
      !required("failed", 3, status.failed)) {
    return std::nullopt;
  }
  // Text without this count still reads and keeps the field's default; a count that is present but
  // no unsigned integer, such as -1, fails the whole read.
  if (const json::Json* blocked = view->get("blocked", 4); blocked != nullptr) {
    auto count = json::read_u64(*blocked);
    if (!count) return std::nullopt;
    status.blocked = *count;
  }
  return status;
}

}  // namespace corvenly::db
