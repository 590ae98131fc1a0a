#pragma once
// Application state registered by type: one value per type for the life of
// the application, looked up by every hook, handler and command. Registration
// happens on the main thread before the application is built; lookups may
// come from any thread afterwards (the registry is then read-only).
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "common/result.hpp"

namespace corvenly::platform {

// A value of some registered type, for seams that hand over state whose type
// they do not name (the engine factory, the update service).
struct AnyState {
  std::type_index type = typeid(void);
  std::string type_name;
  std::shared_ptr<void> value;
};

template <class T>
AnyState make_state(std::shared_ptr<T> value, std::string type_name) {
  return AnyState{typeid(T), std::move(type_name), std::static_pointer_cast<void>(std::move(value))};
}

class StateRegistry {
 public:
  // Fails with "state for type `<name>` is already managed" when the type is
  // already registered; the first value stays.
  Result<void> manage(AnyState state);

  template <class T>
  Result<void> manage(std::shared_ptr<T> value, std::string type_name) {
    return manage(make_state(std::move(value), std::move(type_name)));
  }

  // The registered value of type T, or null when T was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    for (const auto& entry : entries_) {
      if (entry.type == typeid(T)) return std::static_pointer_cast<T>(entry.value);
    }
    return nullptr;
  }

  // Type names in registration order.
  std::vector<std::string> names() const;

 private:
  std::vector<AnyState> entries_;
};

}  // namespace corvenly::platform
