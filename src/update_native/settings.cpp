/*
 * Supplies the update driver's settings for a real run and works out which app bundle the process
 * runs from. DriverSettings::system() reads the executable's path before started_from_of resolves
 * the bundle from it; without a path there is no bundle, and the driver counts as not packaged.
 * relaunch_executable goes the other way, from a bundle to the program to start in it.
 */
#include "update_native/settings.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "auth/authorize.hpp"
#include "common/file_seam.hpp"
#include "common/text.hpp"
#include "common/tool_paths.hpp"
#include "identity/identity.hpp"
#include "updater/bundle_check.hpp"
#include "updater/swap.hpp"

namespace corvenly::update_native {
namespace {

// Linux adds " (deleted)" to this link once the program's file is unlinked, so an early reading is
// the one to keep.
std::optional<std::filesystem::path> read_running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

void write_stderr(std::string_view line) {
  // One write per line, so lines of several threads never interleave.
  std::size_t done = 0;
  // write may take only part: of 100 bytes with 60 taken, the next turn sends 40 from offset 60.
  // On an error the rest is dropped.
  while (done < line.size()) {
    const ssize_t put = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

DriverSettings DriverSettings::system() {
  DriverSettings settings;
  settings.version = std::string(identity::APP_VERSION);
  settings.build = identity::build_number();
  settings.api_origin = std::string(identity::API_ORIGIN);
  settings.stage_root = identity::app_support_dir() / "updates";
  settings.running_executable = read_running_executable();
  settings.started_from = started_from_of(settings.running_executable);
  // Cannot be cut short and always answers true, so the periodic thread runs until the process
  // ends.
  settings.sleep = [](std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
  };
  settings.start_thread = [](std::function<void()> work) {
    try {
      // Detached, so the work must own what it uses. The constructor throws when no thread can be
      // made, which becomes the false that start_or_die tests.
      std::thread(std::move(work)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  settings.launch = [](const process::Spec& spec) { return process::start_detached(spec); };
  // Through the one opener: xdg-open on the program's runner, with its
  // deadline, ended at quit.
  settings.open_url = [](const std::string& url) { return auth::system_url_opener().open(url); };
  settings.diagnostics = write_stderr;
  return settings;
}

std::optional<std::filesystem::path> running_bundle_of(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return std::nullopt;
  return updater::resolve_running_app_bundle(*executable);
}

std::optional<updater::StartedFrom> started_from_of(const std::optional<std::filesystem::path>& executable) {
  const auto bundle = running_bundle_of(executable);
  if (!bundle) return std::nullopt;
  return updater::read_started_from(*bundle);
}

std::filesystem::path relaunch_executable(const std::filesystem::path& bundle,
                                          const std::optional<std::filesystem::path>& running_executable) {
  // Read through the seam: the bundle's own Info.plist, a regular file of
  // at most 1 MiB, never one that could block.
  files::FileSeam& seam = files::SystemFileSeam::instance();
  // Stays empty when any open or read below fails, which leaves the choice to the later fallbacks.
  std::string plist;
  if (const auto parent = seam.open_folder(bundle.parent_path())) {
    if (const auto contents = seam.open_folder_in(*parent, bundle.filename().string() + "/Contents")) {
      if (const auto file = seam.open_file(*contents, "Info.plist")) {
        if (auto bytes = files::read_all(seam, *file, 1024 * 1024)) plist = std::move(*bytes);
      }
    }
  }
  if (auto name = updater::plist_string(plist, "CFBundleExecutable")) {
    // "Corvenly" equals its own filename() and passes; "../x" has the filename "x" and is refused.
    const std::filesystem::path file(*name);
    // A bare file name only: the plist must not lead out of Contents/MacOS.
    if (!name->empty() && file.filename() == file && *name != "." && *name != "..") {
      return bundle / "Contents" / "MacOS" / file;
    }
  }
  if (running_executable) {
    // For bundle /a/X.app, /a/X.app/Contents/MacOS/y gives Contents/MacOS/y; /usr/bin/y gives
    // ../../usr/bin/y, which lies outside and is refused.
    const auto inside = running_executable->lexically_relative(bundle);
    if (!inside.empty() && *inside.begin() != "..") return bundle / inside;
  }
  return bundle / "Contents" / "MacOS" / "Corvenly";
}

}  // namespace corvenly::update_native
