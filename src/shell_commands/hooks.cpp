#include "shell_commands/hooks.hpp"

namespace corvenly::shell_commands {

platform::WindowEventHook make_window_event_hook(UpdateDriver& updates) {
  return [&updates](platform::AppHandle& app, platform::Window&, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::Focused && event.focused) updates.on_focus(app);
  };
}

platform::SetupHook make_setup_hook(UpdateDriver& updates) {
  return [&updates](platform::AppHandle& app) -> Result<void> {
    updates.start(app);
    return ok();
  };
}

platform::RunEventHandler make_run_event_handler(UpdateDriver& updates) {
  return [&updates](platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind == platform::RunEventKind::Exit) updates.install_on_exit(app);
  };
}

}  // namespace corvenly::shell_commands
