#pragma once
// A clock that says what the test sets.
#include <cstdint>

#include "common/clock.hpp"

namespace corvenly::testing {

struct FixedClock final : Clock {
  std::int64_t ms = 1'700'000'000'000;

  FixedClock() = default;
  explicit FixedClock(std::int64_t value) : ms(value) {}
  std::int64_t now_ms() const override { return ms; }
};

}  // namespace corvenly::testing
