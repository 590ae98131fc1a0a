#pragma once
// The fuzz targets: one function per parser of outside input, in the shape
// libFuzzer and afl++ drivers call (bytes in, 0 out). A target aborts
// through fuzz_check when a property of its parser does not hold; crashes
// and undefined behaviour are the sanitizers' to report.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvenly::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the corpus folder's name
  TargetFunction run;
  // Mutated inputs stay within this many bytes.
  std::size_t max_size = 256 * 1024;
};

std::span<const Target> targets();

// Prints the property that failed and aborts (the driver keeps the input).
void fuzz_check(bool holds, std::string_view what);

}  // namespace corvenly::fuzz
