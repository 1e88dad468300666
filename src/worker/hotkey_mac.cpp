// macOS: a listen-only Quartz event tap for key-down events. A listen-only tap receives copies
// and cannot hold a key back, so the application in front still gets Control+S. Creating the tap
// needs the Accessibility permission; without it CGEventTapCreate returns null.
#include "worker/hotkey.hpp"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <atomic>

namespace orvalin::worker {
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
    if (type == kCGEventKeyDown && self->on_press_ && is_ctrl_s(event)) self->on_press_();
    return event;
  }

  CFMachPortRef tap_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  CFRunLoopRef loop_ = nullptr;
  OnPress on_press_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace

bool hotkey_setting_supported() { return false; }

std::unique_ptr<HotkeyListener> open_hotkey_listener(std::string&) { return std::make_unique<MacHotkeyListener>(); }

}  // namespace orvalin::worker
