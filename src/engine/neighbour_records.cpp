/*
 * Reads the user id out of a stored session's JSON, but only from a record that is sound as a
 * whole: each known field is type-checked, used or not, and the first error found is the result.
 */
#include "engine/neighbour_records.hpp"

namespace corvenly::engine {
namespace {

using View = json::RecordView<json::Json>;

Result<void> check_optional_string(const View& view, std::string_view key, std::size_t position) {
  CORVENLY_TRY(json::read_optional_string(view.get(key, position)));
  return ok();
}

Result<void> check_optional_i64(const View& view, std::string_view key, std::size_t position) {
  const json::Json* value = view.get(key, position);
  // Absent and null both pass; anything else has to read as an integer.
  if (value == nullptr || value->is_null()) return ok();
  CORVENLY_TRY(json::read_i64(*value));
  return ok();
}

}  // namespace

Result<std::string> stored_session_user_id(std::string_view text) {
  const json::Json value = CORVENLY_TRY(json::parse(text));
  const auto view = CORVENLY_TRY(View::open(value, "struct DesktopAuthSessionWire"));
  // As an array the fields go by position, 0 to 6: two elements hold the required token and user
  // id, seven hold the lot, and an eighth is refused.
  if (view.is_array() && view.array_size() < 2) {
    return fail(json::invalid_length(view.array_size(),
                                     "struct DesktopAuthSessionWire with at least 2 elements"));
  }
  if (view.is_array() && view.array_size() > 7) {
    return fail(json::invalid_length(view.array_size(),
                                     "struct DesktopAuthSessionWire with at most 7 elements"));
  }
  const json::Json* token = view.get("token", 0);
  const json::Json* user_id = view.get("user_id", 1);
  if (token != nullptr) CORVENLY_TRY(json::read_string(*token));
  std::string id;
  if (user_id != nullptr) id = CORVENLY_TRY(json::read_string(*user_id));
  CORVENLY_TRY_VOID(check_optional_string(view, "email", 2));
  CORVENLY_TRY_VOID(check_optional_string(view, "name", 3));
  CORVENLY_TRY_VOID(check_optional_string(view, "picture", 4));
  CORVENLY_TRY_VOID(check_optional_i64(view, "expires_at_ms", 5));
  CORVENLY_TRY_VOID(check_optional_i64(view, "expires_at", 6));
  // Missing fields are reported last: an object with no token and a text expires_at fails on
  // expires_at first.
  if (token == nullptr) return fail(json::missing_field("token"));
  if (user_id == nullptr) return fail(json::missing_field("user_id"));
  return id;
}

}  // namespace corvenly::engine
