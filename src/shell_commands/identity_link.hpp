#pragma once
// What the shell takes from the build identity. A stand-in over the build
// settings until the identity module is merged; then these forward to
// identity::describe, identity::app_support_dir and identity::URL_SCHEME.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvenly::shell_commands {

inline constexpr std::string_view kUrlScheme = "corvenly";

// The one-line identity report, without a line end.
std::string identity_line();

// HOME (when set and valid UTF-8, else the temporary folder) joined with
// "Library/Application Support" and the bundle identifier. Not created.
std::filesystem::path app_support_dir();

std::string bundle_identifier();

}  // namespace corvenly::shell_commands
