/*
 * Runs an interview session's voice capture and its connection to the answer server, reporting
 * what happens to the connected pages. Operations that change either one take a turn on a shared
 * async lock, so a coroutine suspended halfway through a restart is not interleaved with another.
 * Binding stores the identity and re-points the link; starting, stopping and restarting capture
 * share one pair of helpers that launch and end the assistant's task. Unbinding and the read
 * accessors take no turn, so they can run between the steps of an operation under way.
 */
#include "service/session_controller.hpp"
#include "base/names.hpp"

#include "base/log.hpp"
#include "core/server_bridge.hpp"
#include "core/voice_assistant.hpp"
#include "service/page_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalin::service {

// A URL ending in "/ws" gets "?token=abc"; one ending in "/ws?v=1" gets "&token=abc".
std::string token_url(const std::string& server_ws_url, const std::string& token) {
  const char sep = server_ws_url.find('?') == std::string::npos ? '?' : '&';
  return server_ws_url + sep + "token=" + token;
}

SessionController::SessionController(asio::any_io_executor executor, const Settings& settings, PageHub& pages)
    : executor_(std::move(executor)),
      verbs_(executor_),
      settings_(settings),
      pages_(pages),
      page_event_([&pages](const json::object& m) { pages.send(m); }) {}

SessionController::~SessionController() = default;

asio::awaitable<void> SessionController::start(audio::CaptureHooks hooks, asr::RecognizerFactory recognizers) {
  auto turn = co_await verbs_.lock();
  link_url_ = settings_.server_ws_url;
  bridge_ = std::make_shared<core::ServerBridge>(executor_, link_url_,
                                                 [&pages = pages_](const json::object& m) { pages.server_message(m); });
  // The callback is looked up when the link drops, and checked first because calling an empty
  // std::function throws.
  bridge_->on_link_lost = [this] {
    if (on_link_lost) on_link_lost();
  };
  co_await bridge_->start();
  // The assistant receives a bare pointer to the link. Since bridge_ is declared before
  // assistant_, the controller releases its assistant first on destruction.
  assistant_ = std::make_shared<core::VoiceAssistant>(executor_, settings_.recognition_mode, settings_.asr_location,
                                                      bridge_.get(), static_cast<int>(settings_.meeting_buffer_seconds),
                                                      std::move(hooks), std::move(recognizers));
  // Installs the state listener before the start is announced.
  adopt_assistant(assistant_);
  start_assistant_task("❌ Voice assistant failed to start; voice unavailable");
}

asio::awaitable<void> SessionController::shutdown() {
  auto turn = co_await verbs_.lock();
  co_await end_assistant_task();
  if (bridge_) co_await bridge_->stop();
}

asio::awaitable<void> SessionController::bind(Binding binding) {
  auto turn = co_await verbs_.lock();
  session_id_ = binding.session_id;
  // A missing or empty token leaves the earlier one in place, whereas the user name on the next
  // line is overwritten even when absent.
  if (binding.user_token && !binding.user_token->empty()) user_token_ = std::move(binding.user_token);
  username_ = std::move(binding.username);
  log::info("▶ Client bound interview: user=" + username_.value_or("None") + " session=" +
            session_id_->substr(0, 8) + " token=" + (user_token_ ? "yes" : "no"));
  if (!bridge_ || !user_token_) co_return;
  const std::string url = token_url(settings_.server_ws_url, *user_token_);
  // Binding again with the same token yields the same URL, so the open connection is left
  // undisturbed.
  if (url == link_url_) co_return;
  log::info("🔐 Reconnecting server WS with JWT");
  link_url_ = url;
  co_await bridge_->reconnect(link_url_);
}

void SessionController::unbind() {
  session_id_.reset();
  user_token_.reset();
  username_.reset();
}

// Unlike bind, this reopens the link even when its URL has not changed, so it also serves after
// stop_runtime.
asio::awaitable<void> SessionController::start_runtime() {
  auto turn = co_await verbs_.lock();
  if (assistant_task_) {
    log::info("♻️ runtime_start: 上一场收音仍在 → 先停掉再重启(换场自愈)");
    co_await end_assistant_task();
  }
  log::info("▶ Starting client runtime (voice + server WS)");
  if (bridge_) {
    if (user_token_) link_url_ = token_url(settings_.server_ws_url, *user_token_);
    log::info(std::string("🔐 Reconnecting server WS") + (user_token_ ? " with JWT" : ""));
    co_await bridge_->reconnect(link_url_);
  }
  if (assistant_) start_assistant_task("❌ Voice assistant failed to start");
}

// The inner block gives up the turn before the wait, so other verbs can run meanwhile, and because
// switch_source takes a turn itself: calling it with the lock still held would wait forever.
asio::awaitable<void> SessionController::restart_capture(std::optional<std::string> source) {
  {
    auto turn = co_await verbs_.lock();
    if (!assistant_task_ || !assistant_) co_return;
    co_await end_assistant_task();
    start_assistant_task("❌ Voice assistant failed to restart with the chosen devices");
  }
  // The start searches devices on its own thread; wait (bounded) until it runs.
  asio::steady_timer pause(executor_);
  // At most 300 pauses of 50 ms, about 15 seconds. The loop ends early once the assistant runs, or
  // when the task is cleared because the start ended or another verb stopped it.
  for (int i = 0; i < 300 && assistant_task_ && assistant_ && !assistant_->is_running(); ++i) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (source && assistant_ && assistant_->is_running() && assistant_->current_source() != source) {
    co_await switch_source(*source);
  }
}

// Keeps the link object, its URL and the assistant, so start_runtime can bring them back. A
// failure to close the link is logged and does not reach the caller.
asio::awaitable<void> SessionController::stop_runtime() {
  auto turn = co_await verbs_.lock();
  log::info("⏹ Stopping client runtime");
  co_await end_assistant_task();
  if (bridge_) {
    try {
      co_await bridge_->stop();
    } catch (const std::exception& e) {
      log::warning(std::string("Closing the server link failed: ") + e.what());
    }
  }
}

asio::awaitable<bool> SessionController::switch_source(std::string source) {
  auto turn = co_await verbs_.lock();
  if (!assistant_) co_return false;
  auto assistant = assistant_;  // alive across the switch, whatever replaces the field meanwhile
  const bool ok = co_await assistant->switch_audio_source(source, page_event_);
  // Remembered after a successful switch, so a failed one does not change which source the next
  // start prefers.
  if (ok) chosen_source_ = std::move(source);
  co_return ok;
}

asio::awaitable<bool> SessionController::switch_mode(asr::RecognitionMode mode) {
  auto turn = co_await verbs_.lock();
  if (!assistant_) co_return false;
  auto assistant = assistant_;
  co_return co_await assistant->switch_recognition_mode(std::move(mode), page_event_);
}

void SessionController::adopt_assistant(std::shared_ptr<core::VoiceAssistant> assistant) {
  assistant_ = std::move(assistant);
  if (assistant_) assistant_->set_state_listener([this](const core::RuntimeState&) { pages_.send(runtime_state_event()); });
}

// Having no assistant yet also counts as starting.
bool SessionController::runtime_starting() const {
  return !assistant_ || assistant_->runtime_state().state == "starting";
}

json::object SessionController::runtime_state_event() const {
  const core::RuntimeState fallback;
  // A default state stands in until an assistant exists; s may refer to it, so it has to live as
  // long as s. Empty device, reason and action texts are sent as null.
  const core::RuntimeState& s = assistant_ ? assistant_->runtime_state() : fallback;
  const auto text_or_null = [](const std::string& t) { return t.empty() ? json::value(nullptr) : json::value(t); };
  json::object o{{"type", "runtime_state"},
                 {"state", s.state},
                 {"source", s.source ? json::value(*s.source) : json::value(nullptr)},
                 {"device", text_or_null(s.device)},
                 {"reason", text_or_null(s.reason)},
                 {"action", text_or_null(s.action)},
                 {"meeting_mode", settings_.asr_location.is(asr::Location::meeting)},
                 {"recognition_mode", recognition_mode().text}};
  return o;
}

bool SessionController::link_up() const { return bridge_ && bridge_->is_connected(); }

const asr::RecognitionMode& SessionController::recognition_mode() const {
  return assistant_ ? assistant_->recognition_mode() : settings_.recognition_mode;
}

// Callers hold the turn, have ended any earlier task and have made sure assistant_ is set, since
// it is dereferenced unchecked.
void SessionController::start_assistant_task(const char* failure_line) {
  auto task = std::make_shared<Task>(executor_);
  assistant_task_ = task;
  auto assistant = assistant_;
  assistant->set_preferred_source(chosen_source_);
  assistant->announce_start();
  task->start(
      [this, assistant, failure_line]() -> asio::awaitable<void> {
        bool ok = co_await assistant->start(page_event_);
        if (!ok) log::error(failure_line);
      },
      [this, task](std::exception_ptr) {
        // Clears the field only if it still holds this task, so a late completion cannot erase a
        // newer one.
        if (assistant_task_ == task) assistant_task_.reset();
      });
}

// Runs under the caller's turn. The task is copied first because its completion handler may clear
// the field during the awaits below.
asio::awaitable<void> SessionController::end_assistant_task() {
  auto task = assistant_task_;
  // A start still finding devices gives up at its next step (one not yet begun never runs) ...
  if (task) task->cancel();
  // ... and a running pump is ended by the assistant's stop, which waits for it and then takes
  // down the capture and the recognizers.
  if (assistant_) {
    auto assistant = assistant_;
    // A failing stop is only logged, so the wait for the task below still takes place.
    try {
      co_await assistant->stop();
    } catch (const std::exception& e) {
      log::warning(std::string("Stopping voice capture failed: ") + e.what());
    }
  }
  if (task) co_await task->wait();
  if (assistant_task_ == task) assistant_task_.reset();
}

}  // namespace orvalin::service
