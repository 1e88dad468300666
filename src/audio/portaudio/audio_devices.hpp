// The device list that microphone and system-audio selection work against, and its PortAudio form.
//
// Selection logic sees the audio library only through `AudioDevices`, so its search orders can be
// checked against tables of devices; `PortAudioDevices` is the real thing and keeps PortAudio
// initialised while it lives. Selection runs on one thread at a time, before capture starts.
//
// Also here: the log sink of this folder. Device selection writes through the client's log; the
// stand-alone diagnostics replace the sink to print "LEVEL:message" lines, and tests to read them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_types.hpp"
#include "audio/portaudio/portaudio_host.hpp"

namespace orvalin::audio {

struct DeviceInfo {
  int index = 0;
  std::string name;
  std::string hostapi;  // the host API's name as the library reports it ("Windows WASAPI", "ALSA")
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_samplerate = 0;  // 0 when the library gives none
};

class AudioDevices {
 public:
  enum class StreamKind { callback, blocking };

  virtual ~AudioDevices() = default;
  // Every device in the library's order. When listing fails part-way, the devices listed so far,
  // and `error` (if given) receives the reason; otherwise `error` is left empty.
  virtual std::vector<DeviceInfo> devices(std::string* error = nullptr) = 0;
  // The default input device, or null with `error` set.
  virtual std::optional<DeviceInfo> default_input(std::string& error) = 0;
  // Whether WASAPI stream settings (and so loopback capture) can be made.
  virtual bool wasapi_available() = 0;
  // Opens an input stream (float32, 1024-frame blocks, low latency), starts, stops and closes it
  // without reading. Null on success, else the error text.
  virtual std::optional<std::string> probe(int device, int channels, int samplerate, StreamKind kind,
                                           bool wasapi_loopback) = 0;
};

class PortAudioDevices final : public AudioDevices {
 public:
  PortAudioDevices() = default;
  // Null when PortAudio could not be initialised.
  std::optional<std::string> init_error() const;

  std::vector<DeviceInfo> devices(std::string* error = nullptr) override;
  std::optional<DeviceInfo> default_input(std::string& error) override;
  bool wasapi_available() override;
  std::optional<std::string> probe(int device, int channels, int samplerate, StreamKind kind,
                                   bool wasapi_loopback) override;

 private:
  audio::PortAudioSession session_;
};

// An open, running callback input stream that hands one mono block (mean across channels) per
// callback to the reader. Used by the level meter. Blocks beyond MAX_QUEUED wait nowhere: they are
// dropped, since a reader that far behind only wants the newest level.
class BlockStream {
 public:
  static constexpr std::size_t MAX_QUEUED = 256;

  // Opens and starts; null with `error` set on failure. PortAudio must be initialised.
  static std::unique_ptr<BlockStream> open(int device, int channels, int samplerate,
                                           const audio::HostSettings* extra, std::string& error);
  ~BlockStream();  // stops and closes

  // Waits up to `timeout_ms` for a block.
  std::optional<std::vector<float>> pop(int timeout_ms);
  // Status flags the callback saw since the last call (overflow and the like), 0 if none.
  unsigned long take_status();

 private:
  BlockStream() = default;
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user);

  PaStream* stream_ = nullptr;
  int channels_ = 1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> blocks_;
  std::atomic<unsigned long> status_{0};
};

// Log sink of device selection. Debug lines are dropped by default (the client logs from INFO).
struct LogSink {
  std::function<void(std::string_view)> debug;
  std::function<void(std::string_view)> info;
  std::function<void(std::string_view)> warning;
  std::function<void(std::string_view)> error;
};
// Replaces the sink; call before selection runs (not thread-safe against concurrent logging).
void set_log_sink(LogSink sink);
// The client's log, debug dropped.
LogSink default_log_sink();
void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// A configuration as its fields and values, for the log:
// device=3 channels=2 samplerate=48000 loopback=false name="Stereo Mix (Realtek)".
std::string describe(const audio::AudioDeviceConfig& cfg);

}  // namespace orvalin::audio
