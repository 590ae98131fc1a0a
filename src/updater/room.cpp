#include "updater/room.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <system_error>

namespace corvenly::updater {

namespace fs = std::filesystem;

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::optional<std::uint64_t> tree_bytes(const fs::path& path) {
  const auto allocated = [](const fs::path& entry) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  auto total = allocated(path);
  if (!total) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return total;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto bytes = allocated(it->path());
    if (!bytes) return std::nullopt;
    *total += *bytes;
  }
  if (ec) return std::nullopt;
  return total;
}

bool disk_is_full(const fs::path& path) {
  const auto free = free_bytes(path);
  return free && *free < kFullDiskBytes;
}

}  // namespace corvenly::updater
