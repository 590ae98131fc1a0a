#pragma once
// Version texts and build numbers: the one comparison of the updater.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvenly::updater {

struct VersionTuple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTuple&) const = default;
};

// Trims, drops every leading "v"/"V", ignores a "-" or "+" suffix, and reads
// exactly three decimal unsigned 64-bit parts; nullopt otherwise. Pure.
std::optional<VersionTuple> parse_semver_tuple(std::string_view text);

// Digits only (an optional leading "+" when allowed), no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, bool allow_plus);

// Whether two version texts name one version: read as versions (the three
// numbers and the pre-release tags after "-", build metadata after "+"
// ignored), or, when either does not read as one, as texts without white
// space around them and without their leading "v"s. Pure.
bool same_version(std::string_view a, std::string_view b);

// Whether (version, build) is newer than (base_version, base_build): by the
// tuples and then the build when both versions read, by the build alone when
// either does not.
bool is_newer_build(std::string_view version, std::uint64_t build, std::string_view base_version,
                    std::uint64_t base_build);

}  // namespace corvenly::updater
