// Windows system audio: the WASAPI loopback / Stereo Mix / ASIO search over PortAudio's devices.
// The loopback stream settings themselves live with the capture code (asr/portaudio_host_win.cpp),
// which opens the chosen configuration the same way the probes here did.
#include <iostream>

#include "audio/sys_audio_capture_v3.hpp"

namespace orvalin::audio {

std::optional<audio::AudioDeviceConfig> get_system_audio_cfg() {
  // Without PortAudio the device list is empty and the search ends on its failure line.
  PortAudioDevices devices;
  return select_system_audio(devices, std::cout);
}

}  // namespace orvalin::audio
