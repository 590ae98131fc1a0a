#pragma once
// The host's hardware as the model packs and the routing see it. Detected
// once per engine; plain value afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace corvenly::models {

struct HardwareProfile {
  std::string os_family;
  std::string arch;
  std::uint32_t unified_memory_gib = 0;
  bool supports_apple_vision = false;
  bool supports_apple_foundation_models = false;
  std::string recommended_pack_id;
};

// The six keys in declaration order.
json::OrderedJson to_json(const HardwareProfile& profile);

// Where the physical memory comes from; tests give fixed values.
class MemoryProbe {
 public:
  virtual ~MemoryProbe() = default;
  // Physical memory in bytes; nullopt when the host cannot tell.
  virtual std::optional<std::uint64_t> physical_memory_bytes() const = 0;
};

// The installed memory: online blocks of the kernel's memory folder times
// its block size (the kernel keeps part of the memory for itself, so
// sysconf alone reads an 8 GiB machine as 7), else sysconf(_SC_PHYS_PAGES)
// times the page size.
class SystemMemoryProbe final : public MemoryProbe {
 public:
  explicit SystemMemoryProbe(std::string sysfs_memory_dir = "/sys/devices/system/memory")
      : sysfs_memory_dir_(std::move(sysfs_memory_dir)) {}
  std::optional<std::uint64_t> physical_memory_bytes() const override;

 private:
  std::string sysfs_memory_dir_;
};

// "x86_64" on x86-64 builds, "arm64" on 64-bit ARM builds.
std::string_view build_arch();

// Pure. Memory in whole GiB (bytes >> 30, saturating at 2^32 - 1), 16 when
// unknown; "core_custodial" recommended from 8 GiB, else "minimal".
HardwareProfile profile_for(std::optional<std::uint64_t> memory_bytes, std::string_view arch);

// profile_for(probe's memory, build_arch()). Never fails.
HardwareProfile detect_host_hardware(const MemoryProbe& probe);
HardwareProfile detect_host_hardware();

}  // namespace corvenly::models
