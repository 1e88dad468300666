// The macOS Screen Recording permission, which the system-audio helper and screen grabs need.
//
// CoreGraphics is loaded at run time, so the program starts on systems where the calls are absent
// and a failure to load is only logged. Elsewhere there is no such permission: both functions
// answer true without loading anything. Any thread may call them; neither throws.
#pragma once

namespace orvalin::audio {

inline constexpr const char* CG_PATH = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

// Whether the permission is granted, without ever showing a prompt. A state that cannot be
// learned counts as granted (warning "CGPreflightScreenCaptureAccess failed: ...").
bool screen_recording_granted();

// Asks for the permission: the system shows its prompt only while the user has not decided yet.
// True when granted. False when refused, undecided, or the call failed (warning
// "CGRequestScreenCaptureAccess failed: ...").
bool request_screen_recording();

// Opens the Screen Recording pane of the system settings without waiting for it; a failure is
// logged (warning "open Screen Recording settings failed"). Nothing where there is no such pane.
void open_screen_recording_settings();

}  // namespace orvalin::audio
