#pragma once
// Hot keys and accelerators from their text form ("CmdOrCtrl+Shift+Space"):
// modifiers and one key, joined by "+", in any order and letter case.
// "CmdOrCtrl" and "CommandOrControl" mean Control here; "Cmd", "Command",
// "Super" and "Meta" mean the Super key. Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::platform {

enum HotkeyModifier : std::uint32_t {
  kModControl = 1u << 0,
  kModShift = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Hotkey {
  std::uint32_t modifiers = 0;  // HotkeyModifier bits
  std::string key;              // the X key name: "space", "a", "F5", "Return"
  std::uint32_t id = 0;         // derived from modifiers and key
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The hot key, or an error naming the part that is not understood (an empty
// part, an unknown name, a second key, no key).
Result<Hotkey> parse_hotkey(std::string_view text);

// The X11/GTK accelerator text, modifiers in a fixed order:
// "<Ctrl><Shift>space".
std::string accelerator_text(const Hotkey& hotkey);

enum class ShortcutState : std::uint8_t { Pressed, Released };

struct ShortcutEvent {
  ShortcutState state = ShortcutState::Pressed;
};

}  // namespace corvenly::platform
