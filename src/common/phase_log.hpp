#pragma once
// Start-up phase marks for finding where the time goes. Only when the
// environment variable CORVENLY_PHASE_LOG is set and not empty, each mark
// writes one line "corvenly-phase <name> <ns> <cpu ns>" to standard error:
// CLOCK_MONOTONIC in nanoseconds (the clock a launching process can read
// too), then the CPU time the process has used so far. Otherwise a mark
// does nothing; it never changes what the program does. Any thread; the
// name must hold no space or line end.
#include <string_view>

namespace corvenly::phase_log {

inline constexpr const char* kVariable = "CORVENLY_PHASE_LOG";

bool enabled();
void mark(std::string_view name);

}  // namespace corvenly::phase_log
