#pragma once
// Absolute paths of the outside tools the release program runs. Tests pass
// other paths through constructors; nothing here reads the environment.
#include <string_view>

namespace corvenly::tools {

inline constexpr std::string_view kCurl = "/usr/bin/curl";
inline constexpr std::string_view kSecretTool = "/usr/bin/secret-tool";
inline constexpr std::string_view kXdgOpen = "/usr/bin/xdg-open";
inline constexpr std::string_view kTar = "/usr/bin/tar";
inline constexpr std::string_view kCp = "/bin/cp";
inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kKill = "/bin/kill";

}  // namespace corvenly::tools
