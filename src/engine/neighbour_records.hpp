#pragma once
// Records of the sign-in and folder modules that the engine holds or reads,
// in the same shape and with the same names as those modules give them.
// Each becomes an alias of its module's type once that module is in the tree
// (auth::PkceAuthAttempt, vault::VaultConfig); code that names them through
// the engine keeps compiling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::engine {

// The sign-in attempt waiting for its callback (held in memory only here).
struct PkceAuthAttempt {
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
  std::string redirect_uri;
  std::string api_origin;
  std::optional<std::string> connection;
  std::int64_t created_at_ms = 0;

  bool operator==(const PkceAuthAttempt&) const = default;
};

// The person's folder choices (setting "vault_config").
struct VaultConfig {
  bool enabled = false;
  std::optional<std::string> vault_root_path;      // as the person chose it
  std::optional<std::string> watched_intake_path;  // as the person chose it

  // {"enabled":…,"vault_root_path":…,"watched_intake_path":…}, absent as null.
  json::OrderedJson to_json() const;
  std::string to_json_text() const;
  // "enabled" required (boolean); the paths missing, null or strings; other
  // keys ignored; errors in the reader's texts for "struct VaultConfig".
  static Result<VaultConfig> from_json(const json::Json& value);
  // Strict parse of the stored text (duplicates and trailing text refused).
  static Result<VaultConfig> parse(std::string_view text);

  bool operator==(const VaultConfig&) const = default;
};

// The user id of a stored "auth_session" text, read with the session
// record's rules ("token" and "user_id" required, the optional fields typed);
// an error text when the session does not read. Pure.
Result<std::string> stored_session_user_id(std::string_view text);

}  // namespace corvenly::engine
