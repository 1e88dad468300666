/*
 * Lets devices be listed and chosen by name instead of by PortAudio index. Listing merges devices
 * that share a name into one entry, while choosing goes back through every device with that name
 * until one opens. The two wrappers at the end supply a PortAudio session for the duration of the
 * call.
 */
#include "audio/portaudio/named_devices_portaudio.hpp"

#include "audio/portaudio/mic_audio_capture.hpp"

#include <portaudio.h>

#include <algorithm>

namespace orvalin::audio {

NamedDevices portaudio_named_devices(AudioDevices& devices, std::optional<int> default_output) {
  NamedDevices out;
  std::string error;
  const auto all = devices.devices(&error);
  out.error = error;
  std::string default_input_error;
  // A missing default input is not treated as an error; no input is then marked as default.
  const auto def_in = devices.default_input(default_input_error);
  auto add = [](std::vector<NamedDevice>& list, const DeviceInfo& d, bool is_default) {
    auto same = std::find_if(list.begin(), list.end(), [&](const NamedDevice& n) { return n.name == d.name; });
    if (same == list.end()) list.push_back({d.name, d.name, is_default});
    else same->is_default = same->is_default || is_default;
  };
  for (const DeviceInfo& d : all) {
    if (d.max_input_channels > 0) add(out.inputs, d, def_in && def_in->index == d.index);
    if (d.max_output_channels > 0) add(out.outputs, d, default_output && *default_output == d.index);
  }
  return out;
}

std::optional<AudioDeviceConfig> portaudio_named_microphone(AudioDevices& devices, const std::string& name) {
  for (const DeviceInfo& d : devices.devices()) {
    if (d.max_input_channels < 1 || d.name != name) continue;
    for (const MicCandidate& c : MIC_CANDIDATES) {
      // A one-channel device is tried only with {1, 16000} and {1, 48000}.
      if (c.channels > d.max_input_channels) continue;
      if (devices.probe(d.index, c.channels, c.samplerate, AudioDevices::StreamKind::blocking, false)) continue;
      AudioDeviceConfig cfg;
      cfg.device = d.index;
      cfg.channels = c.channels;
      cfg.samplerate = c.samplerate;
      cfg.name = d.name;
      return cfg;
    }
  }
  return std::nullopt;
}

NamedDevices portaudio_list_named_devices() {
  PortAudioDevices devices;
  if (auto e = devices.init_error()) return {{}, {}, *e};
  // Needs PortAudio initialised, so `devices` must be constructed and checked first.
  const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
  return portaudio_named_devices(devices, out == paNoDevice ? std::nullopt : std::optional<int>(out));
}

std::optional<AudioDeviceConfig> portaudio_named_microphone_cfg(const std::string& name) {
  PortAudioDevices devices;
  if (devices.init_error()) return std::nullopt;
  return portaudio_named_microphone(devices, name);
}

}  // namespace orvalin::audio
