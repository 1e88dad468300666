// ServerBridge: the desktop's one WebSocket link to the answer server.
//
// It opens the link, keeps it alive with pings, reopens it for ever with growing pauses after a
// failure (at once after a normal close by the server), hands every server message to
// `broadcast_fn` and derives a `voice_recognition` event from each non-blank `asr_result`. The
// send operations put questions, screenshots, recognition start/stop and PCM frames on the link;
// each answers at once whether its message went out, nothing is queued for later except the
// remembered server recognition mode, which opens every new connection.
//
// Usage (on the event loop that runs the executor):
//   ServerBridge link(executor, "wss://host/ws/client", on_server_message);
//   co_await link.start();                                  // connects, and reconnects for ever
//   co_await link.send_asr_text("What is a mutex?");        // false when the link is down
//   co_await link.reconnect("wss://host/ws/client?token=...");  // same link, new URL
//   co_await link.stop();
//
// Threading: everything (the connection loop, the listen step, the sends and the readers of
// `is_connected`) runs on the one event-loop thread of the executor given to the constructor.
// No locks. `start`, `stop` and `reconnect` take turns; `stop` returns once the loop has ended, and
// `start` on a running bridge stops the running loop first, so there is never more than one
// connection to the server. Every write has
// the pong time-out as its deadline: a server that stops reading is dropped and reconnected.
#pragma once
#include "asr/transcript.hpp"
#include "base/async_tools.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvalin::core {

// The link's fixed timings; tests pass shorter ones.
struct BridgeTimings {
  double first_pause = 3.0;     // seconds after the first failure
  double pause_growth = 1.5;    // factor after each further failure
  double longest_pause = 30.0;  // seconds
  // A connection the server closes normally is followed by the next attempt at once, unless it
  // lived less than this: a server that closes every connection at once is then retried after
  // the growing pauses of a failure, not in a tight loop. The pauses start over only after a
  // connection that lived at least this long.
  std::chrono::milliseconds short_lived{5000};
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds pong_timeout{10000};
  std::chrono::milliseconds open_timeout{10000};
};

class ServerBridge {
 public:
  using Timings = BridgeTimings;

  using BroadcastFn = std::function<void(const boost::json::object&)>;

  // Screenshots are sent as one Base64 text frame; this keeps the frame under the usual 16 MiB
  // message bound of the server side.
  static constexpr std::uintmax_t MAX_SCREENSHOT_BYTES = 12u * 1024 * 1024;

  ServerBridge(boost::asio::any_io_executor executor, std::string server_ws_url, BroadcastFn broadcast_fn,
               Timings timings = {});
  ~ServerBridge();
  ServerBridge(const ServerBridge&) = delete;
  ServerBridge& operator=(const ServerBridge&) = delete;

  BroadcastFn broadcast_fn;
  // Called when a connection that was open ends (dropped, closed by the server, or by `stop`):
  // the answers the server was writing on it will not go on.
  std::function<void()> on_link_lost;

  // The URL every connection attempt opens.
  const std::string& url() const { return url_; }

  // Starts the connection loop (after stopping one still running) and returns at once.
  boost::asio::awaitable<void> start();
  // Clears `is_connected`, closes the open connection (bounded by the close time-out), cancels the
  // loop and waits for it to end. The remembered server recognition mode is kept.
  boost::asio::awaitable<void> stop();
  // Stops the link (a failure to close is logged) and starts it again on `url`.
  boost::asio::awaitable<void> reconnect(std::string url);

  // Whether sending is allowed: true only once a connection opened, false after an error of the
  // loop, a failed send, or `stop`.
  bool is_connected() const { return is_connected_; }
  const std::optional<std::string>& server_asr_mode() const { return server_asr_mode_; }

  // Text to be answered by ChatGPT ("asr_text") or by Claude ("claude_asr_text").
  // A `client_ts` absent or 0 becomes now; a `client_msg_id` absent or empty becomes now in ns.
  boost::asio::awaitable<bool> send_asr_text(std::string text, bool final = true,
                                             std::optional<double> client_ts = std::nullopt,
                                             std::optional<std::string> client_msg_id = std::nullopt);
  boost::asio::awaitable<bool> send_claude_text(std::string text, bool final = true,
                                                std::optional<double> client_ts = std::nullopt,
                                                std::optional<std::string> client_msg_id = std::nullopt);
  // Reads the file and sends it Base64-encoded. A `shot_id` absent or empty becomes
  // "shot-{now in ms}".
  boost::asio::awaitable<bool> send_screenshot(std::filesystem::path image_path,
                                               std::optional<std::string> prompt = std::nullopt,
                                               std::optional<std::string> shot_id = std::nullopt,
                                               std::optional<double> client_ts = std::nullopt,
                                               std::optional<std::string> client_msg_id = std::nullopt);
  // Remembers `mode` (re-sent as the first message of every new connection) and sends asr_start.
  boost::asio::awaitable<bool> start_server_asr(std::string mode);
  // Forgets the mode; sends asr_stop when connected and a mode was remembered.
  boost::asio::awaitable<void> stop_server_asr();
  // One 10 ms PCM frame as one binary frame, only while connected with a mode set.
  boost::asio::awaitable<bool> send_pcm(std::string_view pcm);
  // Several frames taken at once, each as its own binary frame, with one write to the socket;
  // answers, logs and fails as that many `send_pcm` calls in a row would.
  boost::asio::awaitable<bool> send_pcm_frames(std::span<const std::string_view> frames);

  // The pause as the reconnect warning prints it: whole seconds, halves to the even neighbour.
  static std::string pause_text(double seconds);

  // Handles one text message exactly as if the server had sent it (broadcast, derived events);
  // lets the message handling be driven without a connection.
  void handle_text_message(std::string text) { handle_message_(net::WsClient::Message{std::move(text), false}); }

 private:
  struct LoopRun;

  boost::asio::awaitable<void> start_();
  boost::asio::awaitable<void> stop_();

  boost::asio::awaitable<void> connect_loop_(std::shared_ptr<LoopRun> run);
  // Reads until the connection ends; the error that ended it.
  boost::asio::awaitable<boost::system::error_code> listen_(std::shared_ptr<net::WsClient> ws,
                                                           std::shared_ptr<LoopRun> run);
  void handle_message_(const net::WsClient::Message& message);
  bool connected_() const { return is_connected_ && ws_ != nullptr; }
  boost::asio::awaitable<bool> send_text_(std::string_view kind, std::string text, bool final,
                                          std::optional<double> client_ts,
                                          std::optional<std::string> client_msg_id);
  // A failed send closes the gate for sends, unless the link it failed on was already replaced.
  void send_failed_(const std::shared_ptr<net::WsClient>& ws);

  std::string url_;
  boost::asio::any_io_executor executor_;
  AsyncMutex turns_;  // start, stop and reconnect run one at a time
  Timings timings_;
  std::shared_ptr<net::WsClient> ws_;
  bool is_connected_ = false;
  std::shared_ptr<LoopRun> connect_task_;
  std::optional<std::string> server_asr_mode_;
};

// What the answer server recognized, from an `asr_result`, or nullopt when its text is blank.
// Throws std::invalid_argument for members of the wrong kind.
std::optional<asr::Transcript> server_transcript(const boost::json::object& asr_result);
// The `voice_recognition` event of that transcript.
std::optional<boost::json::object> server_voice_recognition(const boost::json::object& asr_result);

}  // namespace orvalin::core
