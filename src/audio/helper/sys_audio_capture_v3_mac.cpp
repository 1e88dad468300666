// macOS system audio: the helper program `loopcatch` records what the computer plays through
// ScreenCaptureKit, so the source is offered exactly when the helper can be used. PortAudio's
// loopback search is never tried here: Core Audio has no loopback device to find.
#include "audio/helper/mac_system_capture.hpp"
#include "audio/platform_capture.hpp"

namespace orvalin::audio {

std::optional<audio::AudioDeviceConfig> get_system_audio_cfg() {
  if (!native_mac_available()) return std::nullopt;
  audio::AudioDeviceConfig cfg;
  cfg.native_mac = true;
  cfg.name = "System Audio (macOS)";
  cfg.channels = 1;
  cfg.samplerate = 16000;
  return cfg;  // no device: the helper's output format is fixed
}

}  // namespace orvalin::audio
