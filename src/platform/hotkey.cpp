/*
 * Turns text such as "Ctrl+Shift+F5" into modifier bits, one X key name and an id, and turns that
 * result back into accelerator text. Parsing splits at each "+", tries a part as a modifier first
 * and as a key second, and fails at the first part that fits neither. The id is computed last,
 * from the finished accelerator text, whose fixed modifier order gives "Shift+Ctrl+A" and
 * "Ctrl+Shift+A" one id.
 */
#include "platform/hotkey.hpp"

#include <array>
#include <optional>
#include <utility>

#include "common/text.hpp"

namespace corvenly::platform {
namespace {

// Several texts may lead to one key, as "esc" and "escape" do. The lookup compares exactly against
// lowered input, so an entry with a capital in its text would never match.
struct Name {
  std::string_view text;  // lower case
  std::string_view key;
};

// Keys by their accelerator names, lower case, with the X key name.
constexpr std::array kNamedKeys = {
    Name{"space", "space"},         Name{"enter", "Return"},        Name{"return", "Return"},
    Name{"tab", "Tab"},             Name{"escape", "Escape"},       Name{"esc", "Escape"},
    Name{"backspace", "BackSpace"}, Name{"delete", "Delete"},       Name{"del", "Delete"},
    Name{"insert", "Insert"},       Name{"home", "Home"},           Name{"end", "End"},
    Name{"pageup", "Page_Up"},      Name{"pagedown", "Page_Down"},  Name{"up", "Up"},
    Name{"down", "Down"},           Name{"left", "Left"},           Name{"right", "Right"},
    Name{"plus", "plus"},           Name{"-", "minus"},             Name{"=", "equal"},
    Name{",", "comma"},             Name{".", "period"},            Name{"/", "slash"},
    Name{";", "semicolon"},         Name{"'", "apostrophe"},        Name{"[", "bracketleft"},
    Name{"]", "bracketright"},      Name{"\\", "backslash"},        Name{"`", "grave"},
};

std::optional<std::uint32_t> modifier_of(std::string_view lower) {
  if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
    return kModControl;
  }
  if (lower == "shift") return kModShift;
  if (lower == "alt" || lower == "option") return kModAlt;
  if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") return kModSuper;
  return std::nullopt;
}

std::optional<std::string> key_of(std::string_view lower) {
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9'))) {
    return std::string(lower);
  }
  // A lone "f" was already taken as a letter above. At most two characters follow the "f" here, so
  // the number cannot overflow: "f12" gives 1, then 12, then "F12".
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (char c : lower.substr(1)) {
      // This returns without looking in the table, so a named key of two or three characters
      // starting with "f" would have to be matched before this block.
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    // The first digit may not be zero, so "f5" is a key while "f05" and "f0" are not; "f25" lies
    // past the range.
    if (lower[1] != '0' && number >= 1 && number <= 24) return "F" + std::to_string(number);
    return std::nullopt;
  }
  for (const auto& name : kNamedKeys) {
    if (name.text == lower) return std::string(name.key);
  }
  return std::nullopt;
}

// FNV-1a over the accelerator text: equal hot keys, equal ids.
std::uint32_t id_of(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    // The cast keeps a byte above 0x7F from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<Hotkey> parse_hotkey(std::string_view text) {
  Hotkey hotkey;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // Empty text still yields one empty part, as does a trailing "+". "Ctrl++" therefore fails,
    // and the plus key is written "Ctrl+Plus".
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    const std::string lower = text::to_lower_ascii(part);
    if (part.empty()) return fail(quoted(text) + " is not a hot key: it has an empty part");
    // Nothing may follow the key, not even a modifier: "Space+Ctrl" fails at "Ctrl".
    if (have_key) return fail(quoted(text) + " is not a hot key: the key " + quoted(part) + " must come last");
    if (auto modifier = modifier_of(lower)) {
      // Repeating a modifier, or naming it twice by different words, sets the same bit again and
      // changes nothing.
      hotkey.modifiers |= *modifier;
    } else if (auto key = key_of(lower)) {
      hotkey.key = std::move(*key);
      have_key = true;
    } else {
      return fail(quoted(text) + " is not a hot key: unknown part " + quoted(part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return fail(quoted(text) + " is not a hot key: it names no key");
  hotkey.id = id_of(accelerator_text(hotkey));
  return hotkey;
}

std::string accelerator_text(const Hotkey& hotkey) {
  std::string out;
  if (hotkey.modifiers & kModControl) out += "<Ctrl>";
  if (hotkey.modifiers & kModShift) out += "<Shift>";
  if (hotkey.modifiers & kModAlt) out += "<Alt>";
  if (hotkey.modifiers & kModSuper) out += "<Super>";
  return out + hotkey.key;
}

}  // namespace corvenly::platform
