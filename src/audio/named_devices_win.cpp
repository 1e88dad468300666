// Windows: devices by PortAudio's names; a chosen output is captured through WASAPI loopback of
// that endpoint.
#include "audio/named_devices.hpp"
#include "audio/named_devices_portaudio.hpp"
#include "audio/sys_audio_capture_v3.hpp"

#include <portaudio.h>

namespace orvalin::audio {

NamedDevices list_named_devices() { return portaudio_list_named_devices(); }

std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  return portaudio_named_microphone_cfg(name);
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string& name) {
  PortAudioDevices devices;
  if (devices.init_error()) return std::nullopt;
  for (const DeviceInfo& d : devices.devices()) {
    if (d.max_output_channels > 0 && d.name == name && is_wasapi(d)) {
      return find_cfg_for_wasapi_loopback(devices, d.index);
    }
  }
  return std::nullopt;
}

}  // namespace orvalin::audio
