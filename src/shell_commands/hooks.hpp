#pragma once
// The shell's window-event listener, setup hook and run-event handler.
#include "platform/app.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

// A window that became focused: UpdateDriver::on_focus. Anything else:
// nothing.
void handle_window_event(platform::AppHandle& app, const platform::WindowEvent& event, UpdateDriver& updates);

// Exit: UpdateDriver::install_on_exit. Opened URLs: each URL in its
// serialised form that begins "corvenly://" goes to "main" (unminimized,
// shown, focused, then its script) or, without "main", into the queue;
// others are ignored. Every other event: nothing; an exit request is never
// prevented.
void handle_run_event(platform::AppHandle& app, const platform::RunEvent& event, UpdateDriver& updates);

// Main thread: unminimizes, shows and focuses the window, in that order, each
// error ignored.
void raise_window(platform::Window& window);

platform::WindowEventHook make_window_event_hook(UpdateDriver& updates);
// setup_app with the driver.
platform::SetupHook make_setup_hook(UpdateDriver& updates);
platform::RunEventHandler make_run_event_handler(UpdateDriver& updates);

}  // namespace corvenly::shell_commands
