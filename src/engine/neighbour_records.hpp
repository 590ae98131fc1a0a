#pragma once
// Records of the sign-in and folder modules that the engine holds or reads,
// in the same shape and with the same names as those modules give them.
// Each becomes an alias of its module's type once that module is in the tree
// (auth::PkceAuthAttempt; VaultConfig already is); code that names them
// through the engine keeps compiling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pkce.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "vault/config.hpp"

namespace corvenly::engine {

// The sign-in attempt waiting for its callback.
using PkceAuthAttempt = auth::PkceAuthAttempt;

// The person's folder choices (setting "vault_config").
using VaultConfig = vault::VaultConfig;

// The user id of a stored "auth_session" text, read with the session
// record's rules ("token" and "user_id" required, the optional fields typed);
// an error text when the session does not read. Pure.
Result<std::string> stored_session_user_id(std::string_view text);

}  // namespace corvenly::engine
