#pragma once
// Time: the one UTC formatter and an injectable clock.
#include <cstdint>
#include <string>

namespace corvenly {

// Whole seconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SSZ" (four or more
// year digits). Pure; never fails.
std::string iso8601_utc(std::uint64_t seconds);

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the epoch; may be negative for a clock set before it.
  virtual std::int64_t now_ms() const = 0;
  // Whole seconds since the epoch, fraction dropped; 0 before the epoch.
  std::uint64_t now_seconds() const;
  // iso8601_utc(now_seconds()).
  std::string now_iso() const;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  static const SystemClock& instance();
};

}  // namespace corvenly
