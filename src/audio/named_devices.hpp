// Capture inputs and outputs by name, for the user's own choice of microphone and of the output
// whose sound is captured as system audio. Names are what the platform's sound system calls the
// device (stable across restarts); labels are for people.
//
// All three calls block (they ask the sound server, or open streams to test a device) and run on
// a worker thread, like device selection.
#pragma once
#include "audio/capture_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvalin::audio {

struct NamedDevice {
  std::string name;
  std::string label;
  bool is_default = false;
};

struct NamedDevices {
  std::vector<NamedDevice> inputs;   // microphones and other capture devices (no output monitors)
  std::vector<NamedDevice> outputs;  // what the computer plays on
  std::string error;                 // why the list is empty or short, when it is
};

// Defined per platform (pulse/named_devices_linux.cpp, portaudio/named_devices_mac.cpp,
// wasapi/named_devices_win.cpp).
NamedDevices list_named_devices();
// The configuration that captures the input `name`; null when there is no such input now.
std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name);
// The configuration that captures what plays on the output `name`; null when there is no such
// output now, or when this platform cannot capture one output alone.
std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string& name);

}  // namespace orvalin::audio
