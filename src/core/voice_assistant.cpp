/*
 * Moves audio frames from capture devices to speech recognition and passes the resulting messages,
 * level readings and state changes to callbacks. Captures push into `audio_q_`; the pump pops
 * frames and hands them to the sink the constructor chose: the rolling meeting buffer, the
 * answer-server bridge or a recognizer. Recognizers reply through two message queues, one per
 * side, each drained by a forwarder task. `start`, `stop` and both kinds of switch take turns on
 * `switch_mutex_`, but the pump runs beside them, so it holds its own references to whatever a
 * switch may replace.
 */
#include "core/voice_assistant.hpp"
#include "base/names.hpp"

#include "audio/frame_conversion.hpp"
#include "audio/helper/mac_permissions.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/server_bridge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvalin::core {

namespace {
bool g_screen_settings_opened = false;  // `_SCREEN_SETTINGS_OPENED`: the pane opens at most once per run

// The flag is set before the call, so an attempt that throws is not repeated either.
void open_screen_recording_settings_once() {
  if (g_screen_settings_opened) return;
  g_screen_settings_opened = true;
  audio::open_screen_recording_settings();
}

// The batch recognizer behind the streaming interface, so every mode is held and fed alike.
class UtteranceStream final : public asr::StreamRecognizer {
 public:
  explicit UtteranceStream(std::shared_ptr<asr::UtteranceRecognizer> r) : r_(std::move(r)) {}
  // The wrapped recognizer has no session of its own to open or close here, so starting succeeds
  // at once and `is_connected` stays true; a reconnect check finds nothing to do.
  asio::awaitable<bool> start_stream() override { co_return true; }
  asio::awaitable<void> stop_stream() override { co_return; }
  asio::awaitable<void> feed_audio(std::string pcm) override { co_await r_->feed(std::move(pcm)); }
  bool is_connected() const override { return true; }

 private:
  std::shared_ptr<asr::UtteranceRecognizer> r_;
};

// Device probing blocks (the sound server is asked, or streams are opened to test a device); it
// runs on this pool so the event loop goes on meanwhile.
asio::thread_pool& blocking_pool() {
  // With one thread, probes run one after another. The pool is created at first use, and its
  // destructor joins the thread, so program exit waits for a probe still running.
  static asio::thread_pool pool(1);
  return pool;
}

// A cancellation of the caller is not passed on: the blocking call cannot be interrupted anyway,
// and handing the cancellation across to the pool's thread would race with the call's completion.
// The caller sees its cancellation at its next step instead.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  // The value returned by `f`, or the exception it throws, travels back through `use_awaitable`,
  // and the caller resumes on its own executor, not on the pool's thread.
  co_return co_await asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}
}  // namespace

// The location picks the sink once: meeting gives the buffer, server gives the bridge, and every
// other location gives a recognizer. `bridge` is a plain pointer that is not owned, so it must
// outlive this object; null is accepted here and refused by `_start_asr` when the sink needs it.
VoiceAssistant::VoiceAssistant(asio::any_io_executor ex, asr::RecognitionMode recognition_mode, asr::AsrLocation asr_location,
                               ServerBridge* bridge, int buffer_seconds, audio::CaptureHooks hooks,
                               asr::RecognizerFactory recognizers, VoiceTimings timings)
    : ex_(ex),
      recognition_mode_(std::move(recognition_mode)),
      asr_location_(std::move(asr_location)),
      sink_(asr_location_.is(asr::Location::meeting)  ? FrameSink::meeting_buffer
            : asr_location_.is(asr::Location::server) ? FrameSink::answer_server
                                                      : FrameSink::recognizer),
      bridge_(bridge),
      message_queue_(ex),
      system_messages_(ex),
      hooks_(std::move(hooks)),
      recognizers_(std::move(recognizers)),
      timings_(timings),
      switch_mutex_(ex),
      frame_timer_(ex),
      pump_waiting_(std::make_shared<std::atomic<bool>>(false)),
      pump_(ex),
      forwarders_{Task(ex), Task(ex)} {
  // Exists only in meeting mode. `_feed_audio` and `_stop_asr` use it without a null check, so it
  // has to be there whenever the sink is the meeting buffer.
  if (meeting_mode()) rolling_buffer_ = std::make_unique<RollingAudioBuffer>(buffer_seconds);
  // Capture threads wake the pump only while it actually waits, so a busy pump costs no posts.
  audio_q_.set_notify([ex, waiting = pump_waiting_, timer = &frame_timer_] {
    // The exchange lets only the first frame of a burst post a wake-up. The cancel is posted
    // because an asio timer must not be touched from the capture thread while the event loop uses
    // it.
    if (waiting->exchange(false)) asio::post(ex, [timer] { timer->cancel(); });
  });
}

VoiceAssistant::~VoiceAssistant() {
  if (active_capture_) active_capture_->stop();
  if (system_capture_) system_capture_->stop();
  // The callback holds a bare pointer to `frame_timer_`, so it is taken off the queue before the
  // members are destroyed.
  audio_q_.set_notify(nullptr);
}

// A cancelled wait ends early and returns normally: `as_tuple` turns the error into a value, which
// is dropped here. Callers can't tell a full pause from a shortened one.
asio::awaitable<void> VoiceAssistant::sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(ex_, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers false as soon as something needed is missing; otherwise it stays suspended until the
// pump ends and then answers true. The inner block releases `switch_mutex_` before that long wait,
// because `stop` and the switches need the lock while the pump runs.
asio::awaitable<bool> VoiceAssistant::start(NotifyFn on_message) {
  {
    auto guard = co_await switch_mutex_.lock();
    // `is_running_` is cleared by `stop` alone, so a run whose pump ended by itself must also be
    // stopped before a new start is accepted.
    if (is_running_ || pump_.running()) {
      log::warning("Voice capture is already running; stop it before starting again");
      co_return false;
    }
    level_fn_ = on_message;
    // Passing through the default state makes a repeated failure visible again: `set_state_` drops
    // a state equal to the current one, so the same "unavailable" text would otherwise not be
    // reported a second time.
    set_state_({});
    auto sys_hook = hooks_.get_system_audio_cfg;
    auto mic_hook = hooks_.get_microphone_cfg;
    // Plain statements: GCC 12 mis-destroys a temporary optional in "c ? co_await f() : nullopt".
    sys_cfg_.reset();
    mic_cfg_.reset();
    // A hook that is not set counts as a device not found: that side's configuration stays empty,
    // and the start goes on as long as the other side has one.
    if (sys_hook) {
      // A named job: GCC 12 destroys a temporary coroutine argument twice (harmless only for a
      // search that owns nothing, which a wrapped search does not).
      auto job = [sys_hook] { return sys_hook(); };
      std::optional<audio::AudioDeviceConfig> found = co_await run_blocking(std::move(job));
      sys_cfg_ = std::move(found);
    }
    if (mic_hook) {
      auto job = [mic_hook] { return mic_hook(); };
      std::optional<audio::AudioDeviceConfig> found = co_await run_blocking(std::move(job));
      mic_cfg_ = std::move(found);
    }
    if (!sys_cfg_ && !mic_cfg_) {
      log::error("❌ No usable audio device found");
      unavailable_("No microphone or system audio was found on this computer.",
                   "Connect a microphone, check that the sound service (PulseAudio or PipeWire) is running, then "
                   "press Restart listening.");
      co_return false;
    }
    if (sys_cfg_) log::info("✅ System audio: " + sys_cfg_->display_name());
    if (mic_cfg_) log::info("✅ Microphone: " + mic_cfg_->display_name());
    // Recognition is prepared before a capture opens, so the first frames already have a receiver.
    // It may also replace `recognition_mode_` by a fallback, which the steps below then use.
    if (!co_await _start_asr(recognition_mode_)) {
      unavailable_(asr_failure_, asr_action_);
      co_return false;
    }
    std::string def = mic_cfg_ ? "microphone" : "system";
    // A preference counts only if its device was found. With "system" preferred and only a
    // microphone present, `def` stays "microphone" and the start still succeeds.
    if (preferred_source_ && (*preferred_source_ == "system" ? sys_cfg_ : mic_cfg_)) def = *preferred_source_;
    // No callback is passed, so the first source is not announced as a change; the "listening"
    // state set below reports it instead.
    if (!co_await _switch_audio_source_locked(def, nullptr)) {
      log::error("❌ Failed to start audio capture");
      unavailable_(std::string(def == "system" ? "System audio" : "The microphone") + " could not be opened.",
                   "Check the device (or choose another one under Listen to), then press Restart listening.");
      co_return false;
    }
    // Set only after the capture is open, so the source switch above did not publish a "listening"
    // state itself. It must be true before the pump starts, since the pump's loop tests it first.
    is_running_ = true;
    set_state_({"listening", current_source_, (def == "system" ? sys_cfg_ : mic_cfg_)->display_name(), {}, {}});
    start_forwarders(on_message);
    log::info("🎤 语音监听已启动 (源: " + current_source_.value_or("") + ", mode: " + recognition_mode_.upper() + ")");
  }
  // The pump runs under its own cancellation, which `stop` emits: whatever it waits on (a frame,
  // a send to the server, a recognizer's upload) ends at once.
  pump_.start([this] { return pump(); });
  co_await pump_.wait();
  co_return true;
}

namespace {
// Asio reports a cancelled wait as a `system_error` carrying `operation_aborted`; an exception of
// another type or code is treated as a real failure.
bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}
}  // namespace

// Each turn takes a frame without waiting if one is queued. Otherwise it waits up to `frame_wait`
// and tries again, and a turn that still has no frame is used for flushing and for the reconnect
// check. Exceptions are handled per turn, so one bad frame does not end the run.
asio::awaitable<void> VoiceAssistant::pump() {
  const FrameSink sink = sink_;
  bool reported_overflow = false;
  while (is_running_) {
    bool failed = false;
    try {
      std::optional<audio::CaptureFrame> frame = audio_q_.try_pop();
      if (!frame && sink == FrameSink::meeting_buffer) {
        // Nothing waits on frames bound for the meeting buffer: they are collected every
        // `frame_wait` instead of with one wake-up each.
        reported_overflow = false;
        // `pump_waiting_` stays false on this path, so capture threads post no wake-ups and the
        // timer runs its full time unless `stop` cancels it.
        frame_timer_.expires_after(timings_.frame_wait);
        co_await frame_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        frame = audio_q_.try_pop();
      } else if (!frame) {
        reported_overflow = false;  // the queue ran dry: a later overflow is a new episode
        frame_timer_.expires_after(timings_.frame_wait);
        // The order matters. A frame pushed after the flag is set causes a wake-up, and one pushed
        // earlier is found by the next pop. Popping first and setting the flag afterwards would
        // leave a gap in which a frame lies unnoticed until `frame_wait` is over.
        pump_waiting_->store(true);
        frame = audio_q_.try_pop();  // a frame pushed before the flag was set
        if (!frame) {
          co_await frame_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
          // After a time-out no frame has cleared the flag, so it is cleared here; otherwise the
          // next push would post a wake-up nobody waits for.
          pump_waiting_->store(false);
          frame = audio_q_.try_pop();
        } else {
          pump_waiting_->store(false);
        }
      }
      // `stop` may have run during the wait. A frame popped after that is dropped instead of being
      // delivered to a sink that is about to be taken down.
      if (!is_running_) break;
      // The dropped count is taken on every turn, even when the warning is suppressed, so losses
      // already covered by one warning don't start the next episode.
      if (const std::size_t dropped = audio_q_.take_dropped(); dropped > 0 && !reported_overflow) {
        reported_overflow = true;
        // Capacity in frames times the frame length gives milliseconds, rounded down to seconds:
        // 250 frames of 10 ms would print as 2 s.
        log::warning("Audio is arriving faster than it can be delivered; dropping the oldest frames (queue holds " +
                     std::to_string(audio_q_.capacity() * audio::FRAME_MS / 1000) + " s)");
      }
      // Held by the pump, so a switch that replaces it meanwhile does not pull it away.
      const std::shared_ptr<BothSides> both = both_;
      // Nothing arrived during the wait. Audio still held by `BothSides` is flushed and delivered
      // first, then the recognizers' connections are checked; this idle turn is the only place
      // that check is made.
      if (!frame) {
        if (both) {
          both->flush();
          co_await _feed_both(sink, *both);
        }
        co_await _check_reconnect();
        continue;
      }
      if (both) {
        both->add(std::move(*frame));
        co_await _feed_both(sink, *both);
        continue;
      }
      if (sink == FrameSink::answer_server) {
        co_await _send_to_server(std::move(*frame));
        continue;
      }
      report_level(*frame);
      std::string pcm = audio::pcm16(std::string_view(frame->samples));
      // A frame that does not convert to exactly one full PCM frame has been metered but is not
      // fed on.
      if (pcm.size() == audio::FRAME_PCM_BYTES) co_await _feed_audio(sink, std::move(pcm));
    } catch (const std::exception& e) {
      // Cancelled by `stop`: the pump ends; that is no processing error.
      if (is_cancellation(e)) break;
      log::error(std::string("Audio processing error: ") + e.what());
      // C++ does not allow `co_await` inside a catch handler, so the handler only notes the
      // failure and the pause follows after it.
      failed = true;
    }
    if (failed) {
      // A failure that repeats must not spin the loop; a cancellation during the pause ends it.
      asio::steady_timer pause(ex_, timings_.frame_wait);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }
}

// Each source has its own meter, created at its first frame, so the two sides of "both" are
// measured apart. Nothing is sent until the meter's `add` returns true, and the capture notice is
// checked at that same pace.
void VoiceAssistant::report_level(const audio::CaptureFrame& frame) {
  if (!level_fn_) return;
  LevelMeter& meter = level_meters_[frame.source];
  if (!meter.add(frame.samples)) return;
  level_fn_(json::object{{"type", "audio_level"},
                         {"source", frame.source},
                         {"rms_dbfs", meter.rms_dbfs()},
                         {"peak_dbfs", meter.peak_dbfs()}});
  _announce_capture_notice();
}

// Each side to its own recognizer; the mixed track to the meeting buffer or the answer server.
// Both queues are always drained, so the one not needed here does not grow.
asio::awaitable<void> VoiceAssistant::_feed_both(FrameSink sink, BothSides& both) {
  while (auto side = both.next_side()) {
    report_level(*side);
    if (sink != FrameSink::recognizer) continue;
    std::string pcm = audio::pcm16(std::string_view(side->samples));
    if (pcm.size() != audio::FRAME_PCM_BYTES) continue;
    // Looked up anew for each frame and held by a local reference, so a mode switch takes effect
    // at the next frame and cannot destroy a recognizer in mid-feed. Without a recognizer the
    // frame is dropped.
    auto recognizer = side->source == SOURCE_SYSTEM ? system_recognizer_ : current_recognizer();
    if (recognizer) co_await recognizer->feed_audio(std::move(pcm));
  }
  while (auto mixed = both.next_mix()) {
    if (sink == FrameSink::recognizer) continue;
    std::string pcm = audio::pcm16(std::string_view(mixed->samples));
    if (pcm.size() == audio::FRAME_PCM_BYTES) co_await _feed_audio(sink, std::move(pcm));
  }
}

asio::awaitable<void> VoiceAssistant::_feed_audio(FrameSink sink, std::string pcm) {
  switch (sink) {
    case FrameSink::meeting_buffer:
      rolling_buffer_->append(pcm);
      break;
    case FrameSink::answer_server:
      // `send_pcm` takes a view, and `pcm` lives in this coroutine until the send is over. The
      // answer is ignored: audio that could not be sent is lost, not repeated later.
      if (bridge_) co_await bridge_->send_pcm(pcm);
      break;
    case FrameSink::recognizer:
      // A local reference: a mode switch may drop the recognizer while an upload is under way.
      if (auto recognizer = current_recognizer()) co_await recognizer->feed_audio(std::move(pcm));
      break;
  }
}

// The frames of one delivery (or of a backlog) are taken together and leave with one write, each
// still its own binary frame; frames of another size are dropped as one by one.
asio::awaitable<void> VoiceAssistant::_send_to_server(audio::CaptureFrame first) {
  // The largest batch is the number of frames in the longest fragment; a 100 ms fragment of 10 ms
  // frames would make it 10.
  constexpr std::size_t MOST = audio::MAX_FRAGMENT_MS / audio::FRAME_MS;
  std::array<std::string_view, MOST> frames;
  std::size_t count = 0;
  // Sized for a full batch before the loop because `frames` keeps views into this buffer. Growing
  // it later could move the bytes and leave the earlier views dangling. It must also stay
  // untouched until the send below has finished.
  server_pcm_.resize(MOST * audio::FRAME_PCM_BYTES);
  std::optional<audio::CaptureFrame> frame(std::move(first));
  while (frame) {
    report_level(*frame);
    // The size is checked before converting, so the output fills exactly one slot of the buffer.
    if (frame->samples.size() == audio::FRAME_FLOAT_BYTES) {
      // The slot follows `count`, not the number of frames popped, so a skipped frame leaves no
      // hole: if the second of three has the wrong size, the third is written to slot 1.
      char* out = server_pcm_.data() + count * audio::FRAME_PCM_BYTES;
      audio::pcm16(std::string_view(frame->samples), out);
      frames[count++] = std::string_view(out, audio::FRAME_PCM_BYTES);
    }
    // Tested before the next pop; a frame popped with the batch already full would be lost.
    if (count == MOST) break;
    frame = audio_q_.try_pop();
  }
  if (count > 0 && bridge_) co_await bridge_->send_pcm_frames(std::span(frames.data(), count));
}

// Finds the recognizer of the current mode, or null. During a mode switch the map holds the old
// and the new one, and `recognition_mode_` decides which is fed.
std::shared_ptr<asr::StreamRecognizer> VoiceAssistant::current_recognizer() const {
  const auto it = recognizers_by_mode_.find(recognition_mode_.kind);
  return it == recognizers_by_mode_.end() ? nullptr : it->second;
}

// `lines` needs an entry for each mode whose `streaming()` is true, since `at` throws for a
// missing one.
asio::awaitable<void> VoiceAssistant::_check_reconnect() {
  if (sink_ != FrameSink::recognizer || !recognition_mode_.streaming()) co_return;
  static const std::map<asr::Mode, const char*> lines{{asr::Mode::flux, "Flux disconnected, reconnecting..."},
                                                      {asr::Mode::nova2, "Nova-2 disconnected, reconnecting..."},
                                                      {asr::Mode::qwen, "Qwen disconnected, reconnecting..."}};
  // Local references keep them alive across the attempts.
  for (auto recognizer : {current_recognizer(), system_recognizer_}) {
    if (!recognizer || recognizer->is_connected()) continue;
    log::warning(lines.at(recognition_mode_.kind));
    // The result is not looked at: a recognizer that is still disconnected is tried again at the
    // next idle turn.
    co_await recognizer->start_stream();
  }
}

void VoiceAssistant::start_forwarders(NotifyFn on_message) {
  for (int i = 0; i < 2; ++i) {
    asr::MessageQueue& queue = i == 0 ? message_queue_ : system_messages_;
    // `queue` refers to the member queue itself, so the reference stays valid after the loop
    // iteration ends. Index 1 is the system side.
    forwarders_[i].start([this, on_message, &queue, i] { return _process_messages(on_message, queue, i == 1); });
  }
}

asio::awaitable<void> VoiceAssistant::stop_forwarders() {
  for (Task& f : forwarders_) {
    // A forwarder loops until it is cancelled. Waiting for each one ensures that none calls the
    // callback after this returns.
    f.cancel();
    co_await f.wait();
  }
}

asio::awaitable<void> VoiceAssistant::_process_messages(NotifyFn on_message, asr::MessageQueue& queue,
                                                       bool system_side) {
  while (true) {
    // The pop stands outside the try block on purpose: a cancellation has to leave the coroutine,
    // whereas the handler below would log it and keep looping.
    json::object message = co_await queue.pop();  // throws when cancelled
    try {
      // With "both" each side's recognizer says who spoke: the other party or the user.
      std::optional<std::string> label = current_source_;
      if (system_side) label = SOURCE_SYSTEM;
      else if (label == SOURCE_BOTH) label = SOURCE_MICROPHONE;
      // The label is the source at the time of delivery. Before a source has been chosen, the
      // field is present but null.
      message["audio_source"] = label ? json::value(*label) : json::value(nullptr);
      const auto* type = message.if_contains("type");
      if (type && type->is_string() && type->get_string() == "voice_recognition") {
        std::string mode = "?";
        if (const auto* md = message.if_contains("metadata"); md && md->is_object()) {
          if (const auto* rm = md->get_object().if_contains("recognition_mode"); rm && rm->is_string()) {
            mode = text::ascii_upper(rm->get_string());
          }
        }
        std::string text;
        if (const auto* t = message.if_contains("text"); t && t->is_string()) text = t->get_string();
        log::info("🗣️  [" + mode + "] [" + label.value_or("") + "] " + text);
      }
      // An exception thrown by the callback is logged by the handler below, so one failing message
      // does not stop those after it.
      if (on_message) on_message(message);
    } catch (const std::exception& e) {
      log::error(std::string("Message handling error: ") + e.what());
    }
  }
}

// Polls instead of waiting on an event: a device that needs 35 ms to close is noticed at about 40
// ms. `finished` is tested before the deadline, so a capture that closed in time causes no
// warning. The shared pointer keeps the capture alive meanwhile.
asio::awaitable<void> VoiceAssistant::_wait_capture_closed(std::shared_ptr<audio::CaptureSource> capture) {
  constexpr auto POLL = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + timings_.capture_close;
  while (!capture->finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warning("[" + capture->source_name() + "] The audio device is still closing; going on without it");
      co_return;
    }
    co_await sleep_for(POLL);
  }
}

asio::awaitable<void> VoiceAssistant::stop() {
  auto guard = co_await switch_mutex_.lock();
  log::info("Stopping voice capture...");
  // Cleared before the timer is cancelled, so a pump woken by the cancel sees the flag and leaves
  // without delivering another frame.
  is_running_ = false;
  frame_timer_.cancel();
  // The pump ends before anything it feeds is taken down, and before a later `start` may begin.
  pump_.cancel();
  co_await pump_.wait();
  // Moved out of the members first, so nothing that reads them during the waits below finds a
  // capture that is closing. Both are told to stop before either is waited for, so the two devices
  // close at the same time.
  std::shared_ptr<audio::CaptureSource> captures[2] = {std::move(active_capture_), std::move(system_capture_)};
  for (const auto& capture : captures) {
    if (capture) capture->stop();
  }
  // Frames left over from this run must not be fed to the next one.
  audio_q_.clear();
  both_.reset();
  for (const auto& capture : captures) {
    if (capture) co_await _wait_capture_closed(capture);
  }
  co_await _stop_asr();
  set_state_({"stopped", {}, {}, {}, {}});
  // The forwarders go last, so messages the recognizers emit while closing can still reach the
  // callback.
  co_await stop_forwarders();
}

// Prepares whatever the sink needs and answers whether audio can be accepted. On failure it leaves
// the reason and the advice in `asr_failure_` and `asr_action_`, which `start` shows to the user.
asio::awaitable<bool> VoiceAssistant::_start_asr(const asr::RecognitionMode& mode) {
  switch (sink_) {
    case FrameSink::meeting_buffer:
      log::info("✅ Meeting mode: buffering audio locally (no live ASR)");
      co_return true;
    case FrameSink::answer_server: {
      if (!bridge_) {
        log::error("❌ Server-side ASR needs bridge, but none injected");
        asr_failure_ = "Server recognition has no link to the answer server.";
        asr_action_ = "Start Orvalin again.";
        co_return false;
      }
      // A copy is needed because `start` passes `recognition_mode_` itself as `mode`. The
      // assignment below then changes `mode` as well, which is why the warning reads its text
      // first.
      asr::RecognitionMode server_mode = mode;
      if (!mode.server_supported()) {
        server_mode = asr::RecognitionMode::of(asr::Mode::flux);
        log::warning("Server supports only flux/qwen, " + mode.text + " → falling back to " + server_mode.text);
        recognition_mode_ = server_mode;
      }
      // The answer is ignored because a link that is down is no failure here: the bridge remembers
      // the mode and sends it as the first message of the next connection.
      co_await bridge_->start_server_asr(server_mode.text);
      log::info("✅ Requested server-side ASR mode=" + server_mode.text);
      co_return true;
    }
    case FrameSink::recognizer:
      break;
  }
  auto recognizer = co_await _open_recognizer(mode, message_queue_, "");
  if (!recognizer) co_return false;
  // Stored beside a recognizer of another mode, not in place of it; `switch_recognition_mode`
  // relies on having both until the new one has proved to work.
  recognizers_by_mode_[mode.kind] = std::move(recognizer);
  co_return true;
}

// Returns a recognizer that has started, or null with `asr_failure_` and `asr_action_` set. Its
// messages go to `queue`, which decides the side they are labelled with; `side` only changes the
// log lines.
asio::awaitable<std::shared_ptr<asr::StreamRecognizer>> VoiceAssistant::_open_recognizer(
    const asr::RecognitionMode& mode, asr::MessageQueue& queue, std::string side) {
  const std::string for_side = side.empty() ? "" : " for " + side;
  if (mode.is(asr::Mode::whisper)) {
    auto assembler = recognizers_.make_utterance ? recognizers_.make_utterance("audio", queue) : nullptr;
    if (!assembler) {
      log::error("❌ Whisper recognizer is not available in this build");
      asr_failure_ = "Whisper recognition is not part of this build.";
      asr_action_ = "Choose another recognition mode.";
      co_return nullptr;
    }
    log::info("✅ Whisper mode started" + for_side);
    co_return std::make_shared<UtteranceStream>(std::move(assembler));
  }
  struct Lines { const char* fail; const char* ok; };
  // Doubles as the list of streaming modes that can be opened: a mode without an entry is reported
  // as unknown, so a new mode needs a line here.
  static const std::map<asr::Mode, Lines> lines{{asr::Mode::flux, {"❌ Flux failed to start", "✅ Flux mode started"}},
                                                {asr::Mode::nova2, {"❌ Nova-2 failed to start", "✅ Nova-2 mode started"}},
                                                {asr::Mode::qwen, {"❌ Qwen failed to start", "✅ Qwen mode started"}}};
  const auto line = lines.find(mode.kind);
  if (line == lines.end()) {
    log::error("❌ Unknown recognition mode: " + mode.text);
    asr_failure_ = "The recognition mode \"" + mode.text + "\" is not one Orvalin knows.";
    asr_action_ = "Set RECOGNITION_MODE to whisper, flux, nova2 or qwen (in lower case) and start Orvalin again.";
    co_return nullptr;
  }
  // Checked before a connection is tried, so the user is told about the missing key and not about
  // a failed connection.
  if (mode.is(asr::Mode::qwen) && env::get_or("ALIBABA_API_KEY", "").empty()) {
    log::error("❌ ALIBABA_API_KEY not set");
    asr_failure_ = "Qwen recognition needs an ALIBABA_API_KEY, and none is set.";
    asr_action_ = "Set ALIBABA_API_KEY and start Orvalin again, or choose another recognition mode.";
    co_return nullptr;
  }
  auto recognizer = recognizers_.make_stream ? recognizers_.make_stream(mode.kind, "audio", queue) : nullptr;
  // A factory that is not set, one that returns null and a failed connection all end in the same
  // message.
  if (!recognizer || !co_await recognizer->start_stream()) {
    log::error(line->second.fail + for_side);
    asr_failure_ = mode.upper() + " speech recognition could not connect to its service.";
    asr_action_ = std::string("Check ") + (mode.is(asr::Mode::qwen) ? "ALIBABA_API_KEY" : "DEEPGRAM_API_KEY") +
                  " and the network, or choose another recognition mode.";
    co_return nullptr;
  }
  log::info(line->second.ok + for_side);
  co_return recognizer;
}

asio::awaitable<bool> VoiceAssistant::_start_system_side_asr(const asr::RecognitionMode& mode) {
  // The other sinks receive the mixed track, so they need no second recognizer and count as
  // started.
  if (sink_ != FrameSink::recognizer) co_return true;
  auto recognizer = co_await _open_recognizer(mode, system_messages_, "system audio");
  if (!recognizer) co_return false;
  // The new recognizer is in place before the old one is stopped, so frames arriving during that
  // wait already go to the new one. A failure above leaves the old one running.
  auto old = std::exchange(system_recognizer_, std::move(recognizer));
  if (old) co_await old->stop_stream();
  co_return true;
}

asio::awaitable<void> VoiceAssistant::_stop_system_side_asr() {
  // The member is emptied before the wait, so the pump feeds nothing more to a recognizer that is
  // closing.
  if (auto old = std::move(system_recognizer_)) co_await old->stop_stream();
}

asio::awaitable<void> VoiceAssistant::_stop_asr() {
  switch (sink_) {
    case FrameSink::meeting_buffer:
      // Buffered meeting audio is discarded here, so a snapshot has to be taken before the
      // assistant is stopped.
      rolling_buffer_->clear();
      co_return;
    case FrameSink::answer_server:
      if (bridge_) co_await bridge_->stop_server_asr();
      co_return;
    case FrameSink::recognizer:
      break;
  }
  auto running = std::move(recognizers_by_mode_);
  // A map that was moved from is valid but its content is unspecified, so it is emptied
  // explicitly.
  recognizers_by_mode_.clear();
  for (auto& [mode, recognizer] : running) co_await recognizer->stop_stream();
  co_await _stop_system_side_asr();
}

// Answers true without an event when the mode is already the current one, and false with the old
// mode still active when the new one is refused or fails to start.
asio::awaitable<bool> VoiceAssistant::switch_recognition_mode(asr::RecognitionMode new_mode, NotifyFn notify_fn) {
  auto guard = co_await switch_mutex_.lock();
  if (sink_ == FrameSink::answer_server) {
    if (!new_mode.server_supported()) {
      log::error("Server supports only flux/qwen, got " + new_mode.text);
      co_return false;
    }
    if (new_mode.kind == recognition_mode_.kind) co_return true;
    recognition_mode_ = new_mode;
    if (bridge_) co_await bridge_->start_server_asr(new_mode.text);
    if (notify_fn) notify_fn(json::object{{"type", "recognition_mode_changed"}, {"mode", new_mode.text}});
    log::info("✅ Switched server-side ASR to " + new_mode.text);
    co_return true;
  }
  if (!new_mode.known()) {
    log::error("Invalid mode: " + new_mode.text);
    co_return false;
  }
  if (new_mode.kind == recognition_mode_.kind) co_return true;
  log::info("Switching ASR: " + recognition_mode_.text + " → " + new_mode.text);
  // Kept because `recognition_mode_` is overwritten before the old recognizer is looked up.
  const asr::Mode old_mode = recognition_mode_.kind;
  // The old recognizer goes on receiving audio while the new one connects. In meeting mode there
  // is nothing to open, so this just answers true and the switch only records the mode.
  if (!co_await _start_asr(new_mode)) co_return false;
  // With "both" the other party's side changes mode too; if it cannot, nothing changes.
  if (system_recognizer_ && !co_await _start_system_side_asr(new_mode)) {
    // Undoes the microphone side, which had already started in the new mode. `recognition_mode_`
    // has not changed yet, so the old recognizers were fed all along.
    if (auto it = recognizers_by_mode_.find(new_mode.kind); it != recognizers_by_mode_.end()) {
      auto failed = std::move(it->second);
      recognizers_by_mode_.erase(it);
      co_await failed->stop_stream();
    }
    co_return false;
  }
  // From this assignment on the pump feeds the new recognizer. The old one is stopped only
  // afterwards, so no stretch of audio is left without a receiver.
  recognition_mode_ = new_mode;
  std::shared_ptr<asr::StreamRecognizer> old_recognizer;
  if (auto it = recognizers_by_mode_.find(old_mode); it != recognizers_by_mode_.end()) {
    old_recognizer = std::move(it->second);
    recognizers_by_mode_.erase(it);
  }
  if (old_recognizer) co_await old_recognizer->stop_stream();
  if (notify_fn) notify_fn(json::object{{"type", "recognition_mode_changed"}, {"mode", new_mode.text}});
  log::info("✅ Switched to " + new_mode.upper() + " mode");
  co_return true;
}

asio::awaitable<bool> VoiceAssistant::switch_audio_source(std::string source, NotifyFn notify_fn) {
  auto guard = co_await switch_mutex_.lock();
  // `start` calls the locked form directly because it already holds `switch_mutex_`.
  co_return co_await _switch_audio_source_locked(std::move(source), std::move(notify_fn));
}

asio::awaitable<bool> VoiceAssistant::_switch_audio_source_locked(std::string source, NotifyFn notify_fn) {
  // An identifier that names no source is refused (it would open the microphone under a name
  // that every later event would carry).
  if (!is_valid_source(source)) {
    log::error("Audio source " + source + " unavailable");
    co_return false;
  }
  const bool both = source == SOURCE_BOTH;
  const std::optional<audio::AudioDeviceConfig>& cfg = source == SOURCE_SYSTEM ? sys_cfg_ : mic_cfg_;
  // For "both", `cfg` is the microphone's configuration, so the system side needs its own check.
  if (!cfg || (both && !sys_cfg_)) {
    log::error("Audio source " + source + " unavailable");
    co_return false;
  }
  // The other party's recognizer runs before the captures change, so a failure changes nothing.
  if (both && !system_recognizer_ && !co_await _start_system_side_asr(recognition_mode_)) {
    log::error("Audio source " + source + " unavailable: the recognizer for system audio did not start");
    co_return false;
  }
  if (active_capture_ || system_capture_) {
    if (active_capture_) active_capture_->stop();
    if (system_capture_) system_capture_->stop();
    active_capture_.reset();
    system_capture_.reset();
    // Frames of the old source still in the queue would otherwise be processed as if they came
    // from the new one.
    audio_q_.clear();
  }
  both_.reset();
  // In meeting mode frames only fill the buffer, so the device may hand them over in larger
  // pieces and wake the program less often; streamed to the answer server, two at a time.
  auto open = [&](const std::string& name, audio::AudioDeviceConfig capture_cfg) {
    // `capture_cfg` is a copy, so the fragment length chosen here does not alter the stored device
    // configuration.
    if (meeting_mode()) capture_cfg.fragment_ms = audio::MEETING_FRAGMENT_MS;
    else if (sink_ == FrameSink::answer_server) capture_cfg.fragment_ms = audio::SERVER_FRAGMENT_MS;
    return std::shared_ptr<audio::CaptureSource>(hooks_.make_capture(name, capture_cfg, audio_q_));
  };
  // For "both", `active_capture_` becomes the microphone and `system_capture_` the other side; for
  // "system" alone, the system capture is the active one. Both push into the same queue, and the
  // source in each frame tells them apart.
  std::shared_ptr<audio::CaptureSource> capture = open(both ? SOURCE_MICROPHONE : source, *cfg);
  std::shared_ptr<audio::CaptureSource> system_capture = both ? open(SOURCE_SYSTEM, *sys_cfg_) : nullptr;
  if (!capture || (both && !system_capture)) {
    log::error("Audio source " + source + " unavailable");
    if (!both) co_await _stop_system_side_asr();
    co_return false;
  }
  std::string echo_notice;
  if (both) {
    both_ = std::make_shared<BothSides>(std::make_unique<asr::EchoCanceller>());
    if (!both_->removes_echo()) {
      echo_notice = "Both sides are heard, but echo is not removed from the microphone (" +
                    both_->canceller()->unavailable_reason() +
                    "): with loudspeakers the other party is also heard as you; headphones avoid that.";
      log::warning("⚠️ " + echo_notice);
    }
  }
  // Recorded before the settling wait, so a start cancelled during the wait leaves no capture
  // running that `stop` does not know of.
  active_capture_ = capture;
  system_capture_ = system_capture;
  // Forgotten with the old captures, so a new capture can announce its notice even if the text is
  // the same as before.
  announced_notice_.reset();
  if (system_capture) system_capture->start();
  capture->start();
  // The pump already receives the new frames during this wait; switches and stop are serialised.
  co_await sleep_for(timings_.switch_settle);
  // Assigned after the settling wait, so messages delivered during the wait still carry the
  // previous source.
  current_source_ = source;
  if (!both) co_await _stop_system_side_asr();
  const std::string name = both ? sys_cfg_->display_name() + " + " + mic_cfg_->display_name() : cfg->display_name();
  if (notify_fn) {
    json::object changed{{"type", "audio_source_changed"}, {"source", source}, {"name", name}};
    if (both) changed["echo_removed"] = echo_notice.empty();
    notify_fn(changed);
    if (!echo_notice.empty()) {
      notify_fn(json::object{{"type", "audio_notice"}, {"source", source}, {"message", echo_notice}});
    }
  }
  const auto& watched_cfg = both ? *sys_cfg_ : *cfg;
  const auto& watched = both ? system_capture : capture;
  if ((both || source == SOURCE_SYSTEM) && (watched_cfg.native_mac || watched_cfg.sound_server)) {
    // Spawned separately so the lock is not held during the delay before the check. The coroutine
    // has its own reference to the capture, which therefore outlives a later switch.
    asio::co_spawn(ex_, _watch_sysaudio_permission(watched, notify_fn), asio::detached);
  }
  if (is_running_) set_state_({"listening", source, cfg->display_name(), {}, {}});
  log::info("✅ Audio source switched: " + source);
  co_return true;
}

asio::awaitable<void> VoiceAssistant::_watch_sysaudio_permission(std::shared_ptr<audio::CaptureSource> capture,
                                                                 NotifyFn notify_fn) {
  try {
    co_await sleep_for(timings_.permission_check);
    // A single check after the delay; without the hook the capture counts as not blocked.
    const auto block = hooks_.capture_blocked ? hooks_.capture_blocked(*capture) : std::nullopt;
    if (!block) co_return;
    if (!block->screen_recording) {
      // No permission to grant here: the helper could not record, and the pages are told why.
      log::warning("System audio stopped: " + block->reason);
      // True only while system audio alone is the current source. With "both" the watched capture
      // is `system_capture_`, so the state stays "listening" for the microphone; after a switch
      // the capture is no longer current at all.
      if (is_running_ && active_capture_ == capture) {
        unavailable_("System audio stopped: " + block->reason,
                     "Choose the microphone under Listen to, or press Restart listening.");
      }
      if (notify_fn) {
        notify_fn(json::object{{"type", "audio_source_failed"},
                               {"source", "system"},
                               {"message", "System audio stopped: " + block->reason}});
      }
      co_return;
    }
    log::warning("System audio blocked: Screen Recording permission not granted");
    open_screen_recording_settings_once();
    if (notify_fn) {
      notify_fn(json::object{
          {"type", "audio_permission_needed"},
          {"permission", "screen_recording"},
          {"message",
           "System audio needs Screen Recording permission. We just opened System Settings ▸ Privacy & Security ▸ "
           "Screen Recording — turn on Orvalin, then quit and reopen Orvalin."}});
    }
  } catch (const std::exception& e) {
    // The coroutine is detached, so nobody would receive an exception that left it; it is logged
    // here instead.
    log::warning(std::string("sysaudio permission watch failed: ") + e.what());
  }
}

bool VoiceAssistant::is_valid_source(std::string_view source) {
  // The comparison is exact, so "System" with a capital is refused.
  return std::find(VALID_SOURCES.begin(), VALID_SOURCES.end(), source) != VALID_SOURCES.end();
}

std::string VoiceAssistant::valid_sources_text() {
  std::string out;
  for (std::string_view s : VALID_SOURCES) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

void VoiceAssistant::set_state_(RuntimeState next) {
  if (next == state_) return;
  // Stored before the listener is called, so a listener that reads the state back sees the new
  // one.
  state_ = std::move(next);
  if (state_fn_) state_fn_(state_);
}

void VoiceAssistant::unavailable_(std::string reason, std::string action) {
  set_state_({"unavailable", {}, {}, std::move(reason), std::move(action)});
}

std::optional<std::string> VoiceAssistant::capture_notice() const {
  // The active capture's notice comes first; the system side's is returned only when the active
  // capture has none.
  if (auto notice = active_capture_ ? active_capture_->notice() : std::nullopt) return notice;
  return system_capture_ ? system_capture_->notice() : std::nullopt;  // the system side of "both"
}

// A capture that moved to another device tells the pages once; they then ask for the sources and
// their notices again, as after any source change.
void VoiceAssistant::_announce_capture_notice() {
  std::optional<std::string> notice = capture_notice();
  // Without a current source the notice is not marked as announced, so it is still sent once a
  // source is set. `level_fn_` is called below without a check because `report_level` has already
  // tested it.
  if (!notice || notice == announced_notice_ || !current_source_) return;
  announced_notice_ = notice;
  const auto& cfg = *current_source_ == "system" ? sys_cfg_ : mic_cfg_;
  level_fn_(json::object{{"type", "audio_source_changed"},
                         {"source", *current_source_},
                         {"name", cfg ? cfg->display_name() : std::string("Unknown")},
                         {"notice", *notice}});
}

// Lists the devices found by `start`, so the array is empty when none were found. "Both sides" is
// offered only when the two devices are present.
json::array VoiceAssistant::get_available_sources() const {
  json::array out;
  if (sys_cfg_) {
    out.push_back(json::object{{"id", "system"}, {"name", "System audio"}, {"device_name", sys_cfg_->display_name()},
                               {"active", current_source_ == std::optional<std::string>("system")}});
  }
  if (mic_cfg_) {
    out.push_back(json::object{{"id", "microphone"}, {"name", "Microphone"}, {"device_name", mic_cfg_->display_name()},
                               {"active", current_source_ == std::optional<std::string>("microphone")}});
  }
  if (sys_cfg_ && mic_cfg_) {
    out.push_back(json::object{{"id", SOURCE_BOTH},
                               {"name", "Both sides"},
                               {"device_name", sys_cfg_->display_name() + " + " + mic_cfg_->display_name()},
                               {"active", current_source_ == std::optional<std::string>(SOURCE_BOTH)}});
  }
  return out;
}

std::string VoiceAssistant::snapshot_meeting_wav(double lookback_seconds) const {
  // Outside meeting mode the answer is an empty string, which a caller has to tell apart from a
  // WAV.
  if (!meeting_mode() || !rolling_buffer_) return {};
  return rolling_buffer_->snapshot_recent_wav(lookback_seconds, /*trim_silence=*/true);
}

double VoiceAssistant::meeting_buffer_seconds() const {
  if (!meeting_mode() || !rolling_buffer_) return 0.0;
  return rolling_buffer_->seconds_available();
}

}  // namespace orvalin::core
