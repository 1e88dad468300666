// The screenshot hotkey as the user writes it in MO_SCREENSHOT_HOTKEY: modifiers and one key
// joined by "+", case-insensitive ("ctrl+shift+s", "alt+f9", "/"). Without the setting the
// platform's own key stays (see the worker).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvalin {

struct HotkeyChoice {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  // The key: one printable ASCII character in lower case ("s", "/"), or a function key "f1" to
  // "f24", or one of "space", "print", "pause", "insert", "home", "end".
  std::string key;

  // How pages and the log name it: "Ctrl+Shift+S", "/", "F9".
  std::string label() const;
  bool operator==(const HotkeyChoice&) const = default;
};

// Nothing, with `error` saying why, for a text that names no key this way.
std::optional<HotkeyChoice> parse_hotkey(std::string_view text, std::string& error);

// MO_SCREENSHOT_HOTKEY, when set and well formed (a malformed one is nothing, with `error`).
std::optional<HotkeyChoice> configured_hotkey(std::string& error);

}  // namespace orvalin
