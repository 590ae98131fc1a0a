/*
 * Makes menu entries as plain values and assembles the standard application menu from them. Each
 * factory starts from a default entry and fills in just the fields its kind uses, so the others
 * keep their defaults. Submenus own their entries by value, which makes a whole menu one tree that
 * can be copied or moved.
 */
#include "platform/menu.hpp"

#include <utility>

namespace corvenly::platform {

namespace {

// Absent text and text that does not parse both give none. The parse error is dropped, so a bad
// accelerator costs an entry its shortcut and not its place in the menu.
std::optional<Hotkey> parsed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto hotkey = parse_hotkey(*text);
  if (!hotkey) return std::nullopt;
  return std::move(*hotkey);
}

}  // namespace

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled,
                          std::optional<std::string_view> accelerator) {
  MenuEntry entry;
  entry.kind = Kind::Item;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.enabled = enabled;
  entry.accelerator = parsed(accelerator);
  return entry;
}

// The id stays empty, since the action says what the entry does, and the entry stays enabled by
// default.
MenuEntry MenuEntry::native(NativeAction action, std::string text, std::optional<std::string_view> accelerator) {
  MenuEntry entry;
  entry.kind = Kind::Native;
  entry.action = action;
  entry.text = std::move(text);
  entry.accelerator = parsed(accelerator);
  return entry;
}

MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = Kind::Separator;
  return entry;
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> entries) {
  MenuEntry entry;
  entry.kind = Kind::Submenu;
  entry.text = std::move(text);
  entry.entries = std::move(entries);
  return entry;
}

// Both checks come before the insertion, so a failure leaves the submenu as it was.
Result<void> insert_into_submenu(MenuEntry& submenu, std::size_t position, MenuEntry entry) {
  if (submenu.kind != MenuEntry::Kind::Submenu) return fail("the menu entry is not a submenu");
  // A position equal to the size is allowed and appends: with two entries, 2 puts the new one last
  // and 3 fails.
  if (position > submenu.entries.size()) {
    return fail("position " + std::to_string(position) + " is past the end of the submenu \"" + submenu.text +
                "\" (" + std::to_string(submenu.entries.size()) + " entries)");
  }
  // Insertion shifts the later entries and may reallocate, so references into this submenu's
  // entries do not outlive it.
  submenu.entries.insert(submenu.entries.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return ok();
}

Menu standard_app_menu(std::string_view product_name) {
  const std::string name(product_name);
  using A = NativeAction;
  return {
      MenuEntry::submenu(name, {MenuEntry::native(A::About, "About " + name), MenuEntry::separator(),
                                MenuEntry::native(A::Quit, "Quit " + name, "CmdOrCtrl+Q")}),
      MenuEntry::submenu("Edit",
                         {MenuEntry::native(A::Undo, "Undo", "CmdOrCtrl+Z"),
                          MenuEntry::native(A::Redo, "Redo", "CmdOrCtrl+Shift+Z"), MenuEntry::separator(),
                          MenuEntry::native(A::Cut, "Cut", "CmdOrCtrl+X"),
                          MenuEntry::native(A::Copy, "Copy", "CmdOrCtrl+C"),
                          MenuEntry::native(A::Paste, "Paste", "CmdOrCtrl+V"),
                          MenuEntry::native(A::SelectAll, "Select All", "CmdOrCtrl+A")}),
      MenuEntry::submenu("View", {MenuEntry::native(A::ToggleFullScreen, "Toggle Full Screen", "F11")}),
      MenuEntry::submenu("Window", {MenuEntry::native(A::Minimize, "Minimize"), MenuEntry::native(A::Zoom, "Zoom"),
                                    MenuEntry::separator(), MenuEntry::native(A::CloseWindow, "Close Window")}),
  };
}

}  // namespace corvenly::platform
