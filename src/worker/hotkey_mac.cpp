// macOS: a listen-only Quartz event tap for key-down events. A listen-only tap receives copies
// and cannot hold a key back, so the application in front still gets the key. Creating the tap
// needs the Accessibility permission; without it CGEventTapCreate returns null.
//
// The built-in Control+S is matched by the character, a chosen key by its key code with exactly
// its modifiers held; a key held down fires once (its repeats are ignored).
#include "worker/hotkey.hpp"
#include "worker/hotkey_keys.hpp"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <atomic>
#include <optional>

namespace orvalin::worker {

static_assert(mac_flag::SHIFT == kCGEventFlagMaskShift && mac_flag::CONTROL == kCGEventFlagMaskControl &&
              mac_flag::OPTION == kCGEventFlagMaskAlternate && mac_flag::COMMAND == kCGEventFlagMaskCommand);

namespace {

// Control+S and no other modifier. The character is checked rather than the key position, so
// the hotkey follows the keyboard layout: with Control held the system reports the control
// character DC3 (0x13) for the key that types "s".
bool is_ctrl_s(CGEventRef event) {
  const CGEventFlags flags = CGEventGetFlags(event);
  if (!(flags & kCGEventFlagMaskControl)) return false;
  if (flags & (kCGEventFlagMaskCommand | kCGEventFlagMaskAlternate | kCGEventFlagMaskShift)) return false;
  UniChar chars[4] = {};
  UniCharCount length = 0;
  CGEventKeyboardGetUnicodeString(event, 4, &length, chars);
  return length == 1 && (chars[0] == 0x13 || chars[0] == 's' || chars[0] == 'S');
}

// The chosen key, pressed (not repeated) with exactly its modifiers; Caps Lock, Fn and the
// keypad flag do not count.
bool is_chosen(CGEventRef event, const MacHotkeyCode& chosen) {
  if (CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0) return false;
  if (CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) != chosen.key_code) return false;
  return (CGEventGetFlags(event) & mac_flag::ALL) == chosen.flags;
}

class MacHotkeyListener final : public HotkeyListener {
 public:
  ~MacHotkeyListener() override {
    if (source_) {
      CFRunLoopRemoveSource(loop_, source_, kCFRunLoopCommonModes);
      CFRelease(source_);
    }
    if (tap_) {
      CGEventTapEnable(tap_, false);
      CFMachPortInvalidate(tap_);
      CFRelease(tap_);
    }
  }

  bool set_hotkey(const HotkeyChoice& chosen) override {
    if (chosen == HotkeyChoice{.ctrl = true, .key = "s"}) {
      chosen_.reset();  // the built-in key, matched as it always is
      return true;
    }
    chosen_ = mac_hotkey_code(chosen);
    return chosen_.has_value();
  }

  bool register_hotkey(OnPress on_press, std::string& error) override {
    on_press_ = std::move(on_press);
    tap_ = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                            CGEventMaskBit(kCGEventKeyDown), &MacHotkeyListener::on_event, this);
    if (!tap_) {
      error = "CGEventTapCreate refused the keyboard tap";
      return false;
    }
    source_ = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap_, 0);
    if (!source_) {
      error = "cannot attach the keyboard tap to the run loop";
      return false;
    }
    loop_ = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop_, source_, kCFRunLoopCommonModes);
    CGEventTapEnable(tap_, true);
    return true;
  }

  HotkeyEnd run(std::string& detail) override {
    // Ctrl+C in the terminal stops the run loop from a dispatch queue instead of killing the
    // process, so the worker can say goodbye.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &previous);
    dispatch_source_t sigint =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGINT, 0, dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0));
    dispatch_source_set_event_handler_f(sigint, &MacHotkeyListener::on_sigint);
    dispatch_set_context(sigint, this);
    dispatch_resume(sigint);

    CFRunLoopRun();

    dispatch_source_cancel(sigint);
    dispatch_release(sigint);
    sigaction(SIGINT, &previous, nullptr);
    if (failed_) {
      detail = "the keyboard tap was switched off and could not be switched on again";
      return HotkeyEnd::failed;
    }
    return interrupted_ ? HotkeyEnd::interrupted : HotkeyEnd::stopped;
  }

  void stop() override {
    if (loop_) CFRunLoopStop(loop_);
  }

 private:
  static void on_sigint(void* context) {
    auto* self = static_cast<MacHotkeyListener*>(context);
    self->interrupted_ = true;
    self->stop();
  }

  static CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* context) {
    auto* self = static_cast<MacHotkeyListener*>(context);
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
      // The system switches a tap off when it lags or on secure input; switch it back on.
      CGEventTapEnable(self->tap_, true);
      if (!CGEventTapIsEnabled(self->tap_)) {
        self->failed_ = true;
        self->stop();
      }
      return event;
    }
    if (type == kCGEventKeyDown && self->on_press_ &&
        (self->chosen_ ? is_chosen(event, *self->chosen_) : is_ctrl_s(event))) {
      self->on_press_();
    }
    return event;
  }

  CFMachPortRef tap_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  CFRunLoopRef loop_ = nullptr;
  OnPress on_press_;
  std::optional<MacHotkeyCode> chosen_;  // none: the built-in Control+S
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace

bool hotkey_available(const HotkeyChoice& chosen) { return mac_hotkey_code(chosen).has_value(); }

std::unique_ptr<HotkeyListener> open_hotkey_listener(std::string&) { return std::make_unique<MacHotkeyListener>(); }

}  // namespace orvalin::worker
