// Update commands: the status and the preferences through the engine; the
// check and the install through the native update driver on the blocking
// pool, since they take seconds to minutes and may wait for an alert.
#include <stdexcept>

#include "engine/desktop_engine.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/update_runner.hpp"
#include "update_service/status.hpp"

namespace corvenly::shell_commands {
namespace {

// Wraps the reader so that it has the Result form that optional_value is given below.
Result<update_service::DesktopUpdatePreferences> read_preferences(const json::Json& value) {
  return update_service::read_update_preferences(value);
}

std::string write_status(const update_service::DesktopUpdateStatus& status) {
  return json::dump(update_service::to_json(status));
}

}  // namespace

Result<std::string> desktop_get_update_status(CommandCall& call) {
  return write_status(CORVENLY_TRY(call.engine().get_update_status()));
}

Result<std::string> desktop_check_for_updates(CommandCall& call) {
  // A missing flag counts as false, so only an explicit true makes the check Interactive.
  const auto interactive = CORVENLY_TRY(call.args().optional_flag("interactive"));
  const auto trigger = interactive.value_or(false) ? update_service::CheckTrigger::Interactive
                                                   : update_service::CheckTrigger::Requested;
  // The runner and the name are captured by value, since the work runs on another thread and must
  // not reach back into the call.
  return call.run_blocking([runner = call.environment().updates, name = std::string(call.name()),
                            trigger]() -> Result<std::string> {
    if (!runner) throw std::logic_error("no `UpdateService` state is registered for command `" + name + "`");
    // No CORVENLY_TRY here: run_check returns a plain status, with a failed check described inside
    // it.
    return write_status(runner->run_check(trigger));
  });
}

Result<std::string> desktop_install_and_relaunch_update(CommandCall& call) {
  return call.run_blocking([runner = call.environment().updates,
                            name = std::string(call.name())]() -> Result<std::string> {
    if (!runner) throw std::logic_error("no `UpdateService` state is registered for command `" + name + "`");
    // Unlike a check, a failed install is an error of the command itself and returns no status.
    return write_status(CORVENLY_TRY(runner->restart_now()));
  });
}

Result<std::string> desktop_set_update_preferences(CommandCall& call) {
  const json::Shape& shape = update_service::update_preferences_shape();
  // Both spellings are read before one is chosen, so an unreadable "preferences" fails the call
  // even when "prefs" is good.
  auto prefs = CORVENLY_TRY(call.args().optional_value("prefs", shape, read_preferences));
  auto preferences = CORVENLY_TRY(call.args().optional_value("preferences", shape, read_preferences));
  // "prefs" wins when both are given. With neither, default preferences are stored; the call does
  // not leave the current ones alone.
  const update_service::DesktopUpdatePreferences chosen =
      prefs ? std::move(*prefs) : preferences ? std::move(*preferences) : update_service::DesktopUpdatePreferences{};
  CORVENLY_TRY(call.engine().set_update_preferences(chosen));
  // Read after the set, so the answer reflects the preferences just stored.
  return write_status(CORVENLY_TRY(call.engine().get_update_status()));
}

}  // namespace corvenly::shell_commands
