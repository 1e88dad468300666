// audio_probe: stand-alone diagnostics for capture devices.
//
//   audio_probe devices                       the device list, one line per device
//   audio_probe mic                           the microphones and the configuration chosen for them
//   audio_probe sys                           the system-audio choice, then its level meter
//   audio_probe meter DEVICE CHANNELS RATE [loopback]
//                                             level meter on a given configuration
//
// The level meter runs until Ctrl-C. Log lines go to standard error as "LEVEL:message".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "audio/portaudio/audio_devices.hpp"
#include "audio/portaudio/mic_audio_capture.hpp"
#include "audio/portaudio/sys_audio_capture_v3.hpp"

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted = true; }

void plain_log(std::string_view level, std::string_view message) {
  std::string line(level);
  line.push_back(':');
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage() {
  std::cerr << "usage: audio_probe devices | mic | sys | meter DEVICE CHANNELS RATE [loopback]\n";
  return 2;
}

bool parse_int(const char* text, int lo, int hi, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

int meter(const orvalin::audio::AudioDeviceConfig& cfg) {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  return orvalin::audio::start_capture(cfg, "SYS", g_interrupted, std::cout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalin;
  audio::set_log_sink(audio::LogSink{
      nullptr,
      [](std::string_view m) { plain_log("INFO", m); },
      [](std::string_view m) { plain_log("WARNING", m); },
      [](std::string_view m) { plain_log("ERROR", m); },
  });
  if (argc < 2) return usage();
  const std::string_view command = argv[1];

  if (command == "devices") {
    audio::PortAudioDevices devices;
    std::string error;
    audio::dump_devices(devices.devices(&error), std::cout);
    if (!error.empty()) plain_log("ERROR", error);
    return error.empty() ? 0 : 1;
  }
  if (command == "mic") {
    audio::PortAudioDevices devices;
    audio::print_microphone_report(devices, std::cout);
    return 0;
  }
  if (command == "sys") {
    const auto cfg = audio::get_system_audio_cfg();
    if (!cfg) return 1;
    return meter(*cfg);
  }
  if (command == "meter") {
    if (argc < 5 || argc > 6) return usage();
    audio::AudioDeviceConfig cfg;
    int device = 0;
    int rate = 0;
    if (!parse_int(argv[2], 0, 4096, device) || !parse_int(argv[3], 1, 64, cfg.channels) ||
        !parse_int(argv[4], 1000, 384000, rate)) {
      return usage();
    }
    cfg.device = device;
    cfg.samplerate = rate;
    cfg.loopback = argc == 6 && std::string_view(argv[5]) == "loopback";
    return meter(cfg);
  }
  return usage();
}
