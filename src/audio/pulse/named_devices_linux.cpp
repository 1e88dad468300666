// Linux: the PulseAudio server's sources and sinks (PipeWire's PulseAudio server answers the
// same). A chosen device is recorded straight from the server: an input directly, an output
// through its monitor source.
#include "audio/named_devices.hpp"

#include "audio/pulse/pulse_server_linux.hpp"
#include "audio/sound_server_capture.hpp"

namespace orvalin::audio {

NamedDevices list_named_devices() {
  const PulseServerView view = ask_pulse_server();
  NamedDevices out;
  out.error = view.error;
  for (const auto& d : view.sources) out.inputs.push_back({d.name, d.label, d.name == view.default_source});
  for (const auto& d : view.sinks) out.outputs.push_back({d.name, d.label, d.name == view.default_sink});
  return out;
}

std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  const PulseServerView view = ask_pulse_server();
  for (const auto& d : view.sources) {
    if (d.name == name) return sound_server_cfg(d.name, d.label, false);
  }
  return std::nullopt;
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string& name) {
  const PulseServerView view = ask_pulse_server();
  for (std::size_t i = 0; i < view.sinks.size(); ++i) {
    if (view.sinks[i].name == name) return sound_server_cfg(view.monitors[i].name, "System Audio (" + view.sinks[i].label + ")", true);
  }
  return std::nullopt;
}

}  // namespace orvalin::audio
