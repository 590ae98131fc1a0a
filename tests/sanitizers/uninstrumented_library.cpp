// Built as a shared library without sanitizers or RTTI, as the system's
// JavaScriptCore is: its shared pointers' control blocks have vtables without
// type information.
#include <memory>

namespace {
struct Held {
  virtual ~Held() = default;
};
}  // namespace

// Drops the last owner while a weak reference is alive, which takes
// libstdc++'s out-of-line release path.
extern "C" void uninstrumented_release_with_weak_reference() {
  auto owner = std::make_shared<Held>();
  std::weak_ptr<Held> watcher = owner;
  owner.reset();
}
