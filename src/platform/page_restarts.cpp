/*
 * Grants reloads within a sliding time window; a refused one is not recorded, so it does not
 * prolong the refusal.
 */
#include "platform/page_restarts.hpp"

namespace corvenly::platform {

bool PageRestarts::may_reload(Clock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() >= bounds_.within) reloads_.pop_front();
  if (static_cast<int>(reloads_.size()) >= bounds_.reloads) return false;
  reloads_.push_back(now);
  return true;
}

}  // namespace corvenly::platform
