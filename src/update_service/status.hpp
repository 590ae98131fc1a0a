#pragma once
// The update status the page shows and the person's update preferences:
// plain values, copied whole wherever they travel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::update_service {

// The one time-stamp formatter of the native side.
using corvenly::iso8601_utc;

enum class UpdateState { Idle, Checking, UpToDate, Available, Downloading, Ready, Error };

// "idle", "checking", "up_to_date", "available", "downloading", "ready", "error".
std::string_view state_name(UpdateState state);

struct DesktopUpdatePreferences {
  bool auto_download = true;
  std::string channel = "stable";

  bool operator==(const DesktopUpdatePreferences&) const = default;
};

struct DesktopUpdateStatus {
  UpdateState state = UpdateState::Idle;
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

  // State "idle" for the given build; preferences {auto_download, "stable"};
  // nothing optional set, both other flags false.
  static DesktopUpdateStatus idle(std::string version, std::uint64_t build, bool auto_download);

  bool operator==(const DesktopUpdateStatus&) const = default;
};

// {"auto_download":..,"channel":..}.
json::OrderedJson to_json(const DesktopUpdatePreferences& preferences);
// The fifteen keys in declaration order; absent values as null, except
// "signature", which is left out when absent. Compact via json::dump.
json::OrderedJson to_json(const DesktopUpdateStatus& status);

// An object with both keys (others ignored) or an array [auto_download,
// channel]; anything else is an error. Errors are the JSON reader's texts.
Result<DesktopUpdatePreferences> read_update_preferences(const json::Json& value);
// What read_update_preferences reads: its two keys.
const json::Shape& update_preferences_shape();
// Strict parse of the stored text, then the reader; its keys given twice and
// anything after the document are errors.
Result<DesktopUpdatePreferences> parse_update_preferences(std::string_view text);

}  // namespace corvenly::update_service
