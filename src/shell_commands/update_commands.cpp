// Update commands. The update driver and the engine's update operations come
// with the self-update work; until it lands each answers "<name> is not
// built yet", after decoding its arguments.
#include "shell_commands/command_call.hpp"
#include "update_service/status.hpp"

namespace corvenly::shell_commands {
namespace {

Result<update_service::DesktopUpdatePreferences> read_preferences(const json::Json& value) {
  return update_service::read_update_preferences(value);
}

}  // namespace

Result<std::string> desktop_get_update_status(CommandCall& call) { return call.not_built(); }

Result<std::string> desktop_check_for_updates(CommandCall& call) {
  CORVENLY_TRY(call.args().optional_flag("interactive"));
  return call.not_built();
}

Result<std::string> desktop_install_and_relaunch_update(CommandCall& call) {
  return call.not_built();
}

Result<std::string> desktop_set_update_preferences(CommandCall& call) {
  CORVENLY_TRY(call.args().optional_value("prefs", read_preferences));
  CORVENLY_TRY(call.args().optional_value("preferences", read_preferences));
  return call.not_built();
}

}  // namespace corvenly::shell_commands
