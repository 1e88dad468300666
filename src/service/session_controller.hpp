// SessionController: the interview session's runtime in one place. It holds the bound session
// (id, user, token), the answer-server link with the URL it opens, and the voice assistant with
// the task that runs it. Routes call its verbs and read what it shows; nothing else starts,
// stops or re-points the link or the assistant.
//
// The verbs run one at a time, in the order they were called, each to its end: whatever a verb
// stops (the pump, the capture, the link's loop) has ended before it starts anything, so there is
// never more than one link to the answer server and one audio pump, whatever order pages send
// their requests in.
//
// Usage (every call on the service's event loop):
//   SessionController session(executor, settings, pages);  // the service's PageHub
//   co_await session.start(capture_hooks, recognizers);   // link and assistant, at start-up
//   co_await session.bind({session_id, user_token, username});  // link reopens with the token
//   co_await session.start_runtime();                      // restart link and capture
//   co_await session.switch_source("system");
//   co_await session.switch_mode(asr::RecognitionMode("qwen"));
//   co_await session.stop_runtime();
//   co_await session.shutdown();
#pragma once
#include "asr/modes.hpp"
#include "asr/recognizer.hpp"
#include "audio/capture_hooks.hpp"
#include "base/async_tools.hpp"
#include "base/task.hpp"
#include "service/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::core {
class ServerBridge;
class VoiceAssistant;
}  // namespace orvalin::core

namespace orvalin::service {

class PageHub;

// The link URL carrying the bound token. A URL that already has a query gets "&token=...".
std::string token_url(const std::string& server_ws_url, const std::string& token);

class SessionController {
 public:
  using EventFn = std::function<void(const boost::json::object&)>;

  struct Binding {
    std::string session_id;
    std::optional<std::string> user_token;  // an empty token keeps the one bound before
    std::optional<std::string> username;
  };

  // `pages` get every message of the answer server and every event of the voice assistant
  // (recognized text, source and mode changes).
  SessionController(boost::asio::any_io_executor executor, const Settings& settings, PageHub& pages);
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // Told when the answer server's link loses a connection that was open (set before `start`).
  std::function<void()> on_link_lost;

  // Makes and starts the link and the assistant (start-up).
  boost::asio::awaitable<void> start(audio::CaptureHooks hooks, asr::RecognizerFactory recognizers);
  // Stops the assistant, then the link (shut-down).
  boost::asio::awaitable<void> shutdown();

  // Binds the interview session; with a token, the link reopens on the token's URL.
  boost::asio::awaitable<void> bind(Binding binding);
  // Forgets the binding at once; it waits for nothing, so it needs no turn (the link keeps its URL
  // until the next bind or runtime start).
  void unbind();
  // Stops a running capture first, reopens the link (with the bound token) and starts capture.
  boost::asio::awaitable<void> start_runtime();
  boost::asio::awaitable<void> stop_runtime();
  // Runs device selection again (the user chose another device): stops a running capture,
  // starts it again and, once it runs, returns to `source` when that is still offered. The
  // answer-server link is left as it is. Nothing happens when capture is not running.
  boost::asio::awaitable<void> restart_capture(std::optional<std::string> source);
  // False when there is no assistant or it could not switch.
  boost::asio::awaitable<bool> switch_source(std::string source);
  boost::asio::awaitable<bool> switch_mode(asr::RecognitionMode mode);

  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& user_token() const { return user_token_; }
  const std::optional<std::string>& username() const { return username_; }
  // The link, for the relays' sends; null before `start`.
  core::ServerBridge* link() const { return bridge_.get(); }
  bool link_up() const;
  // The assistant, for what it shows (sources, mode, meeting buffer); null before `start`.
  const core::VoiceAssistant* assistant() const { return assistant_.get(); }
  // The assistant's mode, or the configured one before it exists.
  const asr::RecognitionMode& recognition_mode() const;
  bool runtime_running() const { return assistant_task_ != nullptr; }
  // The "runtime_state" event: what the voice runtime does now, as every page shows it. Sent to
  // the pages on each change and to each page as it connects.
  boost::json::object runtime_state_event() const;
  // True while a start is finding devices and preparing recognition.
  bool runtime_starting() const;
  // The source the user last switched to; a restart of the runtime opens it again.
  const std::optional<std::string>& chosen_source() const { return chosen_source_; }

  // Puts in an assistant made elsewhere (tools and tests that drive the routes without devices).
  void adopt_assistant(std::shared_ptr<core::VoiceAssistant> assistant);

 private:
  // Runs the assistant's start, which pumps until stopped.
  void start_assistant_task(const char* failure_line);
  // Ends the task (a start under way or the pump) and stops the assistant; returns once both the
  // task and the pump have ended.
  boost::asio::awaitable<void> end_assistant_task();

  boost::asio::any_io_executor executor_;
  AsyncMutex verbs_;  // one verb at a time, each to its end
  const Settings& settings_;
  PageHub& pages_;
  EventFn page_event_;  // how the assistant tells the pages
  std::shared_ptr<core::ServerBridge> bridge_;
  std::string link_url_;
  std::shared_ptr<core::VoiceAssistant> assistant_;
  std::shared_ptr<Task> assistant_task_;
  std::optional<std::string> session_id_;
  std::optional<std::string> user_token_;
  std::optional<std::string> username_;
  std::optional<std::string> chosen_source_;
};

}  // namespace orvalin::service
