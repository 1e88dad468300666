// System-audio device selection: what the computer plays, as a capture configuration.
//
// `get_system_audio_cfg` (platform_capture.hpp) is platform code. On Windows it searches, in this
// order, the program's own WASAPI loopback of the default output, a "Stereo Mix"-type recording
// device and an ASIO input, probing every candidate by opening it (sys_audio_capture_v3_win.cpp);
// on macOS it returns the system-audio helper's configuration (`native_mac`, one channel at 16 kHz,
// no device) when the helper is there; on Linux the sound server's monitor of the default output.
// Blocking, possibly for seconds; called once per start of the voice pipeline, on one thread.
//
// The Windows search itself (`select_system_audio` and the pick/find steps) is portable and works
// against `AudioDevices`, so it runs the same against PortAudio or a table of devices.
//
// `dbfs`, `try_open_callback` and `start_capture` form the stand-alone level meter of the audio probe
// tool; the desktop program does not reach them.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/capture_types.hpp"
#include "audio/platform_capture.hpp"
#include "audio/portaudio/audio_devices.hpp"

namespace orvalin::audio {

// Name fragments of a Stereo Mix device, matched against the name as is and lower-cased.
inline constexpr std::string_view STEREO_MIX_NAMES[] = {"立体声混音", "立體聲混音", "stereo mix", "what u hear"};

using Candidate = std::pair<int, int>;  // (channels, samplerate)

bool is_wasapi(const DeviceInfo& d);
bool is_asio(const DeviceInfo& d);
bool is_stereo_mix_name(std::string_view name);

std::optional<int> pick_wasapi_output(const std::vector<DeviceInfo>& devices);
std::optional<int> pick_stereo_mix(const std::vector<DeviceInfo>& devices);
std::optional<int> pick_asio_loopback(const std::vector<DeviceInfo>& devices);

// Candidate lists, channel counts outer, rates inner; duplicates and values ≤ 0 removed.
std::vector<Candidate> wasapi_loopback_candidates(const DeviceInfo& endpoint);
std::vector<Candidate> stereo_mix_candidates(const DeviceInfo& device);
// The single ASIO record (without probing it).
audio::AudioDeviceConfig asio_config(const DeviceInfo& device);

// First candidate that opens, or null (also for a null device, and for WASAPI when no WASAPI
// settings can be made). Every failed probe logs "设备 <device> 打开失败: <error text>".
std::optional<audio::AudioDeviceConfig> find_cfg_for_wasapi_loopback(AudioDevices& devices, std::optional<int> device);
std::optional<audio::AudioDeviceConfig> find_cfg_for_stereo_mix(AudioDevices& devices, std::optional<int> device);

// The program's own loopback capture, when the platform has one: its configuration, or null with
// `why` it cannot record what the computer plays.
using LoopbackWay = std::function<std::optional<audio::AudioDeviceConfig>(std::string& why)>;

// The whole Windows search, device list dump first. With `own_loopback` that is the first way,
// in place of PortAudio's WASAPI loopback. When every way fails, why is noted as the thread's
// search problem (`note_search_problem`), in words for the pages.
std::optional<audio::AudioDeviceConfig> select_system_audio(AudioDevices& devices, std::ostream& dump_to,
                                                            const LoopbackWay& own_loopback = {});

// "[<index, two digits>] <name> | HA=<host API> | in=<n> out=<n> sr=<default rate, 0 if none>".
std::string device_line(const DeviceInfo& d);
void dump_devices(const std::vector<DeviceInfo>& devices, std::ostream& out);

// Level in dB relative to full scale: 20 × log10(√(mean of squares + 1e-12) + 1e-12).
double dbfs(std::span<const float> samples);
// "<label> 音量: <level, %6.1f> dBFS".
std::string level_line(std::string_view label, double level);

// Opens a callback input stream (float32, 1024-frame blocks, low latency, the host settings
// `extra`) and starts it. With `probe_only` it is stopped and closed at once and the result holds
// no stream. A failure logs "设备 <device> 打开失败: <error text>" and gives (false, null).
// PortAudio must be initialised by the caller.
std::pair<bool, std::unique_ptr<BlockStream>> try_open_callback(int device, int channels, int samplerate,
                                                                const audio::HostSettings* extra = nullptr,
                                                                bool probe_only = false,
                                                                std::string_view label = "SYS");

// The level meter: reports the level of what `cfg` captures every 0.5 s on `out` until `stop` is
// set. Returns false (logging "Failed to open capture stream") when the device does not open.
bool start_capture(const audio::AudioDeviceConfig& cfg, std::string_view label, const std::atomic<bool>& stop,
                   std::ostream& out);

}  // namespace orvalin::audio
