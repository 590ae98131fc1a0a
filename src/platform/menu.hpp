#pragma once
// Menus as plain data: the application menu and the status-bar menu are
// built from this model by the backend. Items of ours send a menu event with
// their id when chosen; the standard menu's own items act natively and send
// nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/hotkey.hpp"

namespace corvenly::platform {

enum class NativeAction : std::uint8_t {
  About,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Zoom,
  CloseWindow,
};

struct MenuEntry {
  enum class Kind : std::uint8_t { Item, Native, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;    // Item
  std::string text;  // Item, Native, Submenu
  bool enabled = true;
  std::optional<Hotkey> accelerator;  // Item, Native: shown beside the text
  NativeAction action = NativeAction::About;  // Native
  std::vector<MenuEntry> entries;     // Submenu

  // An item of ours. An accelerator text that does not parse gives none.
  static MenuEntry item(std::string id, std::string text, bool enabled = true,
                        std::optional<std::string_view> accelerator = std::nullopt);
  static MenuEntry native(NativeAction action, std::string text,
                          std::optional<std::string_view> accelerator = std::nullopt);
  static MenuEntry separator();
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> entries);
};

using Menu = std::vector<MenuEntry>;

// Inserts `entry` at `position` of `submenu`'s entries; fails when
// `submenu` is not a submenu or the position lies past its end.
Result<void> insert_into_submenu(MenuEntry& submenu, std::size_t position, MenuEntry entry);

// This platform's standard application menu: the application submenu
// (About, Quit), then Edit, View and Window.
Menu standard_app_menu(std::string_view product_name);

struct MenuEvent {
  std::string id;
};

}  // namespace corvenly::platform
