// VoiceAssistant: the centre of the voice pipeline. Finds the devices, owns the running capture
// and the recognizers, pumps each captured frame to exactly one place (the rolling buffer in
// meeting mode, the answer server in server mode, the current desktop recognizer otherwise) and
// forwards recognition results to the pages.
//
// Usage (on the service's event loop; the service's session controller is its one caller):
//   VoiceAssistant va(executor, asr::RecognitionMode("flux"), asr::AsrLocation("client"), &link);
//   co_spawn(executor, va.start(send_to_pages), detached);  // finds devices, pumps until stop
//   co_await va.switch_audio_source("system", send_to_pages);
//   co_await va.switch_recognition_mode(asr::RecognitionMode("qwen"), send_to_pages);
//   std::string wav = va.snapshot_meeting_wav(40.0);         // meeting mode only
//   co_await va.stop();
//
// Threading: every operation runs on the service's event loop. Capture threads meet the assistant
// only through `audio_q` (and wake the pump through a posted handler). Source switches, mode
// switches and `stop` run one at a time, so the capture started last is always the one the next
// switch or `stop` stops.
#pragma once
#include "asr/recognizer.hpp"
#include "audio/capture_hooks.hpp"
#include "audio/capture_types.hpp"
#include "base/async_tools.hpp"
#include "base/task.hpp"
#include "core/both_sides.hpp"
#include "core/level_meter.hpp"
#include "core/rolling_buffer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::core {

class ServerBridge;

using NotifyFn = std::function<void(const boost::json::object&)>;

struct VoiceTimings {
  std::chrono::milliseconds frame_wait{50};
  std::chrono::milliseconds switch_settle{200};
  std::chrono::milliseconds permission_check{400};
  // How long `stop` waits for a stopped capture to close its device (one still opening finishes
  // opening first) before it goes on without it.
  std::chrono::milliseconds capture_close{3000};
};

// What the voice runtime is doing, as the pages show it: "starting" (devices are being found and
// recognition prepared), "listening" (a capture runs: `source`, `device`), "unavailable" (nothing is
// captured: `reason` says why and `action` what the user can do) or "stopped".
struct RuntimeState {
  std::string state = "starting";
  std::optional<std::string> source;
  std::string device;
  std::string reason;
  std::string action;
  bool operator==(const RuntimeState&) const = default;
};
using StateFn = std::function<void(const RuntimeState&)>;

class VoiceAssistant {
  // Where the pump delivers each frame; fixed by the ASR location.
  enum class FrameSink { meeting_buffer, answer_server, recognizer };

 public:
  // The source identifiers, in the order pages list them. A source not named here is refused.
  static constexpr std::array<std::string_view, 3> VALID_SOURCES{"system", "microphone", "both"};
  static bool is_valid_source(std::string_view source);
  // "system, microphone": for messages that name the sources there are.
  static std::string valid_sources_text();

  VoiceAssistant(asio::any_io_executor ex, asr::RecognitionMode recognition_mode = "whisper",
                 asr::AsrLocation asr_location = "client", ServerBridge* bridge = nullptr, int buffer_seconds = 120,
                 audio::CaptureHooks hooks = audio::CaptureHooks::platform_default(), asr::RecognizerFactory recognizers = {},
                 VoiceTimings timings = {});
  ~VoiceAssistant();

  // Starts devices, recognition and the default source, then pumps until `stop`. False at once
  // when it cannot start, or when it is already running (one pump at a time).
  asio::awaitable<bool> start(NotifyFn on_message = nullptr);
  // Ends the pump (cancelling whatever it waits on) and waits for it, then stops the capture (and
  // waits, within `VoiceTimings::capture_close`, until its device is closed), the recognizers and
  // the message processor.
  asio::awaitable<void> stop();

  asio::awaitable<bool> switch_recognition_mode(asr::RecognitionMode new_mode, NotifyFn notify_fn = nullptr);
  // "system", "microphone", or "both" (where both exist): the two at once, echo removed from the
  // microphone, each side recognised on its own or both mixed into one track (meeting buffer,
  // answer server).
  asio::awaitable<bool> switch_audio_source(std::string source, NotifyFn notify_fn = nullptr);
  boost::json::array get_available_sources() const;
  // Whether echo is removed from the microphone while "both" is heard (false for other sources).
  bool removes_echo() const { return both_ && both_->removes_echo(); }
  // The echo canceller's estimate of how late the microphone hears the loudspeakers, in ms.
  std::optional<int> echo_delay_ms() const {
    return removes_echo() ? both_->canceller()->delay_ms() : std::nullopt;
  }

  // Told every change of the runtime state (on the event loop).
  void set_state_listener(StateFn fn) { state_fn_ = std::move(fn); }
  const RuntimeState& runtime_state() const { return state_; }
  // A start is on its way (called before it is scheduled, so no page reads the last run's sources
  // or state in between).
  void announce_start() { set_state_({}); }
  // The source `start` opens when its device is found (the user's last choice); otherwise the
  // microphone when there is one, else system audio.
  void set_preferred_source(std::optional<std::string> source) { preferred_source_ = std::move(source); }

  std::string snapshot_meeting_wav(double lookback_seconds = 40.0) const;
  double meeting_buffer_seconds() const;

  const asr::RecognitionMode& recognition_mode() const { return recognition_mode_; }
  const std::optional<std::string>& current_source() const { return current_source_; }
  bool is_running() const { return is_running_; }
  bool meeting_mode() const { return sink_ == FrameSink::meeting_buffer; }
  // What the running capture says of its device (a chosen one gone, the default recorded instead).
  std::optional<std::string> capture_notice() const;
  // Number of pumps running (0 or 1).
  int pumps_running() const { return pump_.running() ? 1 : 0; }

 private:
  asio::awaitable<bool> _start_asr(const asr::RecognitionMode& mode);
  // A started recognizer of `mode` putting its results on `queue`, or null (logged) when it
  // cannot start; `side` names it in the log lines ("" for the one recognizer of one source).
  asio::awaitable<std::shared_ptr<asr::StreamRecognizer>> _open_recognizer(const asr::RecognitionMode& mode,
                                                                           asr::MessageQueue& queue, std::string side);
  // The system side's recognizer of "both", for the current mode (desktop recognition only).
  asio::awaitable<bool> _start_system_side_asr(const asr::RecognitionMode& mode);
  asio::awaitable<void> _stop_system_side_asr();
  asio::awaitable<void> _stop_asr();
  asio::awaitable<bool> _switch_audio_source_locked(std::string source, NotifyFn notify_fn);
  asio::awaitable<void> _feed_audio(FrameSink sink, std::string pcm);
  // Server mode: `first` and the frames queued behind it go to the answer server together.
  asio::awaitable<void> _send_to_server(audio::CaptureFrame first);
  asio::awaitable<void> _check_reconnect();
  asio::awaitable<void> _feed_both(FrameSink sink, BothSides& both);
  void report_level(const audio::CaptureFrame& frame);
  // Forwards the messages of `queue`; those of the system side's recognizer are labelled "system".
  asio::awaitable<void> _process_messages(NotifyFn on_message, asr::MessageQueue& queue, bool system_side);
  void start_forwarders(NotifyFn on_message);
  asio::awaitable<void> stop_forwarders();
  asio::awaitable<void> _watch_sysaudio_permission(std::shared_ptr<audio::CaptureSource> capture, NotifyFn notify_fn);
  asio::awaitable<void> pump();
  void _announce_capture_notice();
  asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
  asio::awaitable<void> _wait_capture_closed(std::shared_ptr<audio::CaptureSource> capture);
  std::shared_ptr<asr::StreamRecognizer> current_recognizer() const;
  void set_state_(RuntimeState next);
  void unavailable_(std::string reason, std::string action);

  asio::any_io_executor ex_;
  asr::RecognitionMode recognition_mode_;
  asr::AsrLocation asr_location_;
  FrameSink sink_;
  ServerBridge* bridge_;
  asr::MessageQueue message_queue_;
  std::unique_ptr<RollingAudioBuffer> rolling_buffer_;
  std::optional<audio::AudioDeviceConfig> sys_cfg_;
  std::optional<audio::AudioDeviceConfig> mic_cfg_;
  std::optional<std::string> current_source_;
  std::shared_ptr<audio::CaptureSource> active_capture_;
  // With "both": `active_capture_` records the microphone, this the system audio, and `both_`
  // lines them up, removes the echo and mixes them.
  std::shared_ptr<audio::CaptureSource> system_capture_;
  std::shared_ptr<BothSides> both_;
  audio::FrameQueue audio_q_;
  std::string server_pcm_;  // the PCM of the frames `_send_to_server` sends at once
  // The running recognizer of each mode started here (the batch one behind the streaming
  // interface); a switch starts the new one before it stops and drops the old.
  std::map<asr::Mode, std::shared_ptr<asr::StreamRecognizer>> recognizers_by_mode_;
  // With "both" and desktop recognition, the other party's recognizer of the current mode and its
  // messages (the one above hears the user).
  std::shared_ptr<asr::StreamRecognizer> system_recognizer_;
  asr::MessageQueue system_messages_;
  bool is_running_ = false;

  audio::CaptureHooks hooks_;
  asr::RecognizerFactory recognizers_;
  VoiceTimings timings_;
  AsyncMutex switch_mutex_;
  asio::steady_timer frame_timer_;
  std::shared_ptr<std::atomic<bool>> pump_waiting_;
  // The level of what is heard, sent to the pages ten times a second ("audio_level").
  // One meter per source heard, so that with "both" each side has its own level.
  std::map<std::string, LevelMeter> level_meters_;
  NotifyFn level_fn_;
  std::optional<std::string> announced_notice_;
  // The pump, run by `start` and ended by `stop`.
  Task pump_;
  // The result-forwarding tasks: [0] the recognizer of the source (the user's with "both"),
  // [1] the system side's of "both".
  Task forwarders_[2];
  RuntimeState state_;
  StateFn state_fn_;
  std::optional<std::string> preferred_source_;
  // Why the last `_start_asr` failed, and what the user can do about it.
  std::string asr_failure_;
  std::string asr_action_;
};

}  // namespace orvalin::core
