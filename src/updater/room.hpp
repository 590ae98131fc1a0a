#pragma once
// Disk room for an update: what the file system still grants, and what a
// tree takes, through the file seam. Stateless; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/file_seam.hpp"

namespace corvenly::updater {

// Below this much free room a failed write counts as one for want of room.
inline constexpr std::uint64_t kFullDiskBytes = 1024 * 1024;

// What every write of an update leaves free on its disk for everything else
// (the store, the Markdown copy), unless told otherwise.
inline constexpr std::uint64_t kKeepFreeBytes = 32 * 1024 * 1024;

// The bytes an unprivileged writer may still use on the file system that
// holds the folder `path`; nullopt when that cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path,
                                        files::FileSeam& seam = files::SystemFileSeam::instance());

// About the bytes the tree at `path` takes on a disk: its files' sizes, each
// rounded up to 4 KiB, and 4 KiB for every folder and link; links are not
// followed. nullopt when it cannot be walked.
std::optional<std::uint64_t> tree_bytes(const std::filesystem::path& path,
                                        files::FileSeam& seam = files::SystemFileSeam::instance());

// ENOSPC or EDQUOT: a write refused for want of room (blocks, inodes or a
// quota), whatever the free bytes say.
bool is_no_room(int code);

// A tool's message that says so: the system's text for either error, as
// the C locale and the current one word it.
bool says_no_room(std::string_view message);

// True when the file system holding the folder `path` has less than
// kFullDiskBytes free, or refuses a new empty file there for want of room
// (no inode left, a quota reached): what a tool's failed write there then
// means.
bool disk_is_full(const std::filesystem::path& path, files::FileSeam& seam = files::SystemFileSeam::instance());

}  // namespace corvenly::updater
