/*
 * Turns a clock's milliseconds into whole seconds and those into UTC text by integer arithmetic
 * alone, without the C library's time zone functions. A subclass supplies only now_ms; the other
 * readings derive from it.
 */
#include "common/clock.hpp"

#include <chrono>
#include <cstdio>

namespace corvenly {

std::string iso8601_utc(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t sod = seconds % 86400;
  const std::uint64_t hour = sod / 3600;
  const std::uint64_t minute = (sod % 3600) / 60;
  const std::uint64_t second = sod % 60;

  // Civil-from-days on unsigned values: days + 719468 cannot overflow for
  // days <= 2^64 / 86400.
  const std::uint64_t z = days + 719468;
  // Years are counted from 1 March, so a leap day falls last, in eras of 400 years or 146097 days.
  // Second 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, year
  // 1969 before the step below.
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::int64_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::int64_t>(mp < 10 ? mp + 3 : mp - 9);
  auto year = static_cast<std::int64_t>(yoe + 400 * era);
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 1969 becomes 1970.
  if (month <= 2) ++year;

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<unsigned long long>(hour),
                static_cast<unsigned long long>(minute),
                static_cast<unsigned long long>(second));
  return buf;
}

std::uint64_t Clock::now_seconds() const {
  const std::int64_t ms = now_ms();
  // The sign is tested before the cast, which would turn -1 into a huge count. 1999 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::string Clock::now_iso() const { return iso8601_utc(now_seconds()); }

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace corvenly
