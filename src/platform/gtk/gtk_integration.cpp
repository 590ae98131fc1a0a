/*
 * Turns the menu model into GTK widgets, and runs the status-bar icon and the global hot keys
 * where the build has their libraries; otherwise creating either one fails with a message. Each
 * clickable entry carries its own Activation, so a click travels from GTK's "activate" signal
 * through on_activate to the shared MenuActions. Tray::create uses the same menu builder, after
 * writing the icon to a private folder. Hot keys go from keybinder to Hotkeys::on_key, which finds
 * its owner through the Binding given as callback data.
 */
#include "platform/gtk/gtk_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#ifdef CORVENLY_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#ifdef CORVENLY_HAVE_KEYBINDER
#include <keybinder.h>
#endif

namespace corvenly::platform::gtk {
namespace {

// What one menu item needs when it is chosen. The shared pointer keeps the callbacks alive for as
// long as an item that may call them exists.
struct Activation {
  std::shared_ptr<MenuActions> actions;
  bool native = false;
  std::string id;
  NativeAction action = NativeAction::About;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  const auto actions = activation->actions;  // the callback may rebuild the menu
  if (activation->native) {
    // An empty callback means the click does nothing; calling an empty std::function would throw.
    if (actions->native) actions->native(activation->action);
  } else if (actions->item) {
    actions->item(activation->id);
  }
}

// Runs when the signal's closure is finalized, for example after its menu item is destroyed, so
// the Activation needs no other owner.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* item_widget(const MenuEntry& entry, const std::shared_ptr<MenuActions>& actions, GtkAccelGroup* group) {
  GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
  gtk_widget_set_sensitive(item, entry.enabled);
  guint key = 0;
  GdkModifierType modifiers{};
  // A key GTK does not know costs the item its accelerator, not its place in the menu.
  if (entry.accelerator && gtk_accelerator_of(*entry.accelerator, key, modifiers)) {
    // GTK 3 gives a menu item made with a label a GtkAccelLabel as its child. Setting the
    // accelerator there only draws it; no key is bound by this.
    if (auto* label = gtk_bin_get_child(GTK_BIN(item)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
    }
    // Binding an edit action here would take its key from the webview, so those keep the drawn
    // text alone.
    if (group != nullptr && entry.kind == MenuEntry::Kind::Native && entry.action != NativeAction::Undo &&
        entry.action != NativeAction::Redo && entry.action != NativeAction::Cut &&
        entry.action != NativeAction::Copy && entry.action != NativeAction::Paste &&
        entry.action != NativeAction::SelectAll) {
      gtk_widget_add_accelerator(item, "activate", group, key, modifiers, GTK_ACCEL_VISIBLE);
    }
  }
  // Ownership passes to the signal connection on the next line, with free_activation as its
  // destructor.
  auto* activation = new Activation{actions, entry.kind == MenuEntry::Kind::Native, entry.id, entry.action};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), activation, free_activation, GConnectFlags{});
  return item;
}

// A folder of this user's only (made 0700 when missing), or empty.
std::string private_folder(const std::string& dir) {
  // An existing folder counts as success and keeps its mode, which is why the checks below are
  // needed even after this call.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return "";
  struct stat info{};
  // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. The mask refuses
  // any group or other permission: 0755 & 077 leaves 055 and is refused, 0700 leaves 0.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return "";
  }
  return dir;
}

bool write_png(const Icon& icon, const std::string& path) {
  // The pixbuf reads rows by width and height alone, so the buffer must be exactly four bytes a
  // pixel: 16 by 16 needs 1024. The product is taken in size_t.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return false;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Eight bits a channel with alpha; rows are packed without padding, so the stride is width * 4,
  // or 64 bytes for a width of 16.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf holds its own reference to the bytes.
  g_bytes_unref(bytes);
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved != FALSE;
}

}  // namespace

bool gtk_accelerator_of(const Hotkey& hotkey, guint& key, GdkModifierType& modifiers) {
  key = gdk_keyval_from_name(hotkey.key.c_str());
  // GDK answers VoidSymbol for an unknown name. On this return `key` has already been overwritten
  // while `modifiers` is untouched, so callers use neither.
  if (key == GDK_KEY_VoidSymbol || key == 0) return false;
  guint mods = 0;
  if (hotkey.modifiers & kModControl) mods |= GDK_CONTROL_MASK;
  if (hotkey.modifiers & kModShift) mods |= GDK_SHIFT_MASK;
  if (hotkey.modifiers & kModAlt) mods |= GDK_MOD1_MASK;
  if (hotkey.modifiers & kModSuper) mods |= GDK_SUPER_MASK;
  modifiers = static_cast<GdkModifierType>(mods);
  return true;
}

// The new widgets are not shown here; the caller shows the whole tree once it is built.
void append_menu_entries(GtkMenuShell* shell, const Menu& menu, const std::shared_ptr<MenuActions>& actions,
                         GtkAccelGroup* group) {
  for (const auto& entry : menu) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        if (group != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), group);
        // Nested menus recurse with the same actions and group, so an entry behaves alike at any
        // depth.
        append_menu_entries(GTK_MENU_SHELL(submenu), entry.entries, actions, group);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
      case MenuEntry::Kind::Item:
      case MenuEntry::Kind::Native:
        widget = item_widget(entry, actions, group);
        break;
    }
    gtk_menu_shell_append(shell, widget);
  }
}

// ---- status-bar icon ---------------------------------------------------------

#ifdef CORVENLY_HAVE_APPINDICATOR

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const TrayIcon& tray,
                                           const std::shared_ptr<MenuActions>& actions,
                                           const std::string& icon_dir) {
  // The icon is named by its file's absolute path, which the status-bar
  // host and the library's own fallback icon both load. An icon theme path
  // is never set: with one, the library's search of GTK's icon path reads
  // past the end of that list.
  std::string icon_file;
  // An icon that cannot be written is not an error: icon_file stays empty and the indicator is
  // still made.
  if (tray.icon) {
    const std::string dir = private_folder(icon_dir);
    const std::string file = dir + "/" + id + "-tray.png";
    if (!dir.empty() && write_png(*tray.icon, file)) icon_file = file;
  }
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("the status-bar icon could not be made");
  std::unique_ptr<Tray> made(new Tray());
  made->indicator_ = G_OBJECT(indicator);
  made->menu_ = GTK_MENU(gtk_menu_new());
  // Takes over the floating reference, so the menu stays valid until the destructor whatever the
  // indicator does with its own.
  g_object_ref_sink(made->menu_);
  // Without an accelerator group the keys are drawn beside the items but not bound.
  append_menu_entries(GTK_MENU_SHELL(made->menu_), tray.menu, actions, nullptr);
  gtk_widget_show_all(GTK_WIDGET(made->menu_));
  app_indicator_set_title(indicator, tray.tooltip.c_str());
  app_indicator_set_menu(indicator, made->menu_);
  // An indicator starts passive, which hosts do not show, so this comes last, once title and menu
  // are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return made;
}

std::string Tray::icon() const {
  const char* icon = app_indicator_get_icon(APP_INDICATOR(indicator_));
  return icon != nullptr ? icon : "";
}

#else

// Only completes the class for this build: create fails below, so no Tray exists to be asked.
std::string Tray::icon() const { return ""; }

Result<std::unique_ptr<Tray>> Tray::create(const std::string&, const TrayIcon&, const std::shared_ptr<MenuActions>&,
                                           const std::string&) {
  return fail("this build has no status-bar icon");
}

#endif

Tray::~Tray() {
  // The indicator goes first, dropping its hold on the menu; our own reference then keeps the menu
  // valid through gtk_widget_destroy until the final unref.
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
}

// ---- global hot key ----------------------------------------------------------

#ifdef CORVENLY_HAVE_KEYBINDER

Result<std::unique_ptr<Hotkeys>> Hotkeys::create(ShortcutHandler handler, AppHandle& app) {
  if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
  keybinder_init();
  return std::unique_ptr<Hotkeys>(new Hotkeys(std::move(handler), app));
}

Result<void> Hotkeys::bind(const Hotkey& hotkey) {
  // The binding's address is handed to keybinder, so it must not move: a std::list keeps its
  // elements in place as others come and go. It is stored before the bind for the same reason.
  auto& binding = bindings_.emplace_back(Binding{this, hotkey, accelerator_text(hotkey)});
  if (!keybinder_bind(binding.text.c_str(), &Hotkeys::on_key, &binding)) {
    // Copied first, since pop_back destroys the binding that holds the text.
    const std::string text = binding.text;
    bindings_.pop_back();
    return fail("the hot key " + text + " is taken by another application");
  }
  return ok();
}

void Hotkeys::on_key(const char*, void* data) {
  auto* binding = static_cast<Binding*>(data);
  Hotkeys& self = *binding->owner;
  // Set only around the handler, so that event_time() gives the real press time to a window raised
  // from inside it; work the handler puts off until later sees GDK_CURRENT_TIME.
  self.event_time_ = keybinder_get_current_event_time();
  if (self.handler_) self.handler_(self.app_, binding->hotkey, ShortcutEvent{ShortcutState::Pressed});
  self.event_time_ = GDK_CURRENT_TIME;
}

Hotkeys::~Hotkeys() {
  // keybinder holds pointers into bindings_, so the keys are released here, before the list is
  // destroyed.
  for (const auto& binding : bindings_) keybinder_unbind(binding.text.c_str(), &Hotkeys::on_key);
}

#else

Result<std::unique_ptr<Hotkeys>> Hotkeys::create(ShortcutHandler, AppHandle&) {
  return fail("this build has no global shortcuts");
}
Result<void> Hotkeys::bind(const Hotkey&) { return fail("this build has no global shortcuts"); }
void Hotkeys::on_key(const char*, void*) {}
Hotkeys::~Hotkeys() = default;

#endif

}  // namespace corvenly::platform::gtk
