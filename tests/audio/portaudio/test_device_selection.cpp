// Microphone and system-audio selection against tables of devices: which candidates are probed in
// which order, what comes back, and the exact log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <tuple>

#include "audio/portaudio/mic_audio_capture.hpp"
#include "audio/portaudio/sys_audio_capture_v3.hpp"

namespace orvalin::audio {
namespace {

// The arguments of one probe call. The defaulted comparison covers all five fields, so comparing
// two vectors checks the order of the probes as well as their settings.
struct Probe {
  int device, channels, samplerate;
  AudioDevices::StreamKind kind;
  bool loopback;
  bool operator==(const Probe&) const = default;
};

// A machine described by a table; `opens` decides which probes succeed.
class TableDevices final : public AudioDevices {
 public:
  std::vector<DeviceInfo> table;
  // Looked up by DeviceInfo::index, not by position in the table. Unset stands for a machine
  // without a default input.
  std::optional<int> default_input_index;
  bool wasapi = true;
  // Refuses everything until a test replaces it.
  std::function<bool(const Probe&)> opens = [](const Probe&) { return false; };
  std::optional<std::size_t> list_fails_after;  // listing breaks after this many devices
  std::vector<Probe> probes;

  std::vector<DeviceInfo> devices(std::string* error) override {
    // Imitates a listing that breaks midway: the error is set and the devices read so far are
    // still returned. A value at or past the table size has no effect.
    if (list_fails_after && *list_fails_after < table.size()) {
      if (error) *error = "Device unavailable";
      return {table.begin(), table.begin() + static_cast<std::ptrdiff_t>(*list_fails_after)};
    }
    return table;
  }
  // Sets error only when nothing is found, whether the index is unset or matches no device.
  std::optional<DeviceInfo> default_input(std::string& error) override {
    for (const DeviceInfo& d : table) {
      if (default_input_index && d.index == *default_input_index) return d;
    }
    error = "No default input device available";
    return std::nullopt;
  }
  bool wasapi_available() override { return wasapi; }
  std::optional<std::string> probe(int device, int channels, int samplerate, StreamKind kind, bool loopback) override {
    const Probe p{device, channels, samplerate, kind, loopback};
    // Recorded before the outcome is decided, so refused probes show up in the list too.
    probes.push_back(p);
    // Success is the empty optional; a string is the reason for the failure.
    if (opens(p)) return std::nullopt;
    return "Invalid sample rate [PaErrorCode -9997]";
  }
};

// Captures the log lines of device selection as "LEVEL message".
class LogCapture {
 public:
  // Replaces the global sink, debug level included. lines has no lock, so this suits code that
  // logs on the test's own thread.
  LogCapture() {
    set_log_sink(LogSink{
        [this](std::string_view m) { lines.push_back("DEBUG " + std::string(m)); },
        [this](std::string_view m) { lines.push_back("INFO " + std::string(m)); },
        [this](std::string_view m) { lines.push_back("WARNING " + std::string(m)); },
        [this](std::string_view m) { lines.push_back("ERROR " + std::string(m)); },
    });
  }
  // Goes back to the default sink rather than the previous one, so a second LogCapture must be
  // created only after the first is gone.
  ~LogCapture() { set_log_sink(default_log_sink()); }
  std::vector<std::string> lines;
};

// in and out are channel counts and sr is the default rate; 0 as a rate means the device reports
// none.
DeviceInfo dev(int index, std::string name, std::string hostapi, int in, int out, double sr) {
  return DeviceInfo{index, std::move(name), std::move(hostapi), in, out, sr};
}

// System audio searches are expected to probe with callback streams, the microphone search with
// blocking ones.
constexpr auto CB = AudioDevices::StreamKind::callback;
constexpr auto BLOCKING = AudioDevices::StreamKind::blocking;
// Must equal the text TableDevices::probe returns, since the expected log lines are built from it.
const std::string OPEN_FAIL = "Invalid sample rate [PaErrorCode -9997]";

// Expands (channels, samplerate) pairs into the probes expected on one device, keeping their
// order.
std::vector<Probe> probes_of(int device, const std::vector<std::pair<int, int>>& list, bool loopback,
                             AudioDevices::StreamKind kind = CB) {
  std::vector<Probe> out;
  for (auto [ch, sr] : list) out.push_back(Probe{device, ch, sr, kind, loopback});
  return out;
}

// ---- names and picks ----

TEST(SystemAudioSelection, StereoMixNamesMatchAsIsOrLowerCased) {
  // "STEREO MIX" matches only after lower-casing, and "Stereo Mixer Pro" matches because the name
  // is searched for as a substring. "Mix Stereo" has both words in the wrong order and does not
  // match.
  const std::pair<const char*, bool> cases[] = {
      {"Stereo Mix (Realtek(R) Audio)", true},  {"STEREO MIX", true},       {"立體聲混音 (Realtek)", true},
      {"立体声混音 (Realtek High Definition)", true}, {"What U Hear (Sound Blaster)", true},
      {"Microphone (USB)", false},              {"Stereo Mixer Pro", true}, {"Mix Stereo", false},
  };
  for (auto [name, match] : cases) EXPECT_EQ(is_stereo_mix_name(name), match) << name;
}

TEST(SystemAudioSelection, PicksFollowHostApiAndChannelCounts) {
  const std::vector<DeviceInfo> table = {
      dev(0, "Microsoft Sound Mapper - Input", "MME", 2, 0, 44100),
      dev(1, "Stereo Mix (Realtek)", "MME", 2, 0, 44100),
      dev(2, "Speakers (Realtek)", "MME", 0, 2, 44100),
      dev(3, "Speakers (Realtek)", "Windows WASAPI", 0, 8, 48000),
      dev(4, "Stereo Mix (Realtek)", "Windows WASAPI", 2, 0, 48000),
      dev(5, "Stereo Mix output only", "Windows WASAPI", 0, 2, 48000),
      dev(6, "Focusrite USB ASIO", "ASIO", 8, 8, 0),
  };
  // Device 5 is also a WASAPI output, but 3 comes first in the table.
  EXPECT_EQ(pick_wasapi_output(table), 3);
  // Device 5 carries the name and the host API but has no input channels, so it cannot be recorded
  // from and is passed over.
  EXPECT_EQ(pick_stereo_mix(table), 4);  // the WASAPI one, though MME lists it first
  EXPECT_EQ(pick_asio_loopback(table), 6);

  const std::vector<DeviceInfo> mme_only = {dev(0, "Stereo Mix (A)", "MME", 2, 0, 44100),
                                            dev(1, "stereo mix (B)", "Windows DirectSound", 2, 0, 44100)};
  // Without a WASAPI entry the first match in the table wins.
  EXPECT_EQ(pick_stereo_mix(mme_only), 0);
  EXPECT_EQ(pick_wasapi_output(mme_only), std::nullopt);
  EXPECT_EQ(pick_asio_loopback(mme_only), std::nullopt);
}

TEST(SystemAudioSelection, CandidateListsAreDeduplicatedChannelsOuter) {
  // Channels 8, 2, 1 are each combined with the default rate, then 16000, 48000 and 44100. The
  // default is 48000 here, so its repeat is removed and 3 x 3 = 9 pairs remain.
  EXPECT_EQ(wasapi_loopback_candidates(dev(3, "Speakers", "Windows WASAPI", 0, 8, 48000)),
            (std::vector<Candidate>{{8, 48000}, {8, 16000}, {8, 44100}, {2, 48000}, {2, 16000}, {2, 44100},
                                    {1, 48000}, {1, 16000}, {1, 44100}}));
  // No output channels and no default rate: only 2 and 1, starting at 48000.
  EXPECT_EQ(wasapi_loopback_candidates(dev(3, "Odd", "Windows WASAPI", 0, 0, 0)),
            (std::vector<Candidate>{{2, 48000}, {2, 16000}, {2, 44100}, {1, 48000}, {1, 16000}, {1, 44100}}));
  // One input channel puts 1 before 2, so the device's own count is tried first.
  EXPECT_EQ(stereo_mix_candidates(dev(1, "Stereo Mix", "MME", 1, 0, 44100)),
            (std::vector<Candidate>{{1, 44100}, {1, 16000}, {1, 48000}, {2, 44100}, {2, 16000}, {2, 48000}}));
  // Six inputs are cut to 2, unlike loopback, which starts at the full 8. The default of 96000 is
  // not among the fixed rates, so there are four rates and 2 x 4 = 8 pairs.
  EXPECT_EQ(stereo_mix_candidates(dev(1, "Stereo Mix", "MME", 6, 0, 96000)),
            (std::vector<Candidate>{{2, 96000}, {2, 16000}, {2, 48000}, {2, 44100}, {1, 96000}, {1, 16000},
                                    {1, 48000}, {1, 44100}}));
}

// ---- the whole search ----

struct SearchCase {
  const char* what;
  std::vector<DeviceInfo> table;
  bool wasapi;
  std::function<bool(const Probe&)> opens;
  // The full sequence, so a probe made after one has already succeeded counts as an error too.
  std::vector<Probe> expected_probes;
  // Empty when the search is expected to find nothing.
  std::optional<audio::AudioDeviceConfig> expected;
  std::vector<std::string> expected_log;
};

// name is empty for a loopback result and holds the device name for Stereo Mix and ASIO, which is
// why it is passed explicitly.
audio::AudioDeviceConfig cfg(int device, int ch, int sr, bool loopback, std::optional<std::string> name) {
  audio::AudioDeviceConfig c;
  c.device = device;
  c.channels = ch;
  c.samplerate = sr;
  c.loopback = loopback;
  c.name = std::move(name);
  return c;
}

std::vector<std::string> repeat(const std::string& line, int n) { return std::vector<std::string>(n, line); }
// Flattens groups of lines, so a run of identical failures from repeat() can stand between single
// lines.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Probe> join2(std::vector<Probe> a, const std::vector<Probe>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Expected whenever the search moves past loopback, including when there was no WASAPI output to
// try.
const std::string WARN_WASAPI = "WARNING [WARN] WASAPI 回录不可用或库版本过旧,转用 Stereo Mix";
const std::string FAIL_ALL = "ERROR [FAIL] 系统音频不可用:WASAPI / Stereo Mix / ASIO 全部失败";

std::vector<SearchCase> search_cases() {
  // The 8 output channels give the loopback search its full nine candidates, listed in all9.
  const DeviceInfo speakers8 = dev(3, "Speakers (Realtek)", "Windows WASAPI", 0, 8, 48000);
  const DeviceInfo mix_mme = dev(1, "Stereo Mix (Realtek)", "MME", 1, 0, 44100);
  const DeviceInfo mix_wasapi = dev(5, "立體聲混音 (Realtek)", "Windows WASAPI", 2, 0, 48000);
  const DeviceInfo asio = dev(7, "Focusrite USB ASIO", "ASIO", 8, 8, 0);
  // The warning expected for one refused probe; a case that succeeds at candidate n expects it n -
  // 1 times.
  const auto w_fail = [](int d) { return "WARNING 设备 " + std::to_string(d) + " 打开失败: " + OPEN_FAIL; };
  const std::vector<std::pair<int, int>> all9 = {{8, 48000}, {8, 16000}, {8, 44100}, {2, 48000}, {2, 16000},
                                                 {2, 44100}, {1, 48000}, {1, 16000}, {1, 44100}};
  // The first case opens at the ninth pair, so eight warnings come before the result. With WASAPI
  // off, no loopback probe is made and Stereo Mix opens at its sixth pair after five warnings. In
  // the third case nine loopback probes fail, then device 5 opens at once. ASIO gets a single
  // probe, with 8 inputs cut to 2 and the missing rate replaced by 48000. The last case accepts
  // every probe but expects none, because no device qualifies.
  return {
      {"8-channel endpoint opens at its last candidate",
       {mix_mme, speakers8},
       true,
       [](const Probe& p) { return p.loopback && p.channels == 1 && p.samplerate == 44100; },
       probes_of(3, all9, true),
       cfg(3, 1, 44100, true, std::nullopt),
       join({repeat(w_fail(3), 8),
             {"INFO [OK] 系统音频(WASAPI loopback)可用: device=3 channels=1 samplerate=44100 loopback=true"}})},
      {"no WASAPI settings: Stereo Mix (1 channel, 44.1 kHz) in its order",
       {mix_mme, speakers8},
       false,
       [](const Probe& p) { return p.channels == 2 && p.samplerate == 48000; },
       probes_of(1, {{1, 44100}, {1, 16000}, {1, 48000}, {2, 44100}, {2, 16000}, {2, 48000}}, false),
       cfg(1, 2, 48000, false, "Stereo Mix (Realtek)"),
       join({{WARN_WASAPI, "INFO 找到 Stereo Mix at device #1: Stereo Mix (Realtek)"},
             repeat(w_fail(1), 5),
             {"INFO [OK] 系统音频(Stereo Mix)可用: device=1 channels=2 samplerate=48000 loopback=false "
              "name=\"Stereo Mix (Realtek)\""}})},
      {"loopback fails everywhere; the WASAPI Stereo Mix wins over the MME one",
       {mix_mme, speakers8, mix_wasapi},
       true,
       [](const Probe& p) { return !p.loopback; },
       join2(probes_of(3, all9, true), probes_of(5, {{2, 48000}}, false)),
       cfg(5, 2, 48000, false, "立體聲混音 (Realtek)"),
       join({repeat(w_fail(3), 9),
             {WARN_WASAPI, "INFO 找到 Stereo Mix at device #5: 立體聲混音 (Realtek)",
              "INFO [OK] 系统音频(Stereo Mix)可用: device=5 channels=2 samplerate=48000 loopback=false "
              "name=\"立體聲混音 (Realtek)\""}})},
      {"ASIO device with 8 inputs and no default rate",
       {asio},
       true,
       [](const Probe&) { return true; },
       probes_of(7, {{2, 48000}}, false),
       cfg(7, 2, 48000, false, "Focusrite USB ASIO"),
       {WARN_WASAPI, "INFO 找到 ASIO 装置 at device #7: Focusrite USB ASIO",
        "INFO [OK] 系统音频(ASIO)可用: device=7 channels=2 samplerate=48000 loopback=false "
        "name=\"Focusrite USB ASIO\""}},
      {"ASIO device that does not open",
       {asio},
       true,
       [](const Probe&) { return false; },
       probes_of(7, {{2, 48000}}, false),
       std::nullopt,
       {WARN_WASAPI, "INFO 找到 ASIO 装置 at device #7: Focusrite USB ASIO", w_fail(7),
        "WARNING [WARN] ASIO 装置 probe 失败", FAIL_ALL}},
      {"a machine with nothing",
       {dev(0, "Microphone (USB)", "MME", 1, 0, 48000), dev(2, "Speakers", "MME", 0, 2, 48000)},
       true,
       [](const Probe&) { return true; },
       {},
       std::nullopt,
       {WARN_WASAPI, FAIL_ALL}},
  };
}

TEST(SystemAudioSelection, SearchOrderResultsAndLogLinesFollowTheTables) {
  for (SearchCase& c : search_cases()) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so the recorded probes start empty.
    TableDevices devices;
    devices.table = c.table;
    devices.wasapi = c.wasapi;
    devices.opens = c.opens;
    LogCapture log;
    std::ostringstream dump;
    const auto got = select_system_audio(devices, dump);
    EXPECT_EQ(devices.probes, c.expected_probes);
    // Must stop the test on a mismatch, because the fields of both optionals are read below.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->device, c.expected->device);
      EXPECT_EQ(got->channels, c.expected->channels);
      EXPECT_EQ(got->samplerate, c.expected->samplerate);
      EXPECT_EQ(got->loopback, c.expected->loopback);
      EXPECT_EQ(got->name, c.expected->name);
    }
    EXPECT_EQ(log.lines, c.expected_log);
    // The device list is written first, one line per device.
    std::size_t lines = 0;
    for (char ch : dump.str()) lines += ch == '\n';
    EXPECT_EQ(lines, c.table.size());
  }
}

TEST(SystemAudioSelection, FindStepsGiveNullForNullDevice) {
  TableDevices devices;
  devices.table = {dev(3, "Speakers", "Windows WASAPI", 0, 2, 48000)};
  // Every probe would succeed, so the empty results below can come only from the checks made
  // before probing.
  devices.opens = [](const Probe&) { return true; };
  EXPECT_EQ(find_cfg_for_wasapi_loopback(devices, std::nullopt), std::nullopt);
  EXPECT_EQ(find_cfg_for_stereo_mix(devices, std::nullopt), std::nullopt);
  // Turned off only now, so the two results above are due to the missing device and this one to
  // missing WASAPI support.
  devices.wasapi = false;
  EXPECT_EQ(find_cfg_for_wasapi_loopback(devices, 3), std::nullopt);
  EXPECT_TRUE(devices.probes.empty());
}

TEST(SystemAudioSelection, DeviceLinesAndLevels) {
  EXPECT_EQ(device_line(dev(3, "Speakers (Realtek)", "Windows WASAPI", 0, 8, 48000)),
            "[03] Speakers (Realtek) | HA=Windows WASAPI | in=0 out=8 sr=48000");
  EXPECT_EQ(device_line(dev(12, "ASIO4ALL v2", "ASIO", 2, 2, 0)), "[12] ASIO4ALL v2 | HA=ASIO | in=2 out=2 sr=0");
  // The rate is cut to a whole number, not rounded: 44100.7 is shown as 44100. Indexes below ten
  // are padded to two digits.
  EXPECT_EQ(device_line(dev(0, "x", "MME", 1, 0, 44100.7)), "[00] x | HA=MME | in=1 out=0 sr=44100");

  std::vector<float> sine(16000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * i / 16000.0));
  // One second of 440 Hz is a whole number of cycles, so the RMS of a full-scale sine is 1/sqrt(2)
  // and 20 * log10(0.7071) is -3.0103.
  EXPECT_NEAR(dbfs(sine), -3.0103, 0.01);
  // Silence has no finite logarithm; the level bottoms out at -120.
  EXPECT_NEAR(dbfs(std::vector<float>(100, 0.0f)), -120.0, 0.01);
  // A constant 0.1 has an RMS of 0.1, and 20 * log10(0.1) is -20.
  EXPECT_NEAR(dbfs(std::vector<float>(100, 0.1f)), -20.0, 0.001);

  // The number has one decimal and is padded to six characters, the width of "-120.0", so
  // successive lines stay aligned.
  EXPECT_EQ(level_line("SYS", -42.34), "SYS 音量:  -42.3 dBFS");
  EXPECT_EQ(level_line("SYS", -120.0), "SYS 音量: -120.0 dBFS");
  EXPECT_EQ(level_line("MIC", -3.0), "MIC 音量:   -3.0 dBFS");
}

// ---- microphone ----

struct MicCase {
  const char* what;
  // Unset makes the default input lookup fail before anything is probed.
  std::optional<int> default_input;
  std::function<bool(const Probe&)> opens;
  // (channels, samplerate) pairs; the device index, blocking kind and missing loopback are added
  // when they are compared.
  std::vector<std::pair<int, int>> expected_probes;
  std::optional<std::pair<int, int>> expected;
  std::vector<std::string> expected_log;
};

TEST(MicrophoneSelection, DefaultDeviceIsProbedInTheFourCandidates) {
  const std::string fail = " 测试失败: " + OPEN_FAIL;
  // The order is 1 and 2 channels at 16000, then 1 and 2 at 48000, so here the rate is the outer
  // loop, unlike in the system audio lists. The device's own 44100 is not a candidate, so the
  // third case fails after four probes. A refused probe is logged at debug level, and only the
  // final failure is an error.
  const MicCase cases[] = {
      {"opens at 1 channel, 16 kHz after one probe",
       2,
       [](const Probe&) { return true; },
       {{1, 16000}},
       std::pair{1, 16000},
       {"INFO 检测到默认麦克风: USB Mic", "INFO [OK] 麦克风配置可用: device=2 channels=1 samplerate=16000 "
                                          "loopback=false name=\"USB Mic\""}},
      {"stereo-only device that refuses 16 kHz",
       2,
       [](const Probe& p) { return p.channels == 2 && p.samplerate == 48000; },
       {{1, 16000}, {2, 16000}, {1, 48000}, {2, 48000}},
       std::pair{2, 48000},
       {"INFO 检测到默认麦克风: USB Mic", "DEBUG 配置 channels=1 samplerate=16000" + fail,
        "DEBUG 配置 channels=2 samplerate=16000" + fail, "DEBUG 配置 channels=1 samplerate=48000" + fail,
        "INFO [OK] 麦克风配置可用: device=2 channels=2 samplerate=48000 loopback=false name=\"USB Mic\""}},
      {"a device that only opens at its own 44.1 kHz",
       2,
       [](const Probe& p) { return p.samplerate == 44100; },
       {{1, 16000}, {2, 16000}, {1, 48000}, {2, 48000}},
       std::nullopt,
       {"INFO 检测到默认麦克风: USB Mic", "DEBUG 配置 channels=1 samplerate=16000" + fail,
        "DEBUG 配置 channels=2 samplerate=16000" + fail, "DEBUG 配置 channels=1 samplerate=48000" + fail,
        "DEBUG 配置 channels=2 samplerate=48000" + fail, "ERROR 所有麦克风配置测试失败"}},
      {"no input device at all",
       std::nullopt,
       [](const Probe&) { return true; },
       {},
       std::nullopt,
       {"ERROR 获取麦克风配置失败: No default input device available"}},
  };
  for (const MicCase& c : cases) {
    SCOPED_TRACE(c.what);
    TableDevices devices;
    devices.table = {dev(0, "Speakers", "ALSA", 0, 2, 44100), dev(2, "USB Mic", "ALSA", 2, 0, 44100)};
    devices.default_input_index = c.default_input;
    devices.opens = c.opens;
    LogCapture log;
    const auto got = get_microphone_cfg(devices);
    // With no default input the expected list is empty, so the device number 2 does not matter in
    // that case.
    EXPECT_EQ(devices.probes, probes_of(2, c.expected_probes, false, BLOCKING));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->device, 2);
      EXPECT_EQ(got->channels, c.expected->first);
      EXPECT_EQ(got->samplerate, c.expected->second);
      EXPECT_FALSE(got->loopback);
      EXPECT_EQ(got->name, "USB Mic");
    }
    EXPECT_EQ(log.lines, c.expected_log);
  }
}

TEST(MicrophoneSelection, ListingSkipsOutputsAndKeepsWhatItHadOnFailure) {
  TableDevices devices;
  devices.table = {dev(0, "Speakers", "ALSA", 0, 2, 44100), dev(1, "Mic A", "ALSA", 2, 0, 44100),
                   dev(2, "Mic B", "ALSA", 1, 0, 0), dev(3, "Mic C", "ALSA", 1, 0, 16000)};
  {
    // The inner scope ends this capture before the next one is created; otherwise its destructor
    // would remove the newer sink.
    LogCapture log;
    const auto list = list_all_microphones(devices);
    // Stops the test on a wrong size, since the entries are indexed right after. Device 0 is left
    // out because it has no input channels.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].index, 1);
    EXPECT_EQ(list[0].channels, 2);
    EXPECT_EQ(list[0].samplerate, 44100);
    EXPECT_EQ(list[1].samplerate, 48000);  // no default rate
    EXPECT_TRUE(log.lines.empty());
  }
  // The listing now stops after devices 0 and 1. Device 0 is an output, so Mic A is the only
  // microphone left, and the error is logged although a result is returned.
  devices.list_fails_after = 2;
  LogCapture log;
  const auto partial = list_all_microphones(devices);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].name, "Mic A");
  EXPECT_EQ(log.lines, std::vector<std::string>{"ERROR 列出麦克风失败: Device unavailable"});
}

TEST(MicrophoneSelection, DiagnosticReport) {
  TableDevices devices;
  devices.table = {dev(0, "Speakers", "ALSA", 0, 2, 44100), dev(1, "default", "ALSA", 32, 32, 44100)};
  devices.default_input_index = 1;
  // Refuses both 16 kHz candidates, so the third one, 1 channel at 48000, is chosen. The report's
  // two parts therefore differ: the list shows the device's own 32 channels and 44100, the
  // configuration shows what opened.
  devices.opens = [](const Probe& p) { return p.samplerate == 48000; };
  LogCapture log;
  std::ostringstream out;
  print_microphone_report(devices, out);
  EXPECT_EQ(out.str(),
            "=== 可用麦克风设备 ===\n[1] default - 32ch @ 44100Hz\n\n=== 默认麦克风配置 ===\n设备: default\n"
            "配置: 1ch @ 48000Hz\n");
  devices.opens = [](const Probe&) { return false; };
  std::ostringstream none;
  print_microphone_report(devices, none);
  // Searched for rather than compared whole, because the microphone list is still printed before
  // this section.
  EXPECT_NE(none.str().find("=== 默认麦克风配置 ===\n未找到可用麦克风\n"), std::string::npos);
}

}  // namespace
}  // namespace orvalin::audio
