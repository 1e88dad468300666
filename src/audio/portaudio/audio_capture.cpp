#include "audio/portaudio/audio_capture.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "audio/frame_conversion.hpp"
#include "audio/portaudio/portaudio_host.hpp"
#include "base/log.hpp"
#include "platform/threads.hpp"

namespace orvalin::audio {

namespace {

constexpr auto STOP_POLL = std::chrono::milliseconds(50);
constexpr int FALLBACK_RATE = 48000;

}  // namespace

// State shared by the owner, the capture thread and the callback. The capture thread keeps it alive
// until its stream is closed, so the owner may be destroyed at any time after stop().
struct AudioCapture::Shared {
  Shared(std::string n, std::optional<AudioDeviceConfig> c, FrameQueue& q)
      : name(std::move(n)), config(std::move(c)), out_q(&q) {}

  const std::string name;
  const std::optional<AudioDeviceConfig> config;
  FrameQueue* const out_q;
  std::atomic<bool> stop_flag{false};
  std::atomic<int> in_flight{0};  // callbacks between their stop check and the end of their push
  std::atomic<bool> finished{false};
  std::unique_ptr<FrameConverter> converter;  // set by the capture thread before the stream opens

  void run();
};

namespace {

thread_local const AudioCapture::Shared* t_in_callback = nullptr;

int capture_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user_data) {
  auto* s = static_cast<AudioCapture::Shared*>(user_data);
  // Counted before the flag is read: stop() sets the flag and then waits for the count to drain,
  // so either this call sees the flag or stop() sees this call.
  s->in_flight.fetch_add(1);
  if (!s->stop_flag.load() && input != nullptr) {
    t_in_callback = s;
    try {
      queue_frames(s->converter->convert(static_cast<const float*>(input), frames), s->name, *s->out_q);
    } catch (...) {
      // Out of memory: this block is lost; an exception must not cross into PortAudio.
    }
    t_in_callback = nullptr;
  }
  s->in_flight.fetch_sub(1);
  return paContinue;
}

}  // namespace

void AudioCapture::Shared::run() {
  struct MarkFinished {
    std::atomic<bool>& flag;
    ~MarkFinished() { flag = true; }
  } mark{finished};

  if (!config || !config->device) return;
  platform::set_thread_name(name);

  const int device = *config->device;
  const int channels = config->channels;
  const bool loopback = config->loopback;
  auto fail = [&](const std::string& what) { log::error("[" + name + "] Recording failed: " + what); };

  PortAudioSession session;
  if (!session.ok()) return fail(pa_error_text(session.error()));
  double default_rate = 0;
  {
    auto lock = portaudio_lock();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) return fail("Error querying device " + std::to_string(device) + ": " + pa_error_text(paInvalidDevice));
    default_rate = info->defaultSampleRate;
  }

  int native_rate = FALLBACK_RATE;
  const double configured = std::trunc(config->samplerate.value_or(0.0));
  if (std::isfinite(configured) && configured != 0.0) {
    // Out-of-range values are refused by the converter below; clamp only to keep the cast defined.
    native_rate = static_cast<int>(std::clamp(configured, -1.0, MAX_NATIVE_RATE + 1.0));
  } else if (default_rate > 0) {
    native_rate = static_cast<int>(default_rate);
  }
  const int block = block_size(native_rate);

  try {
    converter = std::make_unique<FrameConverter>(native_rate, channels);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  std::shared_ptr<const HostSettings> extra;
  if (loopback) {
    auto lock = portaudio_lock();
    extra = make_wasapi(true, false);
  }

  InputStreamRequest request;
  request.device = device;
  request.channels = channels;
  request.samplerate = native_rate;
  request.frames_per_buffer = static_cast<unsigned long>(block);
  request.extra = extra.get();
  request.callback = &capture_callback;
  request.user_data = this;
  PaStream* stream = nullptr;
  {
    auto lock = portaudio_lock();
    if (PaError err = open_input_stream(&stream, request); err != paNoError) {
      return fail("Error opening InputStream: " + pa_error_text(err));
    }
    if (PaError err = Pa_StartStream(stream); err != paNoError) {
      Pa_CloseStream(stream);
      return fail("Error starting stream: " + pa_error_text(err));
    }
  }
  log::info("[" + name + "] Audio capture started (sr=" + std::to_string(native_rate) +
            ", ch=" + std::to_string(channels) + ")");

  while (!stop_flag.load()) std::this_thread::sleep_for(STOP_POLL);

  if (PaError err = stop_and_close_stream(stream); err != paNoError) fail("Error closing stream: " + pa_error_text(err));
}

AudioCapture::AudioCapture(std::string name, std::optional<AudioDeviceConfig> config, FrameQueue& out_q)
    : shared_(std::make_shared<Shared>(std::move(name), std::move(config), out_q)) {}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::start() {
  if (started_) return;
  started_ = true;
  std::thread([s = shared_] { s->run(); }).detach();
}

void AudioCapture::stop() {
  shared_->stop_flag.store(true);
  // A push that began before the flag was set finishes within microseconds; waiting for it keeps
  // the promise that nothing arrives after stop(). Called from inside a push (a queue notifier),
  // there is nothing to wait for but ourselves.
  if (t_in_callback == shared_.get()) return;
  while (shared_->in_flight.load() != 0) std::this_thread::yield();
}

const std::string& AudioCapture::source_name() const { return shared_->name; }

bool AudioCapture::finished() const { return shared_->finished.load(); }

}  // namespace orvalin::audio
