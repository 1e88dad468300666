// Windows system audio: the program's own WASAPI loopback of the default output first (followed as
// the user changes it), then PortAudio's Stereo Mix and ASIO devices. No PortAudio we build from
// records an output, so its WASAPI loopback search is not the first way here.
#include <iostream>

#include "audio/portaudio/sys_audio_capture_v3.hpp"
#include "audio/wasapi/wasapi_capture_win.hpp"

namespace orvalin::audio {

std::optional<audio::AudioDeviceConfig> get_system_audio_cfg() {
  // Without PortAudio the device list is empty and the search goes on to its failure line.
  PortAudioDevices devices;
  return select_system_audio(devices, std::cout, [](std::string& why) -> std::optional<AudioDeviceConfig> {
    AudioDeviceConfig cfg = wasapi_cfg(std::nullopt, std::nullopt, true);  // no name: it follows the default
    if (auto failure = probe_wasapi(cfg)) {
      why = *failure;
      return std::nullopt;
    }
    return cfg;
  });
}

}  // namespace orvalin::audio
