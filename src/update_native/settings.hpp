#pragma once
// What the native update driver is built with. The defaults are the real
// application's; tests and the end-to-end program replace single members
// through the constructor, never through the environment.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/file_seam.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "https/curl.hpp"
#include "updater/swap.hpp"
#include "updater/tools.hpp"

namespace corvenly::update_native {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kStatusEvent = "corvenly:desktop-update-status";
inline constexpr std::string_view kDownloadPagePath = "/api/v2/desktop/releases/download/mac";
inline constexpr std::chrono::seconds kFirstCheckDelay{8};
inline constexpr std::chrono::seconds kCheckInterval{21600};

struct DriverSettings {
  std::string product_name = "Corvenly";
  std::string version;    // identity::APP_VERSION
  std::uint64_t build = 0;  // identity::build_number()
  // The built-in production origin: release checks and the download page.
  std::string api_origin;
  // "updates" in the support folder.
  std::filesystem::path stage_root;
  // The running executable as it was at start. After a swap the kernel's
  // link follows the moved-out bundle, so it is read once, before anything
  // can move.
  std::optional<std::filesystem::path> running_executable;
  // The bundle the executable ran from at start, its folder's device and
  // inode and the release its Info.plist names: an install goes in only
  // while the app's path still holds that folder naming that release. Read
  // by the driver's constructor when not given.
  std::optional<updater::StartedFrom> started_from;
  // Download, tar, cp, the code-signature stand-in, directory operations,
  // the embedded key and the bundle identity.
  updater::Tools tools = updater::Tools::system();
  // The release check's curl.
  https::Curl release_curl;
  const Clock* clock = &SystemClock::instance();

  std::chrono::seconds first_check_delay = kFirstCheckDelay;
  std::chrono::seconds check_interval = kCheckInterval;
  // The periodic thread's wait; false ends the thread (only tests stop it).
  std::function<bool(std::chrono::seconds)> sleep;
  // Starts a thread that runs `work`; false when the system refused one.
  std::function<bool(std::function<void()> work)> start_thread;
  // Starts a program without waiting for it, to outlive this one (the
  // relaunch).
  std::function<Result<void>(const process::Spec&)> launch;
  // Stands in for "open" with a URL (the download page): returns once the
  // system's handler has handed it to the browser.
  std::function<Result<void>(const std::string& url)> open_url;
  // One line of standard error, line feed included.
  std::function<void(std::string_view line)> diagnostics;

  // The real application's settings: the build's identity and origin, the
  // support folder, /proc/self/exe read now, the system tools, real sleeps,
  // detached threads, the browser through xdg-open on the program's runner,
  // standard error.
  static DriverSettings system();
};

// The bundle the executable runs from as it is now (read_started_from);
// nullopt outside a bundle or when it cannot be read.
std::optional<updater::StartedFrom> started_from_of(const std::optional<std::filesystem::path>& executable);

// The bundle the executable runs from; nullopt outside a bundle.
std::optional<std::filesystem::path> running_bundle_of(
    const std::optional<std::filesystem::path>& executable);

// What starts the swapped-in bundle: its Info.plist's CFBundleExecutable in
// Contents/MacOS, else the running executable's place inside the bundle.
std::filesystem::path relaunch_executable(const std::filesystem::path& bundle,
                                          const std::optional<std::filesystem::path>& running_executable);

}  // namespace corvenly::update_native
