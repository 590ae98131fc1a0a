#pragma once
// The bundle swap: the verified staged bundle replaces the running one in
// place, in one exchange of two folders, from a copy beside it in a hidden
// sibling folder ".<name>.incoming-<pid>-<n>"; ".<name>.probe-<pid>-<n>" tests
// the folder, and ".<name>.previous" is what earlier versions could leave.
// The app's path holds a whole bundle at every moment: where the file system
// cannot exchange two folders, nothing is installed. No state; the calling
// thread. Every swap holds the folder's InstallLock, so swaps of several
// processes (other accounts sharing the bundle) go one after the other.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_seam.hpp"
#include "common/result.hpp"
#include "updater/bundle_check.hpp"
#include "updater/tools.hpp"
#include "updater/update_error.hpp"

namespace corvenly::updater {

// The bundle a run started from, as the start read it: the identity of its
// folder and, when its Info.plist named one, its release. A release
// unpacked or copied over the folder keeps the folder; only its Info.plist
// tells.
struct StartedFrom {
  files::Identity identity;
  std::optional<BundleRelease> release;
  bool operator==(const StartedFrom&) const = default;
};

// What the app's path holds now, read through the seam; nullopt when no
// folder is there or it cannot be looked at.
std::optional<StartedFrom> read_started_from(const std::filesystem::path& bundle,
                                             files::FileSeam& seam = files::SystemFileSeam::instance());

// The path itself or its nearest ancestor named "*.app" that holds
// Contents/Info.plist; nullopt when none.
std::optional<std::filesystem::path> resolve_running_app_bundle(const std::filesystem::path& path);

// parent / ("." + name + "." + tag). Pure; fails with "The app has no parent
// folder" or "The app's name is not valid UTF-8".
Result<std::filesystem::path> sibling_path(const std::filesystem::path& bundle, std::string_view tag);

// MoveToApplications for a translocated copy or a bundle under "/Volumes/". Pure.
std::optional<UpdateError> install_blocker(const std::filesystem::path& bundle);

// install_blocker, then a probe folder beside the bundle: MoveToApplications
// (read-only file system) or NotWritable (permission) when it cannot be made,
// NotWritable with the cause NoExchange when two folders in it cannot be
// exchanged; then NotWritable when this account could not remove the
// bundle once replaced (a folder in it of another account, as an unpacking
// with sudo or a second account sharing the bundle leaves). The probe
// never moves the app's own folder: its path holds a whole bundle all along,
// so a file system that can exchange new folders but not the app's (an
// overlay whose lower layer holds the app) is found at the install's
// exchange, before anything changed.
std::optional<UpdateError> install_problem(
    const std::filesystem::path& bundle, files::FileSeam& seam = files::SystemFileSeam::instance());

// EROFS: MoveToApplications; EPERM, EACCES: NotWritable; else Install with
// the error's text (with the cause NoRoom for ENOSPC and EDQUOT). Pure.
UpdateError classify_io(std::error_code error);

// True for the errors of a file system that has no exchange of two entries
// (EXDEV from an overlay's lower layer, EBUSY for a bundle that is a mount
// point among them).
bool is_missing_exchange(std::error_code error);

// Under the folder's lock: with `started_from` (the bundle when this run
// started), only while the app's path still holds that folder and it still
// names that release (else Install with the cause Replaced, nothing
// changed); never a staged release older than the one in place (Install);
// NotWritable when this account could not remove the bundle it replaces;
// clears what earlier swaps left (what cannot be cleared stays and blocks
// nothing), checks the room, copies the staged bundle beside the running
// one, checks the copy and exchanges the two. The copy's name carries the
// identity of its folder (".<name>.incoming-<pid>-<n>.copy-<device>-<inode>"),
// so a start can tell, after a kill, what went out of the app's path from
// the copy. Success only when the app's path then holds that copy and what
// went out is the bundle this run started from; else the two are exchanged
// back. Without the exchange (NoExchange), nothing is changed.
UpdateResult<void> swap_in_bundle(const std::filesystem::path& staged,
                                  const std::filesystem::path& running,
                                  const Tools& tools = Tools::system(),
                                  const std::optional<StartedFrom>& started_from = std::nullopt);

// Clears siblings interrupted swaps left, when no other process is
// installing into the folder now; keeps "previous" when the running bundle
// is missing, since it may be the only copy. A newer bundle than the app's
// path holds, which went out of it in an exchange whose exchange back never
// happened (a kill between the two, or a failed exchange back), goes back
// in place; one that cannot go back, or cannot be read now, stays. The first
// failure's text, for the one line a start says about it; nullopt when all
// went.
std::optional<std::string> remove_swap_leftovers(const std::filesystem::path& running,
                                                 files::FileSeam& seam = files::SystemFileSeam::instance());

}  // namespace corvenly::updater
