#pragma once
// The shell's window-event, setup and run-event hooks as far as this build
// has them: the update driver's focus, start and exit-install entry points.
#include "platform/app.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

// A window that became focused calls UpdateDriver::on_focus.
platform::WindowEventHook make_window_event_hook(UpdateDriver& updates);
// Setup ends with UpdateDriver::start.
platform::SetupHook make_setup_hook(UpdateDriver& updates);
// The exit event calls UpdateDriver::install_on_exit; other events nothing.
platform::RunEventHandler make_run_event_handler(UpdateDriver& updates);

}  // namespace corvenly::shell_commands
