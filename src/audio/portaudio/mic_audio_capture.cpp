/*
 * Picks a capture configuration for the default input device by trial opening, and lists the
 * devices that have inputs. Selection asks AudioDevices for the default device, then probes
 * MIC_CANDIDATES in order and returns the first one that opens. Errors and std::exceptions end in
 * the log, and callers get null or a shorter list. The overloads without arguments run the same
 * code on a PortAudioDevices that lives only for the call.
 */
#include "audio/portaudio/mic_audio_capture.hpp"

#include <exception>

namespace orvalin::audio {
namespace {

std::string candidate_text(const MicCandidate& c) {
  return "channels=" + std::to_string(c.channels) + " samplerate=" + std::to_string(c.samplerate);
}

std::optional<audio::AudioDeviceConfig> select_microphone(AudioDevices& devices) {
  std::string error;
  const std::optional<DeviceInfo> mic = devices.default_input(error);
  if (!mic) {
    log_error("获取麦克风配置失败: " + error);
    return std::nullopt;
  }
  log_info("检测到默认麦克风: " + mic->name);
  for (const MicCandidate& c : MIC_CANDIDATES) {
    // probe() returns a text on failure and null on success, so entering this branch means the
    // candidate was refused. A device that opens only at 48000 Hz fails the first two candidates
    // and is chosen with {1, 48000}.
    if (auto failure = devices.probe(mic->index, c.channels, c.samplerate, AudioDevices::StreamKind::blocking, false)) {
      log_debug("配置 " + candidate_text(c) + " 测试失败: " + *failure);
      continue;
    }
    audio::AudioDeviceConfig cfg;
    cfg.device = mic->index;
    cfg.channels = c.channels;
    cfg.samplerate = c.samplerate;
    cfg.loopback = false;
    cfg.name = mic->name;
    log_info("[OK] 麦克风配置可用: " + describe(cfg));
    return cfg;
  }
  log_error("所有麦克风配置测试失败");
  return std::nullopt;
}

}  // namespace

std::optional<audio::AudioDeviceConfig> get_microphone_cfg(AudioDevices& devices) {
  try {
    return select_microphone(devices);
  } catch (const std::exception& e) {
    log_error(std::string("获取麦克风配置失败: ") + e.what());
    return std::nullopt;
  }
}

std::optional<audio::AudioDeviceConfig> get_microphone_cfg() {
  PortAudioDevices devices;
  return get_microphone_cfg(devices);
}

std::vector<MicrophoneEntry> list_all_microphones(AudioDevices& devices) {
  std::vector<MicrophoneEntry> out;
  try {
    std::string error;
    // devices() may fail part-way and still return what it found, so those entries are kept and
    // the error is logged after the loop.
    for (const DeviceInfo& d : devices.devices(&error)) {
      if (d.max_input_channels < 1) continue;
      MicrophoneEntry e;
      e.index = d.index;
      e.name = d.name;
      e.channels = d.max_input_channels;
      e.samplerate = d.default_samplerate > 0 ? static_cast<int>(d.default_samplerate) : 48000;
      out.push_back(std::move(e));
    }
    if (!error.empty()) log_error("列出麦克风失败: " + error);
  } catch (const std::exception& e) {
    log_error(std::string("列出麦克风失败: ") + e.what());
  }
  return out;
}

std::vector<MicrophoneEntry> list_all_microphones() {
  PortAudioDevices devices;
  return list_all_microphones(devices);
}

// Not a passive listing: choosing the configuration opens the default microphone, and both steps
// also write to the log sink.
void print_microphone_report(AudioDevices& devices, std::ostream& out) {
  out << "=== 可用麦克风设备 ===\n";
  for (const MicrophoneEntry& e : list_all_microphones(devices)) {
    out << '[' << e.index << "] " << e.name << " - " << e.channels << "ch @ " << e.samplerate << "Hz\n";
  }
  out << "\n=== 默认麦克风配置 ===\n";
  if (const auto cfg = get_microphone_cfg(devices)) {
    out << "设备: " << cfg->display_name() << '\n';
    out << "配置: " << cfg->channels << "ch @ " << static_cast<long long>(cfg->samplerate.value_or(0)) << "Hz\n";
  } else {
    out << "未找到可用麦克风\n";
  }
  out.flush();
}

}  // namespace orvalin::audio
