#pragma once
// Records of the sign-in and folder modules that the engine holds or reads,
// in the same shape and with the same names as those modules give them.
// Each becomes an alias of its module's type once that module is in the tree
// (auth::PkceAuthAttempt; VaultConfig already is); code that names them
// through the engine keeps compiling.
#include "auth/pkce.hpp"
#include "vault/config.hpp"

namespace corvenly::engine {

// The sign-in attempt waiting for its callback.
using PkceAuthAttempt = auth::PkceAuthAttempt;

// The person's folder choices (setting "vault_config").
using VaultConfig = vault::VaultConfig;

}  // namespace corvenly::engine
