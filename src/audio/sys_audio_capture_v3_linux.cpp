// Linux system audio: the helper program records the monitor of the default output (PulseAudio,
// or PipeWire's PulseAudio server), so the source is offered exactly when the helper is found.
// It is run like the macOS helper (native_mac), since both speak the same output format.
#include "audio/mac_system_capture.hpp"
#include "audio/sys_audio_capture_v3.hpp"

namespace orvalin::audio {

std::optional<audio::AudioDeviceConfig> get_system_audio_cfg() {
  if (!helper_path()) return std::nullopt;
  audio::AudioDeviceConfig cfg;
  cfg.native_mac = true;
  cfg.name = "System Audio (PulseAudio)";
  cfg.channels = 1;
  cfg.samplerate = 16000;
  return cfg;
}

}  // namespace orvalin::audio
