// Windows: devices by their endpoint names, as Windows shows them in its sound settings (PortAudio's
// MME names are cut to 31 characters). A chosen device is recorded by the program's own WASAPI
// capture: an input as it is, an output through loopback. A microphone remembered by a PortAudio
// name from an earlier version is still found through PortAudio.
#include "audio/capture_hooks.hpp"
#include "audio/named_devices.hpp"
#include "audio/portaudio/named_devices_portaudio.hpp"
#include "audio/wasapi/wasapi_capture_win.hpp"

namespace orvalin::audio {
namespace {

std::optional<AudioDeviceConfig> named_endpoint(const std::string& name, bool output) {
  const WasapiEndpoints all = list_wasapi_endpoints();
  for (const WasapiEndpoint& ep : output ? all.outputs : all.inputs) {
    if (ep.name != name) continue;
    AudioDeviceConfig cfg = wasapi_cfg(ep.id, output ? "System Audio (" + ep.name + ")" : ep.name, output);
    if (auto why = probe_wasapi(cfg)) {
      note_search_problem(*why);
      return std::nullopt;
    }
    return cfg;
  }
  if (!all.error.empty()) note_search_problem(all.error);
  return std::nullopt;
}

}  // namespace

NamedDevices list_named_devices() {
  const WasapiEndpoints all = list_wasapi_endpoints();
  NamedDevices out;
  out.error = all.error;
  for (const auto& ep : all.inputs) out.inputs.push_back({ep.name, ep.name, ep.is_default});
  for (const auto& ep : all.outputs) out.outputs.push_back({ep.name, ep.name, ep.is_default});
  return out;
}

std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  if (auto cfg = named_endpoint(name, false)) return cfg;
  if (!last_search_problem().empty()) return std::nullopt;
  return portaudio_named_microphone_cfg(name);
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string& name) { return named_endpoint(name, true); }

}  // namespace orvalin::audio
