#pragma once
// The command handler the shell installs. Until the command bridge is
// merged, a stand-in answers "desktop_get_status" with a fixed status from a
// worker thread and declines every other name (the framework then answers
// "Command {name} not found").
#include <string_view>

#include "platform/app.hpp"

namespace corvenly::shell_commands {

// The fixed status of the stand-in, as compact JSON.
std::string_view stand_in_status_json();

platform::CommandHandler stand_in_command_handler();

}  // namespace corvenly::shell_commands
