#pragma once
// The GTK side of menus, the status-bar icon (ayatana-appindicator) and the
// global hot key (keybinder, X11 only). Main thread throughout.
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "common/result.hpp"
#include "platform/app.hpp"

namespace corvenly::platform::gtk {

// What a chosen entry does: items of ours report their id, the standard
// menu's own items their action.
struct MenuActions {
  std::function<void(const std::string& id)> item;
  std::function<void(NativeAction action)> native;
};

// Appends the model's entries to `shell`. Every accelerator is shown beside
// its text; with `group`, those of native items are also bound to it (the
// page keeps the keys of items of ours and of the edit actions, which the
// webview handles itself).
void append_menu_entries(GtkMenuShell* shell, const Menu& menu, const std::shared_ptr<MenuActions>& actions,
                         GtkAccelGroup* group);

// The key and modifiers of a hot key for GTK; false when GTK knows no such key.
bool gtk_accelerator_of(const Hotkey& hotkey, guint& key, GdkModifierType& modifiers);

// The status-bar icon. The tooltip becomes the indicator's title (an
// indicator has no tooltip of its own); no label is shown beside the icon.
// The image is written as a PNG into `icon_dir`, a private folder made here,
// and named by that file's absolute path.
class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(const std::string& id, const TrayIcon& tray,
                                              const std::shared_ptr<MenuActions>& actions,
                                              const std::string& icon_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  GtkMenu* menu() const { return menu_; }
  // The icon's file path; empty without an icon.
  std::string icon() const;

 private:
  Tray() = default;
  GObject* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

// The global-shortcut service over keybinder. Presses only: keybinder
// reports no releases.
class Hotkeys {
 public:
  // Fails where keybinder cannot grab keys (not an X11 display, or a build
  // without keybinder).
  static Result<std::unique_ptr<Hotkeys>> create(ShortcutHandler handler, AppHandle& app);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;
  // Fails when the combination is taken (another client grabbed it).
  Result<void> bind(const Hotkey& hotkey);
  // The X time of the key press being handled, else GDK_CURRENT_TIME; lets
  // the window come forward past focus-stealing prevention.
  guint32 event_time() const { return event_time_; }

 private:
  Hotkeys(ShortcutHandler handler, AppHandle& app) : handler_(std::move(handler)), app_(app) {}
  struct Binding {
    Hotkeys* owner;
    Hotkey hotkey;
    std::string text;
  };
  static void on_key(const char* keystring, void* data);

  ShortcutHandler handler_;
  AppHandle& app_;
  std::list<Binding> bindings_;
  guint32 event_time_ = GDK_CURRENT_TIME;
};

}  // namespace corvenly::platform::gtk
