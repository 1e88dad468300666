/*
 * Searches the device list for a way to record what the computer plays, and runs a level meter
 * over a given configuration. select_system_audio takes one list, tries loopback, Stereo Mix and
 * ASIO in turn and returns the first that succeeds, collecting a reason from each way that fails.
 * The find steps fetch a list of their own and probe channel and rate pairs in order of
 * preference. The meter shares no state with the search: start_capture holds its own PortAudio
 * session, opens the stream through try_open_callback and turns blocks of samples into dBFS lines
 * until it is told to stop.
 */
#include "audio/portaudio/sys_audio_capture_v3.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "audio/capture_hooks.hpp"
#include "audio/portaudio/portaudio_host.hpp"

namespace orvalin::audio {
namespace {

constexpr int FALLBACK_RATE = 48000;
constexpr int REPORT_EVERY_MS = 500;
constexpr int BLOCK_WAIT_MS = 500;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

int default_rate(const DeviceInfo& d) {
  // A fractional rate is cut to whole hertz; zero or a negative rate counts as unknown.
  return d.default_samplerate > 0 ? static_cast<int>(d.default_samplerate) : FALLBACK_RATE;
}

// Keeps the first occurrence of each value and drops values ≤ 0.
std::vector<int> unique_positive(std::initializer_list<int> values) {
  // Order is kept because it becomes the probing order: callers put the device's own value first,
  // ahead of the general ones. {2, 2, 1} becomes {2, 1}.
  std::vector<int> out;
  for (int v : values) {
    if (v > 0 && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// Channels {2, 1} with rates {48000, 16000} give (2, 48000), (2, 16000), (1, 48000), (1, 16000),
// so a channel count is given up only after all its rates have failed.
std::vector<Candidate> cross(const std::vector<int>& channels, const std::vector<int>& rates) {
  std::vector<Candidate> out;
  for (int ch : channels) {
    for (int sr : rates) out.emplace_back(ch, sr);
  }
  return out;
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged.
const DeviceInfo* find_device(const std::vector<DeviceInfo>& devices, int index) {
  for (const DeviceInfo& d : devices) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

void log_open_failure(int device, const std::string& error) {
  log_warning("设备 " + std::to_string(device) + " 打开失败: " + error);
}

std::optional<Candidate> first_that_opens(AudioDevices& devices, int device, const std::vector<Candidate>& candidates,
                                          bool wasapi_loopback) {
  for (const Candidate& c : candidates) {
    const auto failure =
        devices.probe(device, c.first, c.second, AudioDevices::StreamKind::callback, wasapi_loopback);
    // probe returns the error text, so an empty result means the pair opened.
    if (!failure) return c;
    log_open_failure(device, *failure);
  }
  return std::nullopt;
}

}  // namespace

bool is_wasapi(const DeviceInfo& d) { return contains(d.hostapi, "WASAPI"); }
bool is_asio(const DeviceInfo& d) { return contains(d.hostapi, "ASIO"); }

bool is_stereo_mix_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view key : STEREO_MIX_NAMES) {
    if (contains(name, key) || contains(lower, key)) return true;
  }
  return false;
}

std::optional<int> pick_wasapi_output(const std::vector<DeviceInfo>& devices) {
  for (const DeviceInfo& d : devices) {
    // List order decides here; which output is the system default is not consulted.
    if (is_wasapi(d) && d.max_output_channels >= 1) return d.index;
  }
  return std::nullopt;
}

std::optional<int> pick_stereo_mix(const std::vector<DeviceInfo>& devices) {
  // Holds the first match under another host API while the loop looks on for a WASAPI one, which
  // wins wherever it stands. Matches at #3 (MME) and #9 (WASAPI) give 9; without #9 the answer is
  // 3.
  std::optional<int> first;
  for (const DeviceInfo& d : devices) {
    if (d.max_input_channels < 1 || !is_stereo_mix_name(d.name)) continue;
    if (is_wasapi(d)) return d.index;
    if (!first) first = d.index;
  }
  return first;
}

std::optional<int> pick_asio_loopback(const std::vector<DeviceInfo>& devices) {
  for (const DeviceInfo& d : devices) {
    if (is_asio(d) && d.max_input_channels >= 1) return d.index;
  }
  return std::nullopt;
}

std::vector<Candidate> wasapi_loopback_candidates(const DeviceInfo& endpoint) {
  // An 8-channel endpoint at 48000 Hz gives channels {8, 2, 1} and rates {48000, 16000, 44100}:
  // nine pairs, starting with (8, 48000).
  return cross(unique_positive({endpoint.max_output_channels, 2, 1}),
               unique_positive({default_rate(endpoint), 16000, 48000, 44100}));
}

std::vector<Candidate> stereo_mix_candidates(const DeviceInfo& device) {
  // The device's own count is clamped to 1..2 and goes first: 8 inputs give {2, 1}, 1 input gives
  // {1, 2}, so the other count is still tried afterwards.
  return cross(unique_positive({std::min(2, std::max(1, device.max_input_channels)), 1, 2}),
               unique_positive({default_rate(device), 16000, 48000, 44100}));
}

audio::AudioDeviceConfig asio_config(const DeviceInfo& device) {
  audio::AudioDeviceConfig cfg;
  cfg.device = device.index;
  // Capped at stereo: 8 inputs give 2, 1 gives 1, and a device reporting none also gets 2. Since
  // there is no list of alternatives, select_system_audio probes this one configuration and gives
  // up on ASIO if it fails.
  cfg.channels = device.max_input_channels > 0 ? std::min(2, device.max_input_channels) : 2;
  cfg.samplerate = default_rate(device);
  cfg.loopback = false;
  cfg.name = device.name;
  return cfg;
}

std::optional<audio::AudioDeviceConfig> find_cfg_for_wasapi_loopback(AudioDevices& devices, std::optional<int> device) {
  if (!device || !devices.wasapi_available()) return std::nullopt;
  const std::vector<DeviceInfo> list = devices.devices();
  const DeviceInfo* endpoint = find_device(list, *device);
  // The index was picked from an earlier list, so it may be absent from this one.
  if (!endpoint) return std::nullopt;
  const auto found = first_that_opens(devices, *device, wasapi_loopback_candidates(*endpoint), true);
  if (!found) return std::nullopt;
  audio::AudioDeviceConfig cfg;
  cfg.device = *device;
  cfg.channels = found->first;
  cfg.samplerate = found->second;
  cfg.loopback = true;
  return cfg;  // no name: readers show "Unknown"
}

std::optional<audio::AudioDeviceConfig> find_cfg_for_stereo_mix(AudioDevices& devices, std::optional<int> device) {
  if (!device) return std::nullopt;
  const std::vector<DeviceInfo> list = devices.devices();
  const DeviceInfo* mix = find_device(list, *device);
  if (!mix) return std::nullopt;
  const auto found = first_that_opens(devices, *device, stereo_mix_candidates(*mix), false);
  if (!found) return std::nullopt;
  audio::AudioDeviceConfig cfg;
  cfg.device = *device;
  cfg.channels = found->first;
  cfg.samplerate = found->second;
  cfg.loopback = false;
  // The name is left for select_system_audio to fill in from its own list.
  return cfg;
}

std::optional<audio::AudioDeviceConfig> select_system_audio(AudioDevices& devices, std::ostream& dump_to,
                                                            const LoopbackWay& own_loopback) {
  const std::vector<DeviceInfo> list = devices.devices();
  dump_devices(list, dump_to);
  std::vector<std::string> problems;

  // When own_loopback is given, PortAudio's loopback is not tried even if own_loopback fails; the
  // search goes straight on to Stereo Mix.
  if (own_loopback) {
    std::string why;
    if (auto cfg = own_loopback(why)) {
      log_info("[OK] 系统音频(WASAPI loopback)可用: " + describe(*cfg));
      return cfg;
    }
    log_warning("WASAPI loopback: " + why);
    problems.push_back("WASAPI loopback: " + why);
  } else if (auto cfg = find_cfg_for_wasapi_loopback(devices, pick_wasapi_output(list))) {
    log_info("[OK] 系统音频(WASAPI loopback)可用: " + describe(*cfg));
    return cfg;
  } else {
    problems.push_back(devices.wasapi_available() ? "WASAPI loopback: no output endpoint opened for recording"
                                                  : "WASAPI loopback: the audio library cannot record an output");
  }
  log_warning("[WARN] WASAPI 回录不可用或库版本过旧,转用 Stereo Mix");

  const std::optional<int> mix = pick_stereo_mix(list);
  if (mix) {
    if (const DeviceInfo* d = find_device(list, *mix)) {
      log_info("找到 Stereo Mix at device #" + std::to_string(*mix) + ": " + d->name);
    }
  }
  if (auto cfg = find_cfg_for_stereo_mix(devices, mix)) {
    // mix holds a value here, because find_cfg_for_stereo_mix returns nothing for a null device.
    if (const DeviceInfo* d = find_device(list, *mix)) cfg->name = d->name;
    log_info("[OK] 系统音频(Stereo Mix)可用: " + describe(*cfg));
    return cfg;
  }
  problems.push_back(mix ? "the Stereo Mix device did not open" : "no Stereo Mix recording device is enabled");

  if (const std::optional<int> asio = pick_asio_loopback(list)) {
    // Not null: the index was picked from this same list.
    const DeviceInfo* d = find_device(list, *asio);
    log_info("找到 ASIO 装置 at device #" + std::to_string(*asio) + ": " + d->name);
    const audio::AudioDeviceConfig cfg = asio_config(*d);
    const auto failure = devices.probe(*asio, cfg.channels, static_cast<int>(*cfg.samplerate),
                                       AudioDevices::StreamKind::callback, false);
    if (!failure) {
      log_info("[OK] 系统音频(ASIO)可用: " + describe(cfg));
      return cfg;
    }
    log_open_failure(*asio, *failure);
    log_warning("[WARN] ASIO 装置 probe 失败");
    problems.push_back("the ASIO input did not open: " + *failure);
  } else {
    problems.push_back("no ASIO input");
  }

  log_error("[FAIL] 系统音频不可用:WASAPI / Stereo Mix / ASIO 全部失败");
  std::string why;
  // The separator goes only between reasons, which stay in the order the ways were tried.
  for (const std::string& p : problems) why += (why.empty() ? "" : "; ") + p;
  note_search_problem(why);
  return std::nullopt;
}

std::string device_line(const DeviceInfo& d) {
  char index[16];
  // Pads but never shortens: 7 prints as 07, 123 as 123.
  std::snprintf(index, sizeof index, "%02d", d.index);
  const long long sr = d.default_samplerate > 0 ? static_cast<long long>(d.default_samplerate) : 0;
  return std::string("[") + index + "] " + d.name + " | HA=" + d.hostapi + " | in=" +
         std::to_string(d.max_input_channels) + " out=" + std::to_string(d.max_output_channels) +
         " sr=" + std::to_string(sr);
}

void dump_devices(const std::vector<DeviceInfo>& devices, std::ostream& out) {
  for (const DeviceInfo& d : devices) out << device_line(d) << '\n';
  // One flush at the end puts the whole list out before select_system_audio starts its probes.
  out.flush();
}

double dbfs(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  // No samples count as silence instead of dividing by zero. The small constants keep the
  // logarithm finite: silence comes out at about -120 dBFS, a constant 0.5 at about -6.0 and a
  // constant 1.0 at about 0.
  const double mean = samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
  return 20.0 * std::log10(std::sqrt(mean + 1e-12) + 1e-12);
}

std::string level_line(std::string_view label, double level) {
  char buf[32];
  // Six characters wide, so -120.0 just fits and levels line up from one report to the next.
  std::snprintf(buf, sizeof buf, "%6.1f", level);
  return std::string(label) + " 音量: " + buf + " dBFS";
}

std::pair<bool, std::unique_ptr<BlockStream>> try_open_callback(int device, int channels, int samplerate,
                                                                const audio::HostSettings* extra, bool probe_only,
                                                                std::string_view) {
  std::string error;
  std::unique_ptr<BlockStream> stream = BlockStream::open(device, channels, samplerate, extra, error);
  if (!stream) {
    log_open_failure(device, error);
    return {false, nullptr};
  }
  if (probe_only) return {true, nullptr};  // destroying the stream stops and closes it
  return {true, std::move(stream)};
}

bool start_capture(const audio::AudioDeviceConfig& cfg, std::string_view label, const std::atomic<bool>& stop,
                   std::ostream& out) {
  using clock = std::chrono::steady_clock;
  // Declared before the stream so that it is destroyed after it: the stream must be closed while
  // PortAudio is still initialised.
  audio::PortAudioSession session;
  std::shared_ptr<const audio::HostSettings> extra;
  if (cfg.loopback) {
    auto lock = audio::portaudio_lock();
    extra = audio::make_wasapi(true, false);
  }
  const int rate = cfg.samplerate && *cfg.samplerate > 0 ? static_cast<int>(*cfg.samplerate) : FALLBACK_RATE;
  // With a failed session or no device the open is skipped, and both cases end in the same error
  // below as a device that does not open.
  auto [ok, stream] = session.ok() && cfg.device
                          ? try_open_callback(*cfg.device, cfg.channels, rate, extra.get(), false, label)
                          : std::pair<bool, std::unique_ptr<BlockStream>>{false, nullptr};
  if (!ok || !stream) {
    log_error("Failed to open capture stream");
    return false;
  }
  log_info(std::string(label) + " 开始 (dev=" + std::to_string(*cfg.device) + ", ch=" + std::to_string(cfg.channels) +
           ", sr=" + std::to_string(rate) + ", loopback=" + (cfg.loopback ? "true" : "false") + ")");

  std::vector<float> collected;
  auto last_report = clock::now();
  while (!stop.load()) {
    // An empty result is not an error; the loop goes round and reads the stop flag again.
    if (auto block = stream->pop(BLOCK_WAIT_MS)) collected.insert(collected.end(), block->begin(), block->end());
    if (const unsigned long status = stream->take_status()) {
      log_debug(std::string(label) + " status: " + std::to_string(status));
    }
    // A report needs both samples and 500 ms since the last one. With 1024-frame blocks at 48000
    // Hz (about 21.3 ms each) that is reached at about the 24th block, 512 ms. While no samples
    // arrive nothing is printed, and last_report stays put, so the first block after a long gap is
    // reported at once.
    if (!collected.empty() && clock::now() - last_report >= std::chrono::milliseconds(REPORT_EVERY_MS)) {
      out << level_line(label, dbfs(collected)) << std::endl;
      // Each level covers only the samples since the previous report, with all channels taken
      // together.
      collected.clear();
      last_report = clock::now();
    }
  }
  return true;  // the stream stops and closes as it goes out of scope
}

}  // namespace orvalin::audio
