/*
 * Fills a status record for the idle state from a version, a build and the download choice; fields
 * not set here keep their defaults.
 */
#include "updater/update_status.hpp"

namespace corvenly::updater {

DesktopUpdateStatus DesktopUpdateStatus::idle(std::string version, std::uint64_t build,
                                              bool auto_download) {
  DesktopUpdateStatus status;
  status.state = std::string(state::kIdle);
  status.current_version = std::move(version);
  status.current_build = build;
  status.auto_download = auto_download;
  // The same choice as above, so both places agree.
  status.preferences = DesktopUpdatePreferences{auto_download, "stable"};
  return status;
}

}  // namespace corvenly::updater
