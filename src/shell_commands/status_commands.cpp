// Status, installation and model commands.
#include "shell_commands/command_call.hpp"

namespace corvenly::shell_commands {

Result<std::string> desktop_get_status(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_installation_hash(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_set_model_pack_state(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_route_local_task(CommandCall& call) { return call.not_built(); }

}  // namespace corvenly::shell_commands
