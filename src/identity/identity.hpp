#pragma once
// What makes one build of the desktop application what it is: constants fixed
// by the build settings (cmake/identity.cmake) and small functions over them.
// Nothing here reads a configuration file; only the support-folder functions
// without arguments read the environment (HOME, the temporary folder).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::identity {

// The service a program talks to and the identifier it runs under (support
// folder, keyring service) are fixed when the program is linked: the
// release program links service_release.cpp, the test programs against the
// fake service link service_fake.cpp. Nothing at run time can change them.
extern const std::string_view BUNDLE_IDENTIFIER;
extern const std::string_view API_ORIGIN;
extern const std::string_view SIGNED_IN_URL;  // API_ORIGIN + "/desktop/signed-in"

inline constexpr std::string_view TEAM_IDENTIFIER = CORVENLY_TEAM_IDENTIFIER;
inline constexpr std::string_view URL_SCHEME = "corvenly";
inline constexpr std::string_view RELEASE_CHANNEL = CORVENLY_RELEASE_CHANNEL;
inline constexpr std::string_view APP_VERSION = CORVENLY_APP_VERSION;
inline constexpr std::string_view BUILD = CORVENLY_BUILD_NUMBER;

// The build-number rule: Unicode white space trimmed, then one optional "+"
// and ASCII digits only. Anything else, or a value above 2^64 - 1, gives 0.
std::uint64_t parse_build_number(std::string_view text);

// parse_build_number(BUILD). Never fails.
std::uint64_t build_number();

// The origin for a sign-in attempt: the requested text trimmed, exactly as
// given otherwise (a path or trailing "/" stays); API_ORIGIN when nothing
// but white space is given. Never fails.
std::string resolve_api_origin(std::optional<std::string_view> requested);

// The six fields of the identity line.
struct IdentityFields {
  std::string_view bundle_identifier = BUNDLE_IDENTIFIER;
  std::string_view url_scheme = URL_SCHEME;
  std::string_view api_origin = API_ORIGIN;
  std::string_view signed_in_url = SIGNED_IN_URL;
  std::string_view release_channel = RELEASE_CHANNEL;
  std::string_view build = BUILD;
};

// "<bundle id> <scheme> <origin> <redirect> <channel> <build>", one space
// between fields, no line end. A blank redirect gives "<scheme>://auth-callback";
// a build that does not parse gives 0. Never fails.
std::string describe(const IdentityFields& fields);
std::string describe();

// Where the support folder lies, and what must hold before it is made.
struct SupportDirLocation {
  std::filesystem::path dir;
  // Set when HOME could not be used: the per-user folder inside the shared
  // temporary folder under which `dir` lies. It must be a real folder (not a
  // link) owned by this user with no access for others.
  std::optional<std::filesystem::path> private_root;
};

// Pure. HOME set and valid UTF-8: HOME joined with "Library/Application
// Support" and the bundle identifier (empty HOME: a relative path). Otherwise
// the same below `temp_dir`/"corvenly-<uid>", the private root.
SupportDirLocation locate_support_dir(const std::optional<std::string>& home,
                                      const std::filesystem::path& temp_dir, uid_t uid);

// The location for this process: the real HOME, the system temporary folder
// (TMPDIR, else /tmp) and the effective user id.
SupportDirLocation support_dir_location();

// support_dir_location().dir. Does not create the folder; never fails.
std::filesystem::path app_support_dir();

// Creates the folder and any missing parents with mode 0700 (an existing
// folder is kept as it is). Below a private root nothing is created unless
// that root is a folder owned by the effective user with no group or other
// access, and no link is followed inside it; otherwise an error text and
// nothing is created. Callers must not use the folder when this fails.
Result<void> ensure_support_dir(const SupportDirLocation& location);

// ensure_support_dir(support_dir_location()), answering the folder.
Result<std::filesystem::path> ensure_support_dir();

}  // namespace corvenly::identity
