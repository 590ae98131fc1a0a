#pragma once
// The signed-in session record, its one written form and its lenient
// reader. Pure. The token is a secret: never log a session or its JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::auth {

struct DesktopAuthSession {
  std::string token;
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::int64_t expires_at_ms = 0;  // 0 when unknown

  bool operator==(const DesktopAuthSession&) const = default;
};

// Compact object: "token", "user_id", "email", "name", "picture",
// "expires_at_ms" in that order, absent fields as null; never "expires_at".
json::OrderedJson to_json_value(const DesktopAuthSession& session);
std::string to_json(const DesktopAuthSession& session);

// The lenient reader (object, or an array of 2 to 7 values in the order
// token, user_id, email, name, picture, expires_at_ms, expires_at).
// "token" and "user_id" are required (token checked first), unknown keys
// are ignored; expires_at_ms comes from "expires_at_ms", else "expires_at"
// x 1000 held at the 64-bit bounds, else 0. Errors are the JSON reader's.
Result<DesktopAuthSession> session_from_json_value(const json::Json& value);
// What session_from_json_value reads: its seven keys.
const json::Shape& session_shape();
// Parses (refusing its keys given twice) and reads.
Result<DesktopAuthSession> session_from_json(std::string_view text);

}  // namespace corvenly::auth
