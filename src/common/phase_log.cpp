/*
 * Writes timing marks to standard error, each built as one complete line, once a cached
 * environment check allows it.
 */
#include "common/phase_log.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvenly::phase_log {

bool enabled() {
  // The environment is read at the first call only; later changes to the variable have no effect.
  static const bool on = [] {
    const char* value = std::getenv(kVariable);
    return value != nullptr && *value != '\0';
  }();
  return on;
}

void mark(std::string_view name) {
  if (!enabled()) return;
  const auto read = [](clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  };
  // Read before the line is built, so that work does not delay the timestamp.
  const long long ns = read(CLOCK_MONOTONIC);
  std::string line = "corvenly-phase ";
  line.append(name);
  line += ' ';
  line += std::to_string(ns);
  line += ' ';
  line += std::to_string(read(CLOCK_PROCESS_CPUTIME_ID));
  line += '\n';
  // One write per line, so marks from several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace corvenly::phase_log
