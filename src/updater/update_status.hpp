#pragma once
// The update status the page shows and the person's update choices: plain
// values, copied whole wherever they travel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvenly::updater {

namespace state {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kError = "error";
}  // namespace state

struct DesktopUpdatePreferences {
  bool auto_download = true;
  std::string channel = "stable";
  bool operator==(const DesktopUpdatePreferences&) const = default;
};

// Fields in declaration order, which is also the order of the JSON keys.
struct DesktopUpdateStatus {
  std::string state;
  std::string current_version;
  std::uint64_t current_build = 0;
  std::optional<std::string> available_version;
  std::optional<std::uint64_t> available_build;
  std::optional<std::string> release_notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> download_url;
  std::optional<std::string> signature;
  bool signature_verified = false;
  bool mandatory_upgrade = false;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> error_message;
  bool auto_download = true;
  DesktopUpdatePreferences preferences;

  // State "idle", the given version and build, preferences {flag, "stable"},
  // every optional field absent and both other flags false.
  static DesktopUpdateStatus idle(std::string version, std::uint64_t build, bool auto_download);

  bool operator==(const DesktopUpdateStatus&) const = default;
};

}  // namespace corvenly::updater
