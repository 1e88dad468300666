// Devices by name through PortAudio, for the platforms whose capture goes through it (Windows,
// macOS). Blocking; one thread at a time, like device selection.
#pragma once
#include "audio/portaudio/audio_devices.hpp"
#include "audio/named_devices.hpp"

namespace orvalin::audio {

// Inputs and outputs by PortAudio's names (each name once); the defaults marked.
NamedDevices portaudio_named_devices(AudioDevices& devices, std::optional<int> default_output);
// The first microphone configuration that opens on the input named `name`.
std::optional<AudioDeviceConfig> portaudio_named_microphone(AudioDevices& devices, const std::string& name);

// The same, each with PortAudio started for the call (the platforms' list_named_devices and
// named_microphone_cfg).
NamedDevices portaudio_list_named_devices();
std::optional<AudioDeviceConfig> portaudio_named_microphone_cfg(const std::string& name);

}  // namespace orvalin::audio
