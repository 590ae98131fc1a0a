#pragma once
// How the app window answers the end of its page's web process (a crash,
// the kernel's out-of-memory killer): it loads the page again, unless the
// page keeps ending, in which case the window stops and says so. Pure.
#include <chrono>
#include <deque>

namespace corvenly::platform {

struct PageRestartBounds {
  // Loads again within `within`; the next end inside that time stops.
  int reloads = 2;
  std::chrono::milliseconds within = std::chrono::minutes(1);
};

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PageRestarts(PageRestartBounds bounds) : bounds_(bounds) {}
  // The page's process ended at `now`: true to load the page again, false
  // when it has been loaded again `reloads` times within `within` already.
  bool may_reload(Clock::time_point now);
  // The person asked to try again: the count starts over.
  void reset() { reloads_.clear(); }

 private:
  PageRestartBounds bounds_;
  std::deque<Clock::time_point> reloads_;  // oldest first, inside `within`
};

}  // namespace corvenly::platform
