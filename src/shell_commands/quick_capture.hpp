#pragma once
// Quick capture: the system-wide hot key and the status-bar item bring
// "main" forward and tell the page to open its quick-capture dialog.
#include <string_view>

#include "platform/app.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kQuickCaptureHotkey = "CmdOrCtrl+Shift+Space";

// "window.dispatchEvent(new CustomEvent('corvenly:quick-capture'));"
extern const std::string_view QUICK_CAPTURE_SCRIPT;

// Main thread, once, from setup: parses the hot key, adds the global-shortcut
// service with handle_quick_capture_shortcut holding it, and registers it.
// True when registered; every failure gives false, silently.
bool register_quick_capture_shortcut(platform::AppHandle& app);

// Main thread. Opens quick capture only for a press of the registered hot
// key (same modifiers, key and id); releases and other keys do nothing.
void handle_quick_capture_shortcut(platform::AppHandle& app, const platform::Hotkey& registered,
                                   const platform::Hotkey& fired, const platform::ShortcutEvent& event);

// Main thread. With "main": unminimize, show, focus (errors ignored), then
// QUICK_CAPTURE_SCRIPT in its page (error ignored). Without it, nothing.
void open_quick_capture(platform::AppHandle& app);

}  // namespace corvenly::shell_commands
