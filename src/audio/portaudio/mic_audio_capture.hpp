// Microphone selection: the system's default input device with the first channel count and rate
// that really opens. No device is chosen by name.
//
// Called by the voice pipeline once per start, before any capture thread exists; blocking (every
// candidate is probed by opening the device). The versions without an `AudioDevices` argument use
// PortAudio and keep it initialised only while they run.
#pragma once
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/capture_types.hpp"
#include "audio/portaudio/audio_devices.hpp"

namespace orvalin::audio {

struct MicCandidate {
  int channels;
  int samplerate;
};

// Tried in this order; the device's own default rate is deliberately not among them, so that the
// capture path is either conversion-free (16 kHz) or the every-third-sample path (48 kHz).
inline constexpr std::array<MicCandidate, 4> MIC_CANDIDATES{{{1, 16000}, {2, 16000}, {1, 48000}, {2, 48000}}};

// One device with at least one input channel.
struct MicrophoneEntry {
  int index = 0;
  std::string name;
  int channels = 0;        // maximum input channel count
  int samplerate = 48000;  // default rate, 48000 when the library gives none
};

std::optional<audio::AudioDeviceConfig> get_microphone_cfg(AudioDevices& devices);
std::optional<audio::AudioDeviceConfig> get_microphone_cfg();

// Never fails: on an error it logs and returns the entries collected so far.
std::vector<MicrophoneEntry> list_all_microphones(AudioDevices& devices);
std::vector<MicrophoneEntry> list_all_microphones();

// The microphone diagnostic's report: every listed device, then the chosen configuration.
void print_microphone_report(AudioDevices& devices, std::ostream& out);

}  // namespace orvalin::audio
