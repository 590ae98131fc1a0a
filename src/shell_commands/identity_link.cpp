/*
 * Builds the identity report and the support folder path from values fixed at build time; HOME is
 * read anew on each call.
 */
#include "shell_commands/identity_link.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace corvenly::shell_commands {

std::string identity_line() {
  std::string signed_in(text::trim(CORVENLY_SIGNED_IN_URL));
  if (signed_in.empty()) signed_in = std::string(kUrlScheme) + "://auth-callback";
  return std::string(CORVENLY_BUNDLE_IDENTIFIER) + " " + std::string(kUrlScheme) + " " + CORVENLY_API_ORIGIN +
         " " + signed_in + " " + CORVENLY_RELEASE_CHANNEL + " " + std::string(text::trim(CORVENLY_BUILD_NUMBER));
}

std::filesystem::path app_support_dir() {
  std::filesystem::path base;
  const char* home = std::getenv("HOME");
  if (home != nullptr && text::is_valid_utf8(home)) {
    base = home;
  } else {
    // The error_code overload reports failure without throwing, which lets the lookup fall back to
    // "/tmp".
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "Library/Application Support" / CORVENLY_BUNDLE_IDENTIFIER;
}

std::string bundle_identifier() { return CORVENLY_BUNDLE_IDENTIFIER; }

}  // namespace corvenly::shell_commands
