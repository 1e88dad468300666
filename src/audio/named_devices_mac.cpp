// macOS: devices by PortAudio's names. The system-audio helper records everything the computer
// plays, so one output cannot be chosen alone; the automatic choice then holds.
#include "audio/named_devices.hpp"
#include "audio/named_devices_portaudio.hpp"

#include <portaudio.h>

namespace orvalin::audio {

NamedDevices list_named_devices() {
  PortAudioDevices devices;
  if (auto e = devices.init_error()) return {{}, {}, *e};
  const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
  return portaudio_named_devices(devices, out == paNoDevice ? std::nullopt : std::optional<int>(out));
}

std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  PortAudioDevices devices;
  if (devices.init_error()) return std::nullopt;
  return portaudio_named_microphone(devices, name);
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string&) { return std::nullopt; }

}  // namespace orvalin::audio
