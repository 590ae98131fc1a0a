/*
 * Keeps state entries in a vector that is searched linearly, so registration order is also the
 * order in which names are reported.
 */
#include "platform/state_registry.hpp"

namespace corvenly::platform {

Result<void> StateRegistry::manage(AnyState state) {
  for (const auto& entry : entries_) {
    // The type decides, not the name: two different types may share a name.
    if (entry.type == state.type) {
      return fail("state for type `" + state.type_name + "` is already managed");
    }
  }
  entries_.push_back(std::move(state));
  return ok();
}

std::vector<std::string> StateRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.type_name);
  return out;
}

}  // namespace corvenly::platform
