/*
 * Splits a lower-cased hotkey text into a modifier prefix and a final key, checks each against
 * fixed names, and can format the result for display. The key's position is found first, because
 * "+" is both separator and possible key. A failure returns nothing and sets the error text.
 */
#include "base/hotkey_choice.hpp"

#include "base/env.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace orvalin {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::array<std::string_view, 6> NAMED_KEYS{"space", "print", "pause", "insert", "home", "end"};

// Accepts f1 to f24. The test on the first digit refuses a leading zero, so "f05" fails although
// its number is in range.
bool function_key(std::string_view k) {
  if (k.size() < 2 || k.size() > 3 || k[0] != 'f') return false;
  int n = 0;
  for (char c : k.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 24 && k[1] != '0';
}
}  // namespace

std::string HotkeyChoice::label() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  std::string k = key;
  if (!k.empty()) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  return out + k;
}

std::optional<HotkeyChoice> parse_hotkey(std::string_view text, std::string& error) {
  HotkeyChoice chosen;
  const std::string t = lower(text);
  if (t.empty() || t.size() > 40) {
    error = "MO_SCREENSHOT_HOTKEY must name a key, for example ctrl+shift+s";
    return std::nullopt;
  }
  // The last part is the key ("+" itself may be the key: "ctrl++").
  std::size_t key_at = 0;
  // A single character is the key itself, even "+". Testing this first also keeps the next
  // branch's look at the second-last character in bounds.
  if (t.size() == 1) key_at = 0;
  else if (t.back() == '+' && t[t.size() - 2] == '+') key_at = t.size() - 1;
  else if (const auto plus = t.rfind('+'); plus != std::string::npos) key_at = plus + 1;
  else key_at = 0;
  std::string key = t.substr(key_at);
  // The prefix keeps its trailing "+": "ctrl+shift+s" leaves "ctrl+shift+", and each pass takes
  // one name and its "+". "ctrl++" leaves "ctrl+" with "+" as the key.
  std::string_view mods = std::string_view(t).substr(0, key_at);
  while (!mods.empty()) {
    const auto plus = mods.find('+');
    if (plus == std::string_view::npos) {
      error = "MO_SCREENSHOT_HOTKEY: modifiers and the key are joined by +";
      return std::nullopt;
    }
    const std::string_view m = mods.substr(0, plus);
    mods.remove_prefix(plus + 1);
    // Aliases set the same flag, and repeating a modifier changes nothing.
    if (m == "ctrl" || m == "control") chosen.ctrl = true;
    else if (m == "alt" || m == "option") chosen.alt = true;
    else if (m == "shift") chosen.shift = true;
    else if (m == "super" || m == "win" || m == "cmd" || m == "meta") chosen.super = true;
    else {
      error = "MO_SCREENSHOT_HOTKEY: unknown modifier \"" + std::string(m) + "\" (ctrl, alt, shift, super)";
      return std::nullopt;
    }
  }
  // Space is outside this range and has to be written as "space". An empty key, as in "ctrl+",
  // fails all three tests.
  const bool printable = key.size() == 1 && key[0] > 0x20 && key[0] < 0x7f;
  if (!printable && !function_key(key) && std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), key) == NAMED_KEYS.end()) {
    error = "MO_SCREENSHOT_HOTKEY: \"" + key + "\" is not a key (a character, f1 to f24, space, print, pause, insert, home or end)";
    return std::nullopt;
  }
  chosen.key = std::move(key);
  return chosen;
}

std::optional<HotkeyChoice> configured_hotkey(std::string& error) {
  const auto v = env::get("MO_SCREENSHOT_HOTKEY");
  // Unset and empty both return nothing without touching the error text, which lets a caller tell
  // them from a malformed value.
  if (!v || v->empty()) return std::nullopt;
  return parse_hotkey(*v, error);
}

}  // namespace orvalin
