// macOS: devices by PortAudio's names. The system-audio helper records everything the computer
// plays, so one output cannot be chosen alone; the automatic choice then holds.
#include "audio/named_devices.hpp"
#include "audio/portaudio/named_devices_portaudio.hpp"

namespace orvalin::audio {

NamedDevices list_named_devices() { return portaudio_list_named_devices(); }

std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  return portaudio_named_microphone_cfg(name);
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string&) { return std::nullopt; }

}  // namespace orvalin::audio
