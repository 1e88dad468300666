#include "audio/audio_capture.hpp"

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

#include "audio/portaudio_host.hpp"
#include "base/log.hpp"
#include "platform/threads.hpp"

namespace orvalin::audio {

// Frames and PCM are little-endian byte strings; every platform this program ships on is
// little-endian, so samples are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr auto STOP_POLL = std::chrono::milliseconds(50);
constexpr int MAX_CHANNELS = 64;
constexpr int FALLBACK_RATE = 48000;

inline std::int16_t to_int16(float s) {
  if (!(s == s)) return 0;  // NaN
  const float clipped = std::clamp(s, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clipped * 32767.0f);  // conversion truncates toward zero
}

}  // namespace

std::string pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int16_t v = to_int16(samples[i]);
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

std::string pcm16(std::string_view float_bytes) {
  if (float_bytes.size() % 4 != 0) return {};
  std::string out(float_bytes.size() / 2, '\0');
  for (std::size_t i = 0; i < float_bytes.size() / 4; ++i) {
    float s;
    std::memcpy(&s, float_bytes.data() + 4 * i, 4);
    const std::int16_t v = to_int16(s);
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

void to_mono(std::span<const float> interleaved, int channels, std::span<float> out) {
  if (channels <= 0) throw std::invalid_argument("channel count must be positive");
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / ch;
  if (out.size() < frames) throw std::length_error("mono output buffer too small");
  if (ch == 1) {
    std::copy_n(interleaved.begin(), frames, out.begin());
    return;
  }
  if (ch == 2) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = (interleaved[2 * f] + interleaved[2 * f + 1]) * 0.5f;
    return;
  }
  const float inv = 1.0f / static_cast<float>(ch);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved.data() + f * ch;
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
    out[f] = sum * inv;
  }
}

std::vector<float> to_mono(std::span<const float> interleaved, int channels) {
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out(channels > 0 ? interleaved.size() / static_cast<std::size_t>(channels) : 0);
  to_mono(interleaved, channels, out);
  return out;
}

int block_size(int native_rate) { return static_cast<int>(static_cast<long long>(native_rate) * FRAME_MS / 1000); }

FrameConverter::FrameConverter(int native_rate, int channels) : native_rate_(native_rate), channels_(channels) {
  if (native_rate < MIN_NATIVE_RATE || native_rate > MAX_NATIVE_RATE) {
    throw std::invalid_argument("sample rate " + std::to_string(native_rate) + " Hz is outside the supported range");
  }
  if (channels < 1 || channels > MAX_CHANNELS) {
    throw std::invalid_argument("channel count " + std::to_string(channels) + " is outside the supported range");
  }
  const std::size_t block = static_cast<std::size_t>(block_size(native_rate));
  mono_.resize(block);
  if (native_rate != SAMPLE_RATE) resampler_.emplace(native_rate, SAMPLE_RATE, block);
  out_.resize((resampler_ ? resampler_->max_output(block) : block) + FRAME_SAMPLES);
}

std::span<const float> FrameConverter::convert(const float* interleaved, std::size_t frames) {
  // The frames handed out last time are dropped; their remainder moves to the front.
  std::copy(out_.begin() + static_cast<std::ptrdiff_t>(returned_), out_.begin() + static_cast<std::ptrdiff_t>(pending_),
            out_.begin());
  pending_ -= returned_;
  returned_ = 0;
  // PortAudio delivers exactly one block per callback; a different size only costs an allocation.
  if (mono_.size() < frames) mono_.resize(frames);
  std::span<float> mono(mono_.data(), frames);
  to_mono(std::span<const float>(interleaved, frames * static_cast<std::size_t>(channels_)), channels_, mono);
  const std::size_t room = pending_ + (resampler_ ? resampler_->max_output(frames) : frames);
  if (out_.size() < room) out_.resize(room);
  const std::span<float> tail(out_.data() + pending_, out_.size() - pending_);
  if (resampler_) {
    pending_ += resampler_->process(mono, tail);
  } else {
    std::copy(mono.begin(), mono.end(), tail.begin());
    pending_ += frames;
  }
  returned_ = pending_ / FRAME_SAMPLES * FRAME_SAMPLES;
  return {out_.data(), returned_};
}

void queue_frames(std::span<const float> mono, const std::string& source, FrameQueue& out_q) {
  for (std::size_t at = 0; at + FRAME_SAMPLES <= mono.size(); at += FRAME_SAMPLES) {
    std::string bytes(reinterpret_cast<const char*>(mono.data() + at), FRAME_FLOAT_BYTES);
    out_q.push(CaptureFrame{source, std::move(bytes)});
  }
}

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
