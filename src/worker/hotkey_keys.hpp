// The key codes that Windows and macOS take for a chosen hotkey (base/hotkey_choice.hpp), as plain
// numbers so that the tables build and are checked on every system; hotkey_win.cpp and
// hotkey_mac.cpp check the numbers against the system's own headers when they compile.
//
// Characters are placed where the US keyboard has them: a character typed with Shift there ("?",
// "+", "!") is its key with Shift added. On Windows the letters follow the keyboard layout in use
// (the system names the key that types "z" VK_Z on every layout); on macOS every key code is a
// position on the keyboard, so on another layout a letter is the key in the US letter's place.
#pragma once
#include "base/hotkey_choice.hpp"

#include <cstdint>
#include <optional>

namespace orvalin::worker {

// RegisterHotKey's modifier bits (winuser.h); the hook compares the keys held with them.
namespace win_mod {
inline constexpr unsigned ALT = 0x0001;
inline constexpr unsigned CONTROL = 0x0002;
inline constexpr unsigned SHIFT = 0x0004;
inline constexpr unsigned WIN = 0x0008;
}  // namespace win_mod

struct WinHotkeyCode {
  unsigned modifiers = 0;  // win_mod bits
  unsigned vk = 0;         // the virtual-key code
  bool operator==(const WinHotkeyCode&) const = default;
};

// Nothing for a key Windows has no code for (every key the setting accepts has one).
std::optional<WinHotkeyCode> win_hotkey_code(const HotkeyChoice& chosen);

// Quartz event flags of the four modifiers (CGEventTypes.h).
namespace mac_flag {
inline constexpr std::uint64_t SHIFT = 0x00020000;
inline constexpr std::uint64_t CONTROL = 0x00040000;
inline constexpr std::uint64_t OPTION = 0x00080000;
inline constexpr std::uint64_t COMMAND = 0x00100000;
inline constexpr std::uint64_t ALL = SHIFT | CONTROL | OPTION | COMMAND;
}  // namespace mac_flag

struct MacHotkeyCode {
  std::uint16_t key_code = 0;  // the event's kCGKeyboardEventKeycode
  std::uint64_t flags = 0;     // mac_flag bits
  bool operator==(const MacHotkeyCode&) const = default;
};

// Nothing for a key a Mac keyboard lacks (F21 to F24). A PC keyboard's Print, Pause and Insert
// reach macOS as F13, F15 and Help, and are taken as those.
std::optional<MacHotkeyCode> mac_hotkey_code(const HotkeyChoice& chosen);

}  // namespace orvalin::worker
