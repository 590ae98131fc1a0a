/*
 * Writes a session as JSON in one fixed form and reads it back from a wider range of forms. Text
 * is parsed against session_shape and then handed to session_from_json_value, which also takes a
 * value parsed elsewhere. The reader accepts the expiry in milliseconds or seconds, but the record
 * holds only milliseconds.
 */
#include "auth/session.hpp"

#include <limits>

#include "auth/record_fields.hpp"

namespace corvenly::auth {
namespace {

// The sign picks the bound on overflow. 9223372036854775 seconds still fit as 9223372036854775000
// ms; one second more gives the 64-bit maximum instead of wrapping into the past.
std::int64_t seconds_to_ms_saturating(std::int64_t seconds) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

json::OrderedJson to_json_value(const DesktopAuthSession& session) {
  json::OrderedJson out = json::OrderedJson::object();
  out["token"] = session.token;
  out["user_id"] = session.user_id;
  out["email"] = json::optional_to_json(session.email);
  out["name"] = json::optional_to_json(session.name);
  out["picture"] = json::optional_to_json(session.picture);
  // Written even when 0, so an unknown expiry reads back as unknown.
  out["expires_at_ms"] = session.expires_at_ms;
  return out;
}

std::string to_json(const DesktopAuthSession& session) {
  return json::dump(to_json_value(session));
}

Result<DesktopAuthSession> session_from_json_value(const json::Json& value) {
  // The two required fields come first in the array form, so a shorter array could not hold both;
  // the later ones may be left off.
  static constexpr std::size_t kMinFields = 2;
  static constexpr std::size_t kMaxFields = 7;
  const auto view = CORVENLY_TRY(detail::View::open(value, "struct DesktopAuthSessionWire"));
  if (view.is_array() && view.array_size() < kMinFields) {
    return fail(json::invalid_length(view.array_size(),
                                     "struct DesktopAuthSessionWire with at least 2 elements"));
  }
  if (view.is_array() && view.array_size() > kMaxFields) {
    return fail(json::invalid_length(view.array_size(),
                                     "struct DesktopAuthSessionWire with at most 7 elements"));
  }
  // Type errors of present fields come first, then the first missing field.
  const auto* token = view.get("token", 0);
  const auto* user_id = view.get("user_id", 1);
  DesktopAuthSession session;
  if (token != nullptr) session.token = CORVENLY_TRY(json::read_string(*token));
  if (user_id != nullptr) session.user_id = CORVENLY_TRY(json::read_string(*user_id));
  session.email = CORVENLY_TRY(detail::optional_string(view, "email", 2));
  session.name = CORVENLY_TRY(detail::optional_string(view, "name", 3));
  session.picture = CORVENLY_TRY(detail::optional_string(view, "picture", 4));
  const auto expires_ms = CORVENLY_TRY(detail::optional_i64(view, "expires_at_ms", 5));
  // Read even when the milliseconds are present, so a wrong type here fails the whole session.
  const auto expires_s = CORVENLY_TRY(detail::optional_i64(view, "expires_at", 6));
  if (token == nullptr) return fail(json::missing_field("token"));
  if (user_id == nullptr) return fail(json::missing_field("user_id"));
  // Tests presence, not value: an explicit 0 in "expires_at_ms" wins over "expires_at".
  if (expires_ms) {
    session.expires_at_ms = *expires_ms;
  } else if (expires_s) {
    session.expires_at_ms = seconds_to_ms_saturating(*expires_s);
  }
  return session;
}

const json::Shape& session_shape() {
  static const json::Shape shape = json::Shape::record(
      {{"token"}, {"user_id"}, {"email"}, {"name"}, {"picture"}, {"expires_at_ms"}, {"expires_at"}});
  return shape;
}

Result<DesktopAuthSession> session_from_json(std::string_view text) {
  const auto parsed = CORVENLY_TRY(json::parse(text, session_shape()));
  return session_from_json_value(parsed);
}

}  // namespace corvenly::auth
