#pragma once
// A step that does not return until the test lets it (a mount that stopped
// answering): hold() blocks its caller, counting those held, until
// release(); after that hold() returns at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvenly::testing {

class Stall {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --held_;
    changed_.notify_all();
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() const {
    const std::lock_guard lock(mutex_);
    return released_;
  }
  // Waits (at most `bound`) until `n` callers are held; whether they are.
  bool wait_held(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return held_ >= n; });
  }
  // Waits (at most `bound`) until nobody is held.
  bool wait_none_held(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return held_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

}  // namespace corvenly::testing
