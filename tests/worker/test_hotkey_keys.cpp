// The key codes a chosen hotkey becomes on Windows and macOS: the codes themselves for a few keys
// of each kind, and over every key the setting accepts, that each has its code and no two share one
// (but for Print and Pause, which a Mac has as F13 and F15).
#include "worker/hotkey_keys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace orvalin::worker {
namespace {

HotkeyChoice parsed(const char* text) {
  std::string error;
  auto chosen = parse_hotkey(text, error);
  EXPECT_TRUE(chosen) << text << ": " << error;
  return chosen.value_or(HotkeyChoice{});
}

TEST(HotkeyKeys, EachKindOfKeyHasItsCodeOnWindowsAndMacOS) {
  using namespace win_mod;
  const struct {
    const char* text;
    WinHotkeyCode win;
    std::optional<MacHotkeyCode> mac;
  } cases[] = {
      {"ctrl+shift+s", {CONTROL | SHIFT, 'S'}, MacHotkeyCode{0x01, mac_flag::CONTROL | mac_flag::SHIFT}},
      {"alt+f9", {ALT, 0x78}, MacHotkeyCode{0x65, mac_flag::OPTION}},
      {"super+z", {WIN, 'Z'}, MacHotkeyCode{0x06, mac_flag::COMMAND}},
      {"ctrl+0", {CONTROL, '0'}, MacHotkeyCode{0x1D, mac_flag::CONTROL}},
      {"/", {0, 0xBF}, MacHotkeyCode{0x2C, 0}},
      // A character typed with Shift is its key with Shift, named or not.
      {"?", {SHIFT, 0xBF}, MacHotkeyCode{0x2C, mac_flag::SHIFT}},
      {"shift+?", {SHIFT, 0xBF}, MacHotkeyCode{0x2C, mac_flag::SHIFT}},
      {"ctrl++", {CONTROL | SHIFT, 0xBB}, MacHotkeyCode{0x18, mac_flag::CONTROL | mac_flag::SHIFT}},
      {"ctrl+alt+space", {CONTROL | ALT, 0x20}, MacHotkeyCode{0x31, mac_flag::CONTROL | mac_flag::OPTION}},
      {"print", {0, 0x2C}, MacHotkeyCode{0x69, 0}},  // F13 on a Mac
      {"pause", {0, 0x13}, MacHotkeyCode{0x71, 0}},  // F15
      {"insert", {0, 0x2D}, MacHotkeyCode{0x72, 0}},
      {"shift+home", {SHIFT, 0x24}, MacHotkeyCode{0x73, mac_flag::SHIFT}},
      {"end", {0, 0x23}, MacHotkeyCode{0x77, 0}},
      {"f1", {0, 0x70}, MacHotkeyCode{0x7A, 0}},
      {"f20", {0, 0x83}, MacHotkeyCode{0x5A, 0}},
      // A Mac keyboard stops at F20.
      {"ctrl+f24", {CONTROL, 0x87}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HotkeyChoice chosen = parsed(c.text);
    EXPECT_EQ(win_hotkey_code(chosen), c.win);
    EXPECT_EQ(mac_hotkey_code(chosen), c.mac);
  }
}

// Every key the setting accepts, without modifiers.
std::vector<std::string> every_key() {
  std::vector<std::string> keys;
  for (char c = 0x21; c < 0x7f; ++c) {
    if (c < 'A' || c > 'Z') keys.emplace_back(1, c);  // the setting names letters in lower case
  }
  for (int f = 1; f <= 24; ++f) keys.push_back("f" + std::to_string(f));
  for (const char* named : {"space", "print", "pause", "insert", "home", "end"}) keys.emplace_back(named);
  return keys;
}

TEST(HotkeyKeys, EveryAcceptedKeyHasACodeOfItsOwn) {
  std::map<std::pair<unsigned, unsigned>, std::string> win_seen;
  std::map<std::pair<std::uint16_t, std::uint64_t>, std::string> mac_seen;
  for (const std::string& key : every_key()) {
    SCOPED_TRACE(key);
    std::string error;
    const auto chosen = parse_hotkey(key, error);
    ASSERT_TRUE(chosen) << error;
    const auto win = win_hotkey_code(*chosen);
    ASSERT_TRUE(win);
    const auto [w, win_new] = win_seen.emplace(std::pair{win->vk, win->modifiers}, key);
    EXPECT_TRUE(win_new) << "same Windows key as \"" << w->second << "\"";

    const auto mac = mac_hotkey_code(*chosen);
    const bool beyond_f20 = key.size() == 3 && key[0] == 'f' && key > "f20";
    if (beyond_f20) {
      EXPECT_FALSE(mac);
      continue;
    }
    ASSERT_TRUE(mac);
    if (key == "print" || key == "pause") continue;  // a Mac's F13 and F15 (above)
    const auto [m, mac_new] = mac_seen.emplace(std::pair{mac->key_code, mac->flags}, key);
    EXPECT_TRUE(mac_new) << "same Mac key as \"" << m->second << "\"";
  }
}

}  // namespace
}  // namespace orvalin::worker
