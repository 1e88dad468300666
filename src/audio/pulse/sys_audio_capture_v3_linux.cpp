// Linux system audio: the monitor of the sound server's default output (PulseAudio, or PipeWire's
// PulseAudio server), recorded straight from the server; offered when the server answers and has
// a default output.
#include "audio/pulse/pulse_server_linux.hpp"
#include "audio/sound_server_capture.hpp"
#include "audio/platform_capture.hpp"

namespace orvalin::audio {

std::optional<audio::AudioDeviceConfig> get_system_audio_cfg() {
  const PulseServerView view = ask_pulse_server();
  for (std::size_t i = 0; i < view.sinks.size(); ++i) {
    if (view.sinks[i].name == view.default_sink) {
      return sound_server_cfg(view.monitors[i].name, "System Audio (" + view.sinks[i].label + ")", true);
    }
  }
  return std::nullopt;
}

}  // namespace orvalin::audio
