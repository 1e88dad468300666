// Windows: a low-level keyboard hook. It sees every key press of the session and always passes
// it on (CallNextHookEx), so the application in front still gets the key; RegisterHotKey would
// take the key away from it. The hook procedure runs on the thread that installed it, inside that
// thread's message loop, and must return within the system's hook time-out, so it only hands the
// press on.
//
// The built-in "/" is matched by the character the key types on the layout in front; a chosen key
// by its virtual-key code with exactly its modifiers held, as RegisterHotKey matches, and a key
// held down fires once (its repeats are ignored, as with MOD_NOREPEAT).
#include "worker/hotkey.hpp"
#include "worker/hotkey_keys.hpp"

#include "platform/win_text.hpp"

#include <windows.h>

#include <atomic>
#include <optional>

namespace orvalin::worker {

static_assert(win_mod::ALT == MOD_ALT && win_mod::CONTROL == MOD_CONTROL && win_mod::SHIFT == MOD_SHIFT &&
              win_mod::WIN == MOD_WIN);
static_assert(VK_F1 == 0x70 && VK_F24 == 0x87 && VK_OEM_2 == 0xBF && VK_OEM_PLUS == 0xBB && VK_SNAPSHOT == 0x2C &&
              VK_PAUSE == 0x13 && VK_INSERT == 0x2D && VK_HOME == 0x24 && VK_END == 0x23 && VK_SPACE == 0x20);

namespace {
using platform::error_text;

bool down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

// The key types "/" on the keyboard layout of the window in front, with no Control, Alt or
// Windows key held (Shift may be needed on some layouts, AltGr on others).
bool types_slash(const KBDLLHOOKSTRUCT& key) {
  const bool altgr = down(VK_RMENU) && down(VK_LCONTROL);
  if (!altgr && (down(VK_CONTROL) || down(VK_MENU))) return false;
  if (down(VK_LWIN) || down(VK_RWIN)) return false;

  BYTE state[256] = {};
  if (down(VK_SHIFT)) state[VK_SHIFT] = 0x80;
  if (altgr) state[VK_CONTROL] = state[VK_MENU] = 0x80;
  const HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
  wchar_t out[4] = {};
  // Flag 0x4: translate without touching the keyboard state, so a pending dead key of the
  // application in front survives (Windows 10 1607 and later).
  const int n = ToUnicodeEx(key.vkCode, key.scanCode, state, out, 4, 0x4, layout);
  return n == 1 && out[0] == L'/';
}

// The modifiers held now, as RegisterHotKey's bits.
unsigned modifiers_held() {
  unsigned held = 0;
  if (down(VK_CONTROL)) held |= MOD_CONTROL;
  if (down(VK_MENU)) held |= MOD_ALT;
  if (down(VK_SHIFT)) held |= MOD_SHIFT;
  if (down(VK_LWIN) || down(VK_RWIN)) held |= MOD_WIN;
  return held;
}

class WinHotkeyListener final : public HotkeyListener {
 public:
  ~WinHotkeyListener() override {
    if (hook_) UnhookWindowsHookEx(hook_);
    if (active_ == this) active_ = nullptr;
  }

  bool set_hotkey(const HotkeyChoice& chosen) override {
    if (chosen == HotkeyChoice{.key = "/"}) {
      chosen_.reset();  // the built-in key, matched as it always is
      return true;
    }
    chosen_ = win_hotkey_code(chosen);
    return chosen_.has_value();
  }

  bool register_hotkey(OnPress on_press, std::string& error) override {
    on_press_ = std::move(on_press);
    thread_id_ = GetCurrentThreadId();
    // Gives this thread its message queue now, so stop() and Ctrl+C can post to it at once.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    active_ = this;
    hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &WinHotkeyListener::hook_proc, GetModuleHandleW(nullptr), 0);
    if (!hook_) {
      error = error_text("SetWindowsHookEx", GetLastError());
      active_ = nullptr;
      return false;
    }
    return true;
  }

  HotkeyEnd run(std::string& detail) override {
    SetConsoleCtrlHandler(&WinHotkeyListener::console_ctrl, TRUE);
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    SetConsoleCtrlHandler(&WinHotkeyListener::console_ctrl, FALSE);
    if (got < 0) {
      detail = error_text("GetMessage", GetLastError());
      return HotkeyEnd::failed;
    }
    return interrupted_ ? HotkeyEnd::interrupted : HotkeyEnd::stopped;
  }

  void stop() override { PostThreadMessageW(thread_id_, WM_QUIT, 0, 0); }

 private:
  static LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    WinHotkeyListener* self = active_;
    if (code == HC_ACTION && self && self->on_press_) {
      const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
      const bool press = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
      if (!self->chosen_) {
        if (press && types_slash(*key)) self->on_press_();
      } else if (key->vkCode == self->chosen_->vk) {
        // Held down, a key sends one press after another and no release in between.
        const bool repeat = press && self->chosen_held_;
        self->chosen_held_ = press;
        if (press && !repeat && modifiers_held() == self->chosen_->modifiers) self->on_press_();
      }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  // Runs on a thread the system creates for the console event.
  static BOOL WINAPI console_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    WinHotkeyListener* self = active_;
    if (!self) return FALSE;
    self->interrupted_ = true;
    PostThreadMessageW(self->thread_id_, WM_QUIT, 0, 0);
    return TRUE;
  }

  // The hook procedure carries no user pointer; one listener per process.
  static inline std::atomic<WinHotkeyListener*> active_{nullptr};

  HHOOK hook_ = nullptr;
  DWORD thread_id_ = 0;
  std::optional<WinHotkeyCode> chosen_;  // none: the built-in "/"
  bool chosen_held_ = false;             // only the hook's thread touches it
  OnPress on_press_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

bool hotkey_available(const HotkeyChoice& chosen) { return win_hotkey_code(chosen).has_value(); }

std::unique_ptr<HotkeyListener> open_hotkey_listener(std::string&) { return std::make_unique<WinHotkeyListener>(); }

}  // namespace orvalin::worker
