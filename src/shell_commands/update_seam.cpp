/*
 * Gives the do-nothing driver an empty object registered as the "UpdateService" state.
 */
#include "shell_commands/update_seam.hpp"

#include <memory>

namespace corvenly::shell_commands {

platform::AnyState NoopUpdateDriver::new_service() {
  return platform::make_state(std::make_shared<StandInUpdateService>(), "UpdateService");
}

}  // namespace corvenly::shell_commands
