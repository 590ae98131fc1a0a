/*
 * Reads version texts into numbers and answers two questions with them: same version, and newer
 * build. Both go through parse_semver_tuple, which has parse_decimal_u64 read each part. When a
 * text does not read, same_version compares the bare texts and is_newer_build the builds alone.
 * Pre-release tags count for sameness but not for order.
 */
#include "updater/version.hpp"

#include <array>

#include "common/text.hpp"

namespace corvenly::updater {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a 5 still fits and gives UINT64_MAX; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<VersionTuple> parse_semver_tuple(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cut before splitting at dots, or the dot in "1.2.3-rc.1" would count as a fourth part.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    if (count == parts.size()) return std::nullopt;
    const auto part = parse_decimal_u64(text.substr(0, dot), false);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return std::nullopt;
  return VersionTuple{parts[0], parts[1], parts[2]};
}

namespace {

// Without white space around it and without its leading "v"s.
std::string_view bare_version(std::string_view version) {
  version = text::trim(version);
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  return version;
}

// The three numbers and the pre-release tags ("1.2.3-rc.1" -> "rc.1");
// build metadata ("+...") is no part of a version's identity.
struct Version {
  VersionTuple tuple;
  // A view into the caller's text, valid only as long as that text.
  std::string_view pre_release;
};

std::optional<Version> parse_version(std::string_view text) {
  text = bare_version(text);
  // The "+" goes first, as metadata may hold a dash: "1.2.3+a-b" would otherwise get the tag "b".
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const auto tuple = parse_semver_tuple(text.substr(0, dash));
  if (!tuple) return std::nullopt;
  return Version{*tuple, dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1)};
}

}  // namespace

bool same_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (va && vb) return va->tuple == vb->tuple && va->pre_release == vb->pre_release;
  return bare_version(a) == bare_version(b);
}

bool is_newer_build(std::string_view version, std::uint64_t build, std::string_view base_version,
                    std::uint64_t base_build) {
  const auto mine = parse_semver_tuple(version);
  const auto base = parse_semver_tuple(base_version);
  // The build decides only between equal tuples: 1.3.0 build 5 is newer than 1.2.9 build 80.
  if (mine && base) return *mine > *base || (*mine == *base && build > base_build);
  return build > base_build;
}

}  // namespace corvenly::updater
