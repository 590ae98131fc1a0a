#pragma once
// The setup hook and the two menu listeners: the standard application menu
// with "Check for updates…" second in its application submenu, the
// quick-capture hot key, the status-bar icon with its five items, and the
// update service started last.
#include <string_view>

#include "platform/app.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kAppCheckUpdatesId = "app_check_updates";
inline constexpr std::string_view kQuickCaptureId = "quick_capture";
inline constexpr std::string_view kSyncNowId = "sync_now";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";
inline constexpr std::string_view kOpenMainId = "open_main";
inline constexpr std::string_view kQuitAppId = "quit_app";
inline constexpr std::string_view kCheckUpdatesText = "Check for updates\u2026";
inline constexpr std::string_view kTrayTooltip = "Corvenly";

// "window.dispatchEvent(new CustomEvent('corvenly:sync-now'));"
extern const std::string_view SYNC_NOW_SCRIPT;

// The status-bar menu; "Quick capture" carries the hot key's accelerator
// only when it was registered.
platform::Menu tray_menu(bool shortcut_registered);

// Main thread, once, before the ready event. Menu, status-bar and update
// steps as listed above; an error of the application menu stops the
// application, a status-bar icon that cannot be built is ignored.
Result<void> setup_app(platform::AppHandle& app, UpdateDriver& updates);

// "app_check_updates": an interactive update check. Other ids: nothing.
void handle_app_menu_event(platform::AppHandle& app, const platform::MenuEvent& event, UpdateDriver& updates);

// "quit_app": exit with 0. "quick_capture": open_quick_capture. Any other
// id with "main" present: show and focus it (not unminimized), then
// "sync_now" evaluates SYNC_NOW_SCRIPT and "check_updates" starts an
// interactive update check. Without "main": nothing.
void handle_tray_menu_event(platform::AppHandle& app, const platform::MenuEvent& event, UpdateDriver& updates);

}  // namespace corvenly::shell_commands
