/*
 * Builds the application and tray menus at startup and routes their events to the window, its page
 * or the update driver. The hot key is registered before the tray menu is built, because its
 * result decides what that menu shows. Both listeners hold the same `updates` by reference, so it
 * must outlive the menus that can still fire. An error from the application menu returns before
 * any later step has run.
 */
#include "shell_commands/menus.hpp"

#include <string>

#include "common/phase_log.hpp"
#include "shell_commands/quick_capture.hpp"

namespace corvenly::shell_commands {

const std::string_view SYNC_NOW_SCRIPT = "window.dispatchEvent(new CustomEvent('corvenly:sync-now'));";

platform::Menu tray_menu(bool shortcut_registered) {
  using platform::MenuEntry;
  // Without the registration the item stays clickable but shows no key, so the menu never
  // advertises a combination that would do nothing.
  const auto accelerator = shortcut_registered ? std::optional<std::string_view>(kQuickCaptureHotkey) : std::nullopt;
  return {
      MenuEntry::item(std::string(kQuickCaptureId), "Quick capture", true, accelerator),
      MenuEntry::item(std::string(kSyncNowId), "Sync now"),
      MenuEntry::item(std::string(kCheckUpdatesId), std::string(kCheckUpdatesText)),
      MenuEntry::item(std::string(kOpenMainId), "Open Corvenly"),
      MenuEntry::item(std::string(kQuitAppId), "Quit Corvenly"),
  };
}

Result<void> setup_app(platform::AppHandle& app, UpdateDriver& updates) {
  phase_log::mark("setup");
  auto menu = CORVENLY_TRY(app.standard_menu());
  // Position 1 counts from zero, so the new item lands second. An empty menu, or one that opens
  // with a plain item, is installed unchanged instead of failing setup.
  if (!menu.empty() && menu.front().kind == platform::MenuEntry::Kind::Submenu) {
    CORVENLY_TRY_VOID(platform::insert_into_submenu(
        menu.front(), 1, platform::MenuEntry::item(std::string(kAppCheckUpdatesId), std::string(kCheckUpdatesText))));
  }
  CORVENLY_TRY_VOID(app.set_app_menu(std::move(menu)));
  app.add_menu_listener([&updates](platform::AppHandle& handle, const platform::MenuEvent& event) {
    handle_app_menu_event(handle, event, updates);
  });

  phase_log::mark("app-menu");
  const bool shortcut = register_quick_capture_shortcut(app);
  phase_log::mark("hot-key");

  platform::TrayIcon tray;
  tray.menu = tray_menu(shortcut);
  tray.tooltip = std::string(kTrayTooltip);
  tray.on_menu_event = [&updates](platform::AppHandle& handle, const platform::MenuEvent& event) {
    handle_tray_menu_event(handle, event, updates);
  };
  // Without a default icon the tray is built with none, and "main" may not exist at this point.
  if (const auto& icon = app.default_window_icon()) {
    tray.icon = *icon;
    if (auto* main = app.window("main")) (void)main->set_icon(*icon);
  }
  (void)app.build_tray(std::move(tray));  // without it the application runs on
  phase_log::mark("status-bar-icon");

  updates.start(app);
  phase_log::mark("update-service");
  return ok();
}

void handle_app_menu_event(platform::AppHandle& app, const platform::MenuEvent& event, UpdateDriver& updates) {
  if (event.id == kAppCheckUpdatesId) updates.check_in_background(app, CheckTrigger::Interactive);
}

void handle_tray_menu_event(platform::AppHandle& app, const platform::MenuEvent& event, UpdateDriver& updates) {
  if (event.id == kQuitAppId) {
    app.exit(0);
    return;
  }
  if (event.id == kQuickCaptureId) {
    open_quick_capture(app);
    return;
  }
  // Quit and quick capture have returned by now, since neither needs this lookup. "Open Corvenly"
  // has no branch below: showing and focusing the window is all it does.
  platform::Window* main = app.window("main");
  if (main == nullptr) return;
  (void)main->show();
  (void)main->set_focus();
  if (event.id == kSyncNowId) {
    (void)main->webview().evaluate_script(SYNC_NOW_SCRIPT);
  } else if (event.id == kCheckUpdatesId) {
    // Reached only when "main" exists, unlike the application menu's check, which looks for no
    // window.
    updates.check_in_background(app, CheckTrigger::Interactive);
  }
}

}  // namespace corvenly::shell_commands
