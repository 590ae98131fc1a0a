/*
 * Connects the global hot key and the menu item to one routine that raises the window and
 * dispatches an event in its page. Registration adds the handler first and claims the key after
 * it. The handler filters what fires, then calls the same opener that the tray menu uses.
 */
#include "shell_commands/quick_capture.hpp"

namespace corvenly::shell_commands {

const std::string_view QUICK_CAPTURE_SCRIPT = "window.dispatchEvent(new CustomEvent('corvenly:quick-capture'));";

bool register_quick_capture_shortcut(platform::AppHandle& app) {
  auto hotkey = platform::parse_hotkey(kQuickCaptureHotkey);
  if (!hotkey) return false;
  auto added = app.add_global_shortcuts(
      [registered = *hotkey](platform::AppHandle& handle, const platform::Hotkey& fired,
                             const platform::ShortcutEvent& event) {
        handle_quick_capture_shortcut(handle, registered, fired, event);
      });
  if (!added) return false;
  return app.register_global_shortcut(*hotkey).has_value();
}

void handle_quick_capture_shortcut(platform::AppHandle& app, const platform::Hotkey& registered,
                                   const platform::Hotkey& fired, const platform::ShortcutEvent& event) {
  // One keystroke can report both a press and a release, so without the state test it would open
  // twice.
  if (fired == registered && event.state == platform::ShortcutState::Pressed) open_quick_capture(app);
}

void open_quick_capture(platform::AppHandle& app) {
  platform::Window* main = app.window("main");
  if (main == nullptr) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  (void)main->webview().evaluate_script(QUICK_CAPTURE_SCRIPT);
}

}  // namespace corvenly::shell_commands
