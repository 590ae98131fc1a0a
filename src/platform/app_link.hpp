#pragma once
// The running application as threads of its own reach it: bound once it is
// built, released for good when its loop has ended. A thread that comes
// before or after finds nothing and does nothing, so none touches an
// application that is not there.
#include <mutex>

#include "platform/app.hpp"

namespace corvenly::platform {

class AppLink {
 public:
  // Main thread; nothing once released.
  void bind(AppHandle& app) {
    std::lock_guard lock(mutex_);
    if (!released_) app_ = &app;
  }
  // Main thread, once the loop has ended.
  void release() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
    released_ = true;
  }
  // Any thread: runs `use` with the application while it is bound, holding
  // the link (so `use` must not wait for the main thread); false when it is
  // not bound.
  template <class Use>
  bool with(Use&& use) {
    std::lock_guard lock(mutex_);
    if (app_ == nullptr) return false;
    use(*app_);
    return true;
  }

 private:
  std::mutex mutex_;
  AppHandle* app_ = nullptr;
  bool released_ = false;
};

}  // namespace corvenly::platform
