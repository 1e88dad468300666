// Linux: a PulseAudio source (PipeWire's PulseAudio server answers the same) recorded through
// libpulse's asynchronous API on a thread of its own. The stream is opened at the source's own
// rate and channel layout, so the server neither resamples nor remixes; `FrameConverter` mixes to
// mono and resamples to 16 kHz with the filter the PortAudio path uses.
#include "audio/sound_server_capture.hpp"
#include "audio/platform_capture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/frame_conversion.hpp"
#include "audio/pulse/pulse_api_linux.hpp"
#include "audio/pulse/pulse_server_linux.hpp"
#include "base/log.hpp"
#include "platform/threads.hpp"

namespace orvalin::audio {
namespace {

constexpr const char* DEFAULT_SOURCE = "@DEFAULT_SOURCE@";

class PulseCapture final : public CaptureSource {
 public:
  PulseCapture(std::string name, std::string source, bool is_monitor, int fragment_ms, FrameQueue& out_q);
  ~PulseCapture() override { stop(); }
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  void start() override;
  void stop() override;
  const std::string& source_name() const override;
  std::optional<std::string> failure() const override;
  bool finished() const override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

// State shared by the owner and the capture thread, which keeps it alive until the stream is
// closed, so the owner may be destroyed at any time after stop().
struct PulseCapture::Shared {
  Shared(std::string n, std::string src, bool monitor, int fragment, FrameQueue& q)
      : name(std::move(n)), source(std::move(src)), is_monitor(monitor), fragment_ms(fragment), out_q(&q) {}

  const std::string name;
  const std::string source;
  const bool is_monitor;
  const int fragment_ms;
  FrameQueue* const out_q;
  std::atomic<bool> stop_flag{false};
  std::atomic<int> in_flight{0};  // deliveries between their stop check and the end of their push
  std::atomic<bool> finished{false};  // the thread has let go of the sound server and ended

  mutable std::mutex mutex;  // guards `loop` (stop() wakes it) and `why`
  std::condition_variable resting;  // the thread's rest between deliveries, which stop() ends
  pa_mainloop* loop = nullptr;
  const PulseApi* pa = nullptr;  // set by the capture thread before `loop`
  std::optional<std::string> why;

  // Touched by the capture thread only.
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::unique_ptr<FrameConverter> converter;
  std::size_t frame_bytes = 0;  // bytes of one interleaved frame of the stream
  std::vector<float> heard;     // 16 kHz mono read since the last hand-over, whole frames
  std::size_t read_frames = 0;  // the stream's frames read since the last hand-over
  std::size_t fragment_frames = 0;  // the stream's frames in one fragment
  bool done = false;

  void run();     // record(), then mark the capture finished
  void record();  // connects, records until stopped or failed, and disconnects
  void fail(const std::string& what);
  void open_stream(const pa_source_info& info);
  void deliver(const void* data, std::size_t bytes);
  void hand_over();  // queues what was heard as frames
  std::string server_error() const { return pa->strerror(pa->context_errno(context)); }
};

thread_local const PulseCapture::Shared* t_delivering = nullptr;

void on_read(pa_stream* stream, std::size_t, void* user) {
  auto* s = static_cast<PulseCapture::Shared*>(user);
  while (s->pa->stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (s->pa->stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr) s->deliver(data, bytes);  // null: a hole in the recording, nothing to hear
    s->pa->stream_drop(stream);
  }
}

void on_stream_state(pa_stream* stream, void* user) {
  auto* s = static_cast<PulseCapture::Shared*>(user);
  switch (s->pa->stream_get_state(stream)) {
    case PA_STREAM_READY: {
      const pa_sample_spec* format = s->pa->stream_get_sample_spec(stream);
      log::info("[" + s->name + "] Audio capture started (sr=" + std::to_string(format->rate) +
                ", ch=" + std::to_string(format->channels) + ", source=" + s->pa->stream_get_device_name(stream) + ")");
      break;
    }
    case PA_STREAM_FAILED:
      s->fail("the sound server ended the recording of " + s->source + ": " + s->server_error());
      break;
    default:
      break;
  }
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* s = static_cast<PulseCapture::Shared*>(user);
  if (eol < 0) return s->fail("the sound server has no source " + s->source + ": " + s->server_error());
  if (info != nullptr && s->stream == nullptr) s->open_stream(*info);
}

void on_context_state(pa_context* context, void* user) {
  auto* s = static_cast<PulseCapture::Shared*>(user);
  switch (s->pa->context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (pa_operation* op = s->pa->context_get_source_info_by_name(context, s->source.c_str(), on_source_info, s)) {
        s->pa->operation_unref(op);
      } else {
        s->fail("the sound server would not describe " + s->source + ": " + s->server_error());
      }
      break;
    case PA_CONTEXT_FAILED:
      s->fail("the sound server (PulseAudio) does not answer: " + s->server_error());
      break;
    case PA_CONTEXT_TERMINATED:
      s->done = true;
      break;
    default:
      break;
  }
}

}  // namespace

void PulseCapture::Shared::fail(const std::string& what) {
  log::error("[" + name + "] Recording failed: " + what);
  std::lock_guard lock(mutex);
  if (!why) why = what;
  done = true;
}

void PulseCapture::Shared::open_stream(const pa_source_info& info) {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_FLOAT32NE;
  format.rate = info.sample_spec.rate;
  format.channels = info.sample_spec.channels;
  try {
    converter = std::make_unique<FrameConverter>(static_cast<int>(format.rate), static_cast<int>(format.channels));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  frame_bytes = pa->frame_size(&format);
  stream = pa->stream_new(context, name.c_str(), &format, &info.channel_map);
  if (stream == nullptr) return fail("the sound server refused a stream for " + source + ": " + server_error());
  pa->stream_set_state_callback(stream, on_stream_state, this);
  pa->stream_set_read_callback(stream, on_read, this);

  // One 10 ms block per fragment by default: a frame leaves as soon as it is complete, and the
  // thread wakes no more often than frames are made.
  const int frames_per_fragment = std::clamp(fragment_ms, FRAME_MS, MAX_FRAGMENT_MS) / FRAME_MS;
  fragment_frames = static_cast<std::size_t>(block_size(static_cast<int>(format.rate))) *
                    static_cast<std::size_t>(frames_per_fragment);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(static_cast<std::size_t>(block_size(static_cast<int>(format.rate))) *
                                             frame_bytes * static_cast<std::size_t>(frames_per_fragment));
  // An output's sound stays on that output: were it moved when the output goes away, system audio
  // would quietly become a microphone.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (is_monitor ? PA_STREAM_DONT_MOVE : 0));
  if (pa->stream_connect_record(stream, info.name, &attr, flags) < 0) {
    fail("the sound server would not record " + source + ": " + server_error());
  }
}

void PulseCapture::Shared::deliver(const void* data, std::size_t bytes) {
  try {
    read_frames += bytes / frame_bytes;
    const std::span<const float> mono = converter->convert(static_cast<const float*>(data), bytes / frame_bytes);
    heard.insert(heard.end(), mono.begin(), mono.end());
  } catch (...) {
    // Out of memory: this fragment is lost.
  }
}

void PulseCapture::Shared::hand_over() {
  if (heard.empty()) return;
  // Counted before the flag is read: stop() sets the flag and then waits for the count to drain,
  // so either this call sees the flag or stop() sees this call.
  in_flight.fetch_add(1);
  if (!stop_flag.load()) {
    t_delivering = this;
    try {
      // One piece for all that was read at once, so its frames' capture times follow each other.
      queue_frames(heard, name, *out_q);
    } catch (...) {
      // Out of memory: this piece is lost.
    }
    t_delivering = nullptr;
  }
  in_flight.fetch_sub(1);
  heard.clear();
  read_frames = 0;
}

void PulseCapture::Shared::run() {
  record();
  finished = true;
}

void PulseCapture::Shared::record() {
  platform::set_thread_name(name);
  std::string unavailable;
  pa = pulse_api(unavailable);
  if (pa == nullptr) return fail(unavailable);
  pa_mainloop* const own_loop = pa->mainloop_new();
  if (own_loop == nullptr) return fail("out of memory");
  {
    std::lock_guard lock(mutex);
    loop = own_loop;
  }
  context = pa->context_new(pa->mainloop_get_api(own_loop), "Orvalin");
  if (context == nullptr) {
    fail("out of memory");
  } else {
    pa->context_set_state_callback(context, on_context_state, this);
    if (pa->context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      fail("the sound server (PulseAudio) does not answer: " + server_error());
    }
  }
  // The server sends each piece its source makes, and a source kept at a low latency by someone
  // else (a call's player on the same output) makes one every few milliseconds, whatever fragment
  // was asked for. With fragments longer than a frame the thread therefore rests after each
  // delivery for a fragment less one frame and then takes all that came meanwhile in one go: with
  // 50 ms fragments it wakes about 25 times a second instead of 80 (measured with a loopback on the
  // output), and a capture costs about a third less.
  // A delivery of a whole fragment or more means the server keeps to the fragment asked for: the
  // next one cannot come sooner, so neither the rest nor a look for more is needed (each would
  // cost a wake-up or a poll per fragment for nothing).
  // stop() wakes the loop and ends the rest after setting the flag, and the loop was published
  // before this first check, so a stop is never slept through.
  const auto rest = std::chrono::milliseconds(std::clamp(fragment_ms, FRAME_MS, MAX_FRAGMENT_MS) - FRAME_MS);
  constexpr int MAX_DRAIN = 64;  // iterations taking what is already there, without waiting
  const auto short_of_fragment = [this] { return fragment_frames == 0 || read_frames < fragment_frames; };
  while (!done && !stop_flag.load()) {
    int dispatched = pa->mainloop_iterate(own_loop, 1, nullptr);
    for (int i = 0; dispatched > 0 && short_of_fragment() && i < MAX_DRAIN && !done; ++i) {
      dispatched = pa->mainloop_iterate(own_loop, 0, nullptr);
    }
    const bool delivered = !heard.empty();
    const bool short_piece = short_of_fragment();
    hand_over();
    if (dispatched < 0) break;
    if (delivered && short_piece && rest.count() > 0) {
      std::unique_lock lock(mutex);
      resting.wait_for(lock, rest, [this] { return stop_flag.load(); });
    }
  }
  if (stream != nullptr) {
    pa->stream_set_read_callback(stream, nullptr, nullptr);
    pa->stream_set_state_callback(stream, nullptr, nullptr);
    pa->stream_disconnect(stream);
    pa->stream_unref(stream);
  }
  if (context != nullptr) {
    pa->context_set_state_callback(context, nullptr, nullptr);
    pa->context_disconnect(context);
    pa->context_unref(context);
  }
  {
    std::lock_guard lock(mutex);
    loop = nullptr;
  }
  pa->mainloop_free(own_loop);
}

PulseCapture::PulseCapture(std::string name, std::string source, bool is_monitor, int fragment_ms, FrameQueue& out_q)
    : shared_(std::make_shared<Shared>(std::move(name), std::move(source), is_monitor, fragment_ms, out_q)) {}

void PulseCapture::start() {
  if (started_) return;
  started_ = true;
  std::thread([s = shared_] { s->run(); }).detach();
}

void PulseCapture::stop() {
  shared_->stop_flag.store(true);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->loop != nullptr) shared_->pa->mainloop_wakeup(shared_->loop);
    shared_->resting.notify_all();
  }
  // Called from inside a push (a queue notifier), there is nothing to wait for but ourselves.
  if (t_delivering == shared_.get()) return;
  while (shared_->in_flight.load() != 0) std::this_thread::yield();
}

const std::string& PulseCapture::source_name() const { return shared_->name; }

bool PulseCapture::finished() const { return shared_->finished.load(); }

std::optional<std::string> PulseCapture::failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->why;
}

std::unique_ptr<CaptureSource> make_sound_server_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                         FrameQueue& queue) {
  if (!cfg.sound_server) return nullptr;
  return std::make_unique<PulseCapture>(name, cfg.device_name.value_or(DEFAULT_SOURCE), cfg.loopback, cfg.fragment_ms,
                                        queue);
}

std::unique_ptr<CaptureSource> make_device_capture(const std::string&, const AudioDeviceConfig&, FrameQueue&) {
  return nullptr;
}

std::optional<AudioDeviceConfig> default_microphone_cfg() {
  const PulseServerView view = ask_pulse_server();
  if (view.default_source.empty()) return std::nullopt;
  const std::string label = view.default_source_label.empty() ? view.default_source : view.default_source_label;
  return sound_server_cfg(view.default_source, label, false);
}

}  // namespace orvalin::audio
