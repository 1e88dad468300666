// Where the voice pipeline finds its devices and how it opens them: the real PortAudio captures,
// the system-audio helper and device selection by default; tests hand in their own.
//
// The hooks are called from the service's event loop, except the two device searches, which block
// (PortAudio opens streams to test them) and run on a worker thread.
#pragma once
#include "audio/capture_types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::audio {

struct CaptureHooks {
  std::function<std::optional<AudioDeviceConfig>()> get_system_audio_cfg;
  std::function<std::optional<AudioDeviceConfig>()> get_microphone_cfg;
  std::function<std::unique_ptr<CaptureSource>(const std::string& source, const AudioDeviceConfig& cfg,
                                               FrameQueue& queue)> make_capture;
  // The system-audio helper's state for the permission watch; null where there is no such capture.
  std::function<bool(const CaptureSource&)> capture_blocked;
  static CaptureHooks platform_default();
};

}  // namespace orvalin::audio
