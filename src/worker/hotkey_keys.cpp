#include "worker/hotkey_keys.hpp"

#include <array>
#include <string_view>

namespace orvalin::worker {
namespace {

// One key of the US keyboard: what it types alone and with Shift, its Windows virtual-key code and
// its macOS key code.
struct CharKey {
  char alone;
  char shifted;  // 0: the letters (the setting names them in lower case only)
  unsigned vk;
  std::uint16_t mac;
};

constexpr std::array<CharKey, 47> CHAR_KEYS{{
    {'a', 0, 0x41, 0x00}, {'b', 0, 0x42, 0x0B}, {'c', 0, 0x43, 0x08}, {'d', 0, 0x44, 0x02},
    {'e', 0, 0x45, 0x0E}, {'f', 0, 0x46, 0x03}, {'g', 0, 0x47, 0x05}, {'h', 0, 0x48, 0x04},
    {'i', 0, 0x49, 0x22}, {'j', 0, 0x4A, 0x26}, {'k', 0, 0x4B, 0x28}, {'l', 0, 0x4C, 0x25},
    {'m', 0, 0x4D, 0x2E}, {'n', 0, 0x4E, 0x2D}, {'o', 0, 0x4F, 0x1F}, {'p', 0, 0x50, 0x23},
    {'q', 0, 0x51, 0x0C}, {'r', 0, 0x52, 0x0F}, {'s', 0, 0x53, 0x01}, {'t', 0, 0x54, 0x11},
    {'u', 0, 0x55, 0x20}, {'v', 0, 0x56, 0x09}, {'w', 0, 0x57, 0x0D}, {'x', 0, 0x58, 0x07},
    {'y', 0, 0x59, 0x10}, {'z', 0, 0x5A, 0x06},
    {'1', '!', 0x31, 0x12}, {'2', '@', 0x32, 0x13}, {'3', '#', 0x33, 0x14}, {'4', '$', 0x34, 0x15},
    {'5', '%', 0x35, 0x17}, {'6', '^', 0x36, 0x16}, {'7', '&', 0x37, 0x1A}, {'8', '*', 0x38, 0x1C},
    {'9', '(', 0x39, 0x19}, {'0', ')', 0x30, 0x1D},
    {'`', '~', 0xC0, 0x32},   // VK_OEM_3
    {'-', '_', 0xBD, 0x1B},   // VK_OEM_MINUS
    {'=', '+', 0xBB, 0x18},   // VK_OEM_PLUS
    {'[', '{', 0xDB, 0x21},   // VK_OEM_4
    {']', '}', 0xDD, 0x1E},   // VK_OEM_6
    {'\\', '|', 0xDC, 0x2A},  // VK_OEM_5
    {';', ':', 0xBA, 0x29},   // VK_OEM_1
    {'\'', '"', 0xDE, 0x27},  // VK_OEM_7
    {',', '<', 0xBC, 0x2B},   // VK_OEM_COMMA
    {'.', '>', 0xBE, 0x2F},   // VK_OEM_PERIOD
    {'/', '?', 0xBF, 0x2C},   // VK_OEM_2
}};

struct NamedKey {
  std::string_view name;
  unsigned vk;
  std::uint16_t mac;
};

constexpr std::array<NamedKey, 6> NAMED_KEYS{{
    {"space", 0x20, 0x31},
    {"print", 0x2C, 0x69},   // VK_SNAPSHOT; F13 on a Mac
    {"pause", 0x13, 0x71},   // VK_PAUSE; F15 on a Mac
    {"insert", 0x2D, 0x72},  // VK_INSERT; Help on a Mac
    {"home", 0x24, 0x73},
    {"end", 0x23, 0x77},
}};

// macOS key codes of F1 to F20 (the function keys are not in order there).
constexpr std::array<std::uint16_t, 20> MAC_FUNCTION_KEYS{0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D,
                                                          0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A};

// "f1" to "f24" as 1 to 24; 0 for any other key.
int function_key(const std::string& key) {
  if (key.size() < 2 || key[0] != 'f') return 0;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 24 ? n : 0;
}

// The key that types the choice's character, and whether Shift is part of typing it.
const CharKey* char_key(const HotkeyChoice& chosen, bool& with_shift) {
  if (chosen.key.size() != 1) return nullptr;
  const char c = chosen.key[0];
  for (const CharKey& k : CHAR_KEYS) {
    if (k.alone == c || (k.shifted != 0 && k.shifted == c)) {
      with_shift = k.alone != c;
      return &k;
    }
  }
  return nullptr;
}

const NamedKey* named_key(const HotkeyChoice& chosen) {
  for (const NamedKey& k : NAMED_KEYS) {
    if (k.name == chosen.key) return &k;
  }
  return nullptr;
}

}  // namespace

std::optional<WinHotkeyCode> win_hotkey_code(const HotkeyChoice& chosen) {
  WinHotkeyCode code;
  bool with_shift = false;
  if (const CharKey* k = char_key(chosen, with_shift)) code.vk = k->vk;
  else if (const NamedKey* n = named_key(chosen)) code.vk = n->vk;
  else if (const int f = function_key(chosen.key)) code.vk = 0x70 + static_cast<unsigned>(f - 1);  // VK_F1 ...
  else return std::nullopt;
  if (chosen.ctrl) code.modifiers |= win_mod::CONTROL;
  if (chosen.alt) code.modifiers |= win_mod::ALT;
  if (chosen.shift || with_shift) code.modifiers |= win_mod::SHIFT;
  if (chosen.super) code.modifiers |= win_mod::WIN;
  return code;
}

std::optional<MacHotkeyCode> mac_hotkey_code(const HotkeyChoice& chosen) {
  MacHotkeyCode code;
  bool with_shift = false;
  if (const CharKey* k = char_key(chosen, with_shift)) code.key_code = k->mac;
  else if (const NamedKey* n = named_key(chosen)) code.key_code = n->mac;
  else if (const int f = function_key(chosen.key); f >= 1 && f <= static_cast<int>(MAC_FUNCTION_KEYS.size())) {
    code.key_code = MAC_FUNCTION_KEYS[static_cast<std::size_t>(f - 1)];
  } else {
    return std::nullopt;
  }
  if (chosen.ctrl) code.flags |= mac_flag::CONTROL;
  if (chosen.alt) code.flags |= mac_flag::OPTION;
  if (chosen.shift || with_shift) code.flags |= mac_flag::SHIFT;
  if (chosen.super) code.flags |= mac_flag::COMMAND;
  return code;
}

}  // namespace orvalin::worker
