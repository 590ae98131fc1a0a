/*
 * Fetches a record's field by key from an object or by position from an array, so one reader
 * serves both forms. The position must be the key's index in the array form; callers check the
 * array's length themselves before they read.
 */
#pragma once
// Field readers shared by the module's records (object or positional form).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::auth::detail {

using View = json::RecordView<json::Json>;

inline Result<std::string> required_string(const View& view, std::string_view key,
                                           std::size_t position) {
  const auto* value = view.get(key, position);
  // Only absence is reported as missing; a null that is present goes on to read_string.
  if (value == nullptr) return fail(json::missing_field(key));
  return json::read_string(*value);
}

inline Result<std::optional<std::string>> optional_string(const View& view, std::string_view key,
                                                          std::size_t position) {
  return json::read_optional_string(view.get(key, position));
}

// Missing or null give nullopt.
inline Result<std::optional<std::int64_t>> optional_i64(const View& view, std::string_view key,
                                                        std::size_t position) {
  const auto* value = view.get(key, position);
  // The pointer is tested before is_null, as an absent field has no value to ask.
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>{};
  auto number = json::read_i64(*value);
  if (!number) return fail(number.error());
  return std::optional<std::int64_t>(*number);
}

}  // namespace corvenly::auth::detail
