#pragma once
// The sign-in commands' argument rules: the built-in provider host and
// client id that stand in for missing or legacy values, and the current
// time the start and verify commands hand to the engine. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace corvenly::shell_commands {

// Build settings (cmake/signin.cmake).
inline constexpr std::string_view kBuiltInProviderHost = CORVENLY_AUTH_PROVIDER_HOST;
inline constexpr std::string_view kBuiltInDesktopClientId = CORVENLY_DESKTOP_CLIENT_ID;
// What older pages still send as the client id.
inline constexpr std::string_view kLegacyClientId = "corvenly-desktop";

// A given "auth0Domain" (even a blank one) hides "domain"; a missing or
// blank candidate gives the built-in host; any other is passed untrimmed.
std::string choose_provider_domain(const std::optional<std::string>& auth0_domain,
                                   const std::optional<std::string>& domain);

// "clientId" trimmed; missing, empty or exactly the legacy id gives the
// built-in id.
std::string choose_client_id(const std::optional<std::string>& client_id);

// Milliseconds since the epoch; 0 for a clock before it.
std::int64_t command_now_ms(const Clock& clock);

}  // namespace corvenly::shell_commands
