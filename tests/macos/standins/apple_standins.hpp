// Small working stand-ins of the macOS services that the macOS files call, so that those files run
// here: a run loop, Quartz event taps, a dispatch signal source and the executable's path. The
// declarations are the stand-in SDK's (tests/macos/sdk); this header is how a test plays the
// system's part: it types keys, switches a tap off, refuses a tap, names the executable.
//
// Threading: each thread has its own run loop. Keys are delivered on the thread that runs the loop
// the tap's source was added to, as the system does; the control functions may be called from any
// thread.
#pragma once
#include <ApplicationServices/ApplicationServices.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// What the program asked CGEventTapCreate for, and what became of the tap.
struct TapRecord {
  CGEventTapLocation location{};
  CGEventTapPlacement placement{};
  CGEventTapOptions options{};
  CGEventMask mask = 0;
  bool enabled = false;
  bool on_running_loop = false;  // its source has been added to a run loop that runs
  bool invalidated = false;
};

// Forgets every tap and setting (call at the start of each test).
void reset();

// The next CGEventTapCreate returns null, as without the Accessibility permission.
void refuse_taps(bool refuse);
// CGEventTapEnable(tap, true) leaves the tap switched off, as after the system has given up on it.
void refuse_reenable(bool refuse);

// The newest tap, once one has been created.
std::optional<TapRecord> last_tap();

// The integer fields of a key event: its key code and whether it is a repeat of a held key.
struct KeyCodes {
  std::int64_t key_code = 0;
  bool autorepeat = false;
};

// Types a key into the newest tap (if it is enabled and its loop runs) and waits until the tap's
// callback has returned. Returns whether the callback handed the same event back (the key goes
// on to the application in front), or nullopt when no callback ran.
std::optional<bool> type_key(CGEventType type, CGEventFlags flags, const std::u16string& chars,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same with the key code (and the repeat flag) that the event carries.
std::optional<bool> type_key(CGEventType type, CGEventFlags flags, KeyCodes codes, const std::u16string& chars = u"",
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The system switches the newest tap off (it sends the tap this event type); waits as type_key.
std::optional<bool> disable_tap(CGEventType why, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until a run loop runs with the newest tap's source on it.
bool wait_until_listening(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// What _NSGetExecutablePath reports; an empty path makes it fail.
void set_executable_path(const std::string& path);

}  // namespace standin
