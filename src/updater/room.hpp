#pragma once
// Disk room for an update: what the file system still grants, and what a
// tree takes. Stateless; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvenly::updater {

// Below this much free room a failed write counts as one for want of room.
inline constexpr std::uint64_t kFullDiskBytes = 1024 * 1024;

// What every write of an update leaves free on its disk for everything else
// (the store, the Markdown copy), unless told otherwise.
inline constexpr std::uint64_t kKeepFreeBytes = 32 * 1024 * 1024;

// The bytes an unprivileged writer may still use on the file system that
// holds `path`; nullopt when that cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The bytes the tree at `path` takes on its disk (allocated blocks, folders
// included), links counted as links; nullopt when it cannot be walked.
std::optional<std::uint64_t> tree_bytes(const std::filesystem::path& path);

// True when the file system holding `path` has less than kFullDiskBytes
// free: what a tool's failed write there then means.
bool disk_is_full(const std::filesystem::path& path);

}  // namespace corvenly::updater
