/*
 * Turns the host's memory size and the build architecture into a HardwareProfile.
 * detect_host_hardware asks a MemoryProbe for bytes and hands them to profile_for, which does the
 * rounding and the pack choice. The system probe tries the sysfs folder first and sysconf second.
 * A failure travels on as nullopt and ends as a default size, so detection has no error path.
 */
#include "models/hardware.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <filesystem>
#include <fstream>
#include <limits>

namespace corvenly::models {

json::OrderedJson to_json(const HardwareProfile& profile) {
  json::OrderedJson out = json::OrderedJson::object();
  out["os_family"] = profile.os_family;
  out["arch"] = profile.arch;
  out["unified_memory_gib"] = profile.unified_memory_gib;
  out["supports_apple_vision"] = profile.supports_apple_vision;
  out["supports_apple_foundation_models"] = profile.supports_apple_foundation_models;
  out["recommended_pack_id"] = profile.recommended_pack_id;
  return out;
}

namespace {

// Multiplies the block size by the number of blocks whose "online" file reads 1. A block size text
// of 8000000 is hexadecimal for 128 MiB, so 64 online blocks give 8 GiB. nullopt sends the caller
// to sysconf.
std::optional<std::uint64_t> sysfs_installed_bytes(const std::filesystem::path& dir) {
  std::ifstream block_file(dir / "block_size_bytes");
  std::string hex;
  if (!(block_file >> hex)) return std::nullopt;
  std::uint64_t block = 0;
  try {
    // stoull throws on text that is not hexadecimal and on overflow; both count as an unreadable
    // folder.
    block = std::stoull(hex, nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
  // A zero would also be the divisor of the overflow check below.
  if (block == 0) return std::nullopt;
  // A few hundred blocks on a large machine, read while the application
  // starts: plain system calls, one small read each.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  // On success the listing owns dir_fd and closedir closes it, so it is closed by hand only when
  // fdopendir fails. The openat calls below need the listing still open.
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return std::nullopt;
  }
  std::uint64_t online = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("memory") || name.size() == 6) continue;
    const std::string state_path = std::string(name) + "/online";
    const int fd = ::openat(dir_fd, state_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char state[8];
    const ssize_t got = ::read(fd, state, sizeof state);
    ::close(fd);
    std::string_view text(state, got > 0 ? static_cast<std::size_t>(got) : 0);
    // Blank text makes find_first_not_of return npos; the min keeps remove_prefix within the view.
    text.remove_prefix(std::min(text.find_first_not_of(" \t\n"), text.size()));
    int flag = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), flag);
    if (parsed.ec == std::errc() && flag == 1) ++online;
  }
  ::closedir(listing);
  // No online block means the folder told nothing useful, not that the machine has no memory.
  if (online == 0) return std::nullopt;
  if (online > std::numeric_limits<std::uint64_t>::max() / block) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return online * block;
}

}  // namespace

std::optional<std::uint64_t> SystemMemoryProbe::physical_memory_bytes() const {
  if (auto installed = sysfs_installed_bytes(sysfs_memory_dir_)) return installed;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which must be caught before the casts make it a huge unsigned
  // number.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(page_size);
  if (p > std::numeric_limits<std::uint64_t>::max() / s) return std::numeric_limits<std::uint64_t>::max();
  return p * s;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

HardwareProfile profile_for(std::optional<std::uint64_t> memory_bytes, std::string_view arch) {
  constexpr std::uint32_t kUnknownGib = 16;
  std::uint32_t gib = kUnknownGib;
  if (memory_bytes) {
    const std::uint64_t whole = *memory_bytes >> 30;
    // A plain cast would wrap an absurd size around to a tiny one.
    gib = whole > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(whole);
  }
  HardwareProfile profile;
  profile.os_family = "macos";
  profile.arch = std::string(arch);
  profile.unified_memory_gib = gib;
  profile.supports_apple_vision = true;
  profile.supports_apple_foundation_models = false;
  // The shift drops fractions, so 7.9 GiB counts as 7 and gets "minimal". default_model_packs
  // enables "core_custodial" by the same test; change both together.
  profile.recommended_pack_id = gib > 7 ? "core_custodial" : "minimal";
  return profile;
}

HardwareProfile detect_host_hardware(const MemoryProbe& probe) {
  return profile_for(probe.physical_memory_bytes(), build_arch());
}

HardwareProfile detect_host_hardware() { return detect_host_hardware(SystemMemoryProbe{}); }

}  // namespace corvenly::models
