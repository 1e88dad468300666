// What each platform gives the capture hooks (capture_hooks.cpp): the microphone and the system
// audio chosen when the user has chosen none, and the capture of a configuration the sound server
// does not record. Blocking where they search (they ask the sound server, or open streams to test
// a device); called once per start of the voice pipeline, on one thread.
//
// Defined per platform: Linux in pulse/ (sound_server_capture_linux.cpp,
// sys_audio_capture_v3_linux.cpp), macOS in portaudio/capture_factory_mac.cpp and
// helper/sys_audio_capture_v3_mac.cpp, Windows in wasapi/ (capture_factory_win.cpp,
// sys_audio_capture_v3_win.cpp).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_types.hpp"

namespace orvalin::audio {

// What the computer plays, as a capture configuration, or null when it cannot be recorded: on
// Linux the monitor of the sound server's default output; on macOS the system-audio helper's
// configuration (`native_mac`) when the helper is there; on Windows the search of
// sys_audio_capture_v3.hpp (WASAPI loopback first).
std::optional<AudioDeviceConfig> get_system_audio_cfg();

// The microphone chosen when the user has chosen none: on Linux the sound server's default source
// (whatever the server's default is, as any program recording "the default input" would get);
// elsewhere the PortAudio selection.
std::optional<AudioDeviceConfig> default_microphone_cfg();

// A capture of a device the sound server does not record: a PortAudio stream where capture goes
// through PortAudio (on Windows, WASAPI for an endpoint chosen through it); null on Linux, where
// every device is recorded from the sound server (the program there carries no PortAudio).
std::unique_ptr<CaptureSource> make_device_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                   FrameQueue& queue);

}  // namespace orvalin::audio
