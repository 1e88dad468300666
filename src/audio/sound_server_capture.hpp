// Recording straight from the desktop's sound server, where the platform has one every program
// may talk to (Linux: PulseAudio, or PipeWire's PulseAudio server). There the microphone and the
// system audio (an output's monitor) are both such sources, so no PortAudio stream and no helper
// process sits between the server and the frames. Elsewhere capture goes through PortAudio and the
// system-audio helper, and make_sound_server_capture says so by returning nothing.
//
// A sound-server capture follows the `CaptureSource` contract: frames of 10 ms at 16 kHz mono, the
// source's own rate and channels converted by `FrameConverter`; the server is asked for 10 ms
// fragments, one wake-up per frame. Threads: start() starts a detached thread that runs the
// connection's event loop and converts and queues each fragment as it arrives; stop() wakes it and
// returns at once; after stop() nothing more is queued. A lost server or source ends the thread;
// failure() then says why.
//
// Defined per platform: pulse/sound_server_capture_linux.cpp; the capture factories
// portaudio/capture_factory_mac.cpp and wasapi/capture_factory_win.cpp (platform_capture.hpp).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_types.hpp"

namespace orvalin::audio {

// The configuration that records `source` from the sound server; `is_monitor` for an output's sound,
// which stays on that output (it is never moved to a microphone when the output goes away).
inline AudioDeviceConfig sound_server_cfg(std::string source, std::string label, bool is_monitor) {
  AudioDeviceConfig cfg;
  cfg.sound_server = true;
  cfg.loopback = is_monitor;
  cfg.device_name = std::move(source);
  cfg.name = std::move(label);
  return cfg;
}

// A capture of `cfg` (a `sound_server` configuration), or null where the platform has no such path.
std::unique_ptr<CaptureSource> make_sound_server_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                         FrameQueue& queue);

}  // namespace orvalin::audio
