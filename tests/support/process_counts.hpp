#pragma once
// What the test process holds now: its threads and its open descriptors,
// for tests that something does not grow with every pass.
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace corvenly::testing {

inline std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline std::size_t thread_count() { return entries_in("/proc/self/task"); }
// The iterator's own descriptor is counted in each call alike.
inline std::size_t descriptor_count() { return entries_in("/proc/self/fd"); }

}  // namespace corvenly::testing
