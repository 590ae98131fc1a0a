#pragma once
// The bundle swap: the verified staged bundle replaces the running one in
// place, beside it in hidden sibling folders ".<name>.incoming",
// ".<name>.previous" and ".<name>.probe". No state and no locks (the update
// service holds its install lock around every swap); the calling thread.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "updater/tools.hpp"
#include "updater/update_error.hpp"

namespace corvenly::updater {

// The path itself or its nearest ancestor named "*.app" that holds
// Contents/Info.plist; nullopt when none.
std::optional<std::filesystem::path> resolve_running_app_bundle(const std::filesystem::path& path);

// parent / ("." + name + "." + tag). Pure; fails with "The app has no parent
// folder" or "The app's name is not valid UTF-8".
Result<std::filesystem::path> sibling_path(const std::filesystem::path& bundle, std::string_view tag);

// MoveToApplications for a translocated copy or a bundle under "/Volumes/". Pure.
std::optional<UpdateError> install_blocker(const std::filesystem::path& bundle);

// install_blocker, then a probe folder beside the bundle: MoveToApplications
// (read-only file system) or NotWritable (permission) when it cannot be made.
std::optional<UpdateError> install_problem(
    const std::filesystem::path& bundle,
    const DirectoryOps& directories = SystemDirectoryOps::instance());

// EROFS: MoveToApplications; EPERM, EACCES: NotWritable; else Install with
// the error's text. Pure.
UpdateError classify_io(std::error_code error);

// renameat2 with RENAME_EXCHANGE; a path holding a NUL byte is invalid input.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the staged bundle beside the running one, checks the copy and
// exchanges the two; falls back to two renames with a rollback.
UpdateResult<void> swap_in_bundle(const std::filesystem::path& staged,
                                  const std::filesystem::path& running,
                                  const Tools& tools = Tools::system());

// Clears siblings an interrupted swap left; keeps "previous" when the running
// bundle is missing, since it may be the only copy. Never fails.
void remove_swap_leftovers(const std::filesystem::path& running);

}  // namespace corvenly::updater
