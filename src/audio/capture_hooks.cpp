#include "audio/capture_hooks.hpp"

#include "audio/audio_capture.hpp"
#include "audio/mac_system_capture.hpp"
#include "audio/mic_audio_capture.hpp"
#include "audio/sys_audio_capture_v3.hpp"

namespace orvalin::audio {

CaptureHooks CaptureHooks::platform_default() {
  CaptureHooks h;
  h.get_system_audio_cfg = [] { return audio::get_system_audio_cfg(); };
  h.get_microphone_cfg = [] { return audio::get_microphone_cfg(); };
  h.make_capture = [](const std::string& source, const AudioDeviceConfig& cfg,
                      FrameQueue& queue) -> std::unique_ptr<CaptureSource> {
    if (source == "system" && cfg.native_mac) return std::make_unique<MacSystemCapture>(source, cfg, queue);
    return std::make_unique<AudioCapture>(source, cfg, queue);
  };
  h.capture_blocked = [](const CaptureSource& c) {
    const auto* mac = dynamic_cast<const MacSystemCapture*>(&c);
    return mac != nullptr && mac->permission_blocked();
  };
  return h;
}

}  // namespace orvalin::audio
