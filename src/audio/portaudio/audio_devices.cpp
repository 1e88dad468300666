/*
 * Wraps PortAudio device listing, trial opening and a running input stream, and routes this
 * folder's log lines through one replaceable sink. A PortAudioDevices object holds the PortAudio
 * session, so its queries first check that the session came up and then take the PortAudio lock. A
 * BlockStream has no session of its own: its callback mixes each block to mono and queues it under
 * a mutex, and pop() takes blocks out in arrival order. Status flags bypass that queue through an
 * atomic.
 */
#include "audio/portaudio/audio_devices.hpp"

#include <chrono>
#include <cmath>
#include <sstream>

#include "audio/frame_conversion.hpp"
#include "base/log.hpp"

namespace orvalin::audio {
namespace {

constexpr unsigned long PROBE_BLOCK = 1024;

// Built on first use, so logging works without any earlier set_log_sink() call.
LogSink& sink() {
  static LogSink s = default_log_sink();
  return s;
}

// Copies PortAudio's strings, so the result stays valid after the session ends. A null device or
// host API name becomes an empty string, and a rate of zero or below becomes 0, which callers read
// as "none given".
DeviceInfo to_device_info(int index, const PaDeviceInfo& d) {
  DeviceInfo info;
  info.index = index;
  info.name = d.name ? d.name : "";
  if (const PaHostApiInfo* api = Pa_GetHostApiInfo(d.hostApi); api && api->name) info.hostapi = api->name;
  info.max_input_channels = d.maxInputChannels;
  info.max_output_channels = d.maxOutputChannels;
  info.default_samplerate = d.defaultSampleRate > 0 ? d.defaultSampleRate : 0;
  return info;
}

}  // namespace

// ---- log sink ----

LogSink default_log_sink() {
  return LogSink{
      [](std::string_view) {},
      [](std::string_view m) { log::info(m); },
      [](std::string_view m) { log::warning(m); },
      [](std::string_view m) { log::error(m); },
  };
}

void set_log_sink(LogSink s) { sink() = std::move(s); }
void log_debug(std::string_view m) {
  // An empty std::function throws when called, so a sink may leave out any level and its lines are
  // dropped.
  if (sink().debug) sink().debug(m);
}
void log_info(std::string_view m) {
  if (sink().info) sink().info(m);
}
void log_warning(std::string_view m) {
  if (sink().warning) sink().warning(m);
}
void log_error(std::string_view m) {
  if (sink().error) sink().error(m);
}

std::string describe(const audio::AudioDeviceConfig& cfg) {
  std::ostringstream out;
  out << "device=" << (cfg.device ? std::to_string(*cfg.device) : "none") << " channels=" << cfg.channels
      << " samplerate=";
  if (cfg.samplerate) {
    // The cast drops any fraction, so 44100.5 is printed as 44100.
    out << static_cast<long long>(*cfg.samplerate);
  } else {
    out << "default";
  }
  out << " loopback=" << (cfg.loopback ? "true" : "false");
  if (cfg.name) out << " name=\"" << *cfg.name << '"';
  return out.str();
}

// ---- PortAudio device list ----

std::optional<std::string> PortAudioDevices::init_error() const {
  if (session_.ok()) return std::nullopt;
  return audio::pa_error_text(session_.error());
}

// `error` is written only on failure and never cleared here, so a caller that tests it afterwards
// must pass in an empty string.
std::vector<DeviceInfo> PortAudioDevices::devices(std::string* error) {
  std::vector<DeviceInfo> out;
  if (!session_.ok()) {
    if (error) *error = audio::pa_error_text(session_.error());
    return out;
  }
  auto lock = audio::portaudio_lock();
  const int count = Pa_GetDeviceCount();
  // PortAudio returns a negative count as an error code, which is why the count itself can be
  // turned into error text.
  if (count < 0) {
    if (error) *error = audio::pa_error_text(count);
    return out;
  }
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d) {
      if (error) *error = "Error querying device " + std::to_string(i);
      return out;
    }
    out.push_back(to_device_info(i, *d));
  }
  return out;
}

std::optional<DeviceInfo> PortAudioDevices::default_input(std::string& error) {
  if (!session_.ok()) {
    error = audio::pa_error_text(session_.error());
    return std::nullopt;
  }
  auto lock = audio::portaudio_lock();
  const PaDeviceIndex index = Pa_GetDefaultInputDevice();
  // No default device and a default index without device info both end in the same error.
  const PaDeviceInfo* d = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
  if (!d) {
    error = "No default input device available";
    return std::nullopt;
  }
  return to_device_info(index, *d);
}

// Tests availability by building loopback settings and discarding them; no device is opened.
bool PortAudioDevices::wasapi_available() {
  auto lock = audio::portaudio_lock();
  return session_.ok() && audio::make_wasapi(true, false) != nullptr;
}

namespace {
int discard_callback(const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                     void*) {
  return paContinue;
}
}  // namespace

// Holds the PortAudio lock from opening to closing, so other users of that lock wait until the
// whole trial is over.
std::optional<std::string> PortAudioDevices::probe(int device, int channels, int samplerate, StreamKind kind,
                                                   bool wasapi_loopback) {
  if (!session_.ok()) return audio::pa_error_text(session_.error());
  auto lock = audio::portaudio_lock();
  std::shared_ptr<const audio::HostSettings> extra;
  if (wasapi_loopback) {
    // `extra` owns the settings that request.extra merely points to, so it has to stay in scope
    // while the stream is being opened.
    extra = audio::make_wasapi(true, false);
    if (!extra) return std::string("WASAPI stream settings are not available");
  }
  audio::InputStreamRequest request;
  request.device = device;
  request.channels = channels;
  request.samplerate = samplerate;
  request.frames_per_buffer = PROBE_BLOCK;
  request.extra = extra.get();
  // A null callback makes PortAudio open the stream in blocking read/write mode; otherwise a
  // callback that discards its input is enough, since only the opening is tested.
  request.callback = kind == StreamKind::callback ? &discard_callback : nullptr;
  PaStream* stream = nullptr;
  if (PaError err = audio::open_input_stream(&stream, request); err != paNoError) {
    return "Error opening InputStream: " + audio::pa_error_text(err);
  }
  PaError err = Pa_StartStream(stream);
  // Stop runs only after a successful start, but close runs in either case so the device is
  // released. The first error wins: a close error is reported only when start and stop both
  // succeeded.
  if (err == paNoError) err = Pa_StopStream(stream);
  const PaError close_err = Pa_CloseStream(stream);
  if (err == paNoError) err = close_err;
  if (err != paNoError) return "Error starting stream: " + audio::pa_error_text(err);
  return std::nullopt;
}

// ---- block stream (level meter) ----

std::unique_ptr<BlockStream> BlockStream::open(int device, int channels, int samplerate, const audio::HostSettings* extra,
                                               std::string& error) {
  if (channels < 1) {
    error = "Invalid number of channels";
    return nullptr;
  }
  std::unique_ptr<BlockStream> bs(new BlockStream());
  // Must be set before the stream opens, because the callback reads it without a lock to work out
  // how many samples it was given.
  bs->channels_ = channels;
  audio::InputStreamRequest request;
  request.device = device;
  request.channels = channels;
  request.samplerate = samplerate;
  request.frames_per_buffer = PROBE_BLOCK;
  request.extra = extra;
  request.callback = &BlockStream::callback;
  request.user_data = bs.get();
  // Declared after `bs`, so on a failed return the lock is released first and only then does the
  // destructor of `bs` stop and close the stream.
  auto lock = audio::portaudio_lock();
  if (PaError err = audio::open_input_stream(&bs->stream_, request); err != paNoError) {
    // Keeps the destructor from closing a stream that never opened.
    bs->stream_ = nullptr;
    error = "Error opening InputStream: " + audio::pa_error_text(err);
    return nullptr;
  }
  if (PaError err = Pa_StartStream(bs->stream_); err != paNoError) {
    error = "Error starting stream: " + audio::pa_error_text(err);
    return nullptr;  // the destructor closes the stream
  }
  return bs;
}

BlockStream::~BlockStream() {
  if (!stream_) return;
  // The callback uses the mutex, the queue and the atomic of this object, so the stream has to be
  // closed before those members are destroyed.
  audio::stop_and_close_stream(stream_);
}

int BlockStream::callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                          PaStreamCallbackFlags flags, void* user) {
  auto* self = static_cast<BlockStream*>(user);
  // Flags are gathered before the input check, so a callback without input still reports its
  // status. OR keeps the earlier flags until take_status() collects them.
  if (flags) self->status_.fetch_or(flags);
  if (!input) return paContinue;
  try {
    std::vector<float> mono(frames);
    // Input is interleaved: 1024 frames of 2 channels are 2048 floats, mixed down to 1024 mono
    // samples.
    const std::size_t n = frames * static_cast<std::size_t>(self->channels_);
    audio::to_mono(std::span<const float>(static_cast<const float*>(input), n), self->channels_, mono);
    {
      std::lock_guard lock(self->mutex_);
      // When the queue is full the incoming block is dropped and the queued ones stay. At 48000
      // Hz, 256 blocks of 1024 frames hold about 5.5 seconds.
      if (self->blocks_.size() >= MAX_QUEUED) return paContinue;
      self->blocks_.push_back(std::move(mono));
    }
    // Notifies after the mutex is released, so the woken reader does not block on it at once.
    self->cv_.notify_one();
  } catch (...) {
    // Out of memory: the block is lost; nothing may cross into PortAudio.
  }
  return paContinue;
}

std::optional<std::vector<float>> BlockStream::pop(int timeout_ms) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and blocks queued before the call, so a timeout of 0
  // simply polls.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !blocks_.empty(); })) {
    return std::nullopt;
  }
  std::vector<float> block = std::move(blocks_.front());
  blocks_.pop_front();
  return block;
}

// Reads and clears in one atomic step, so a flag raised by the callback in between is not lost.
unsigned long BlockStream::take_status() { return status_.exchange(0); }

}  // namespace orvalin::audio
