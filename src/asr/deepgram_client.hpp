// The smallest honest Deepgram client for live transcription: listen API v1 ("/v1/listen",
// Nova models) and v2 ("/v2/listen", Flux), over the project's WebSocket client.
//
// Use: make a `Client` (it finds its key and endpoint on its own), ask it for a live connection
// with the listen options, register the four event handlers (open, message, close, error), run
// `start_listening` as a task of its own, hand raw PCM to `send_media`, and end with `finish`.
//
// Messages keep two shapes. A message whose `type` this client knows for the API version
// ("TurnInfo", "Connected", "Error"... on v2; "Results", "Metadata", "SpeechStarted",
// "UtteranceEnd"... on v1) is a typed message: it declares the fields of its type whether or not
// the service filled them. Anything else that is a JSON object arrives as a plain map of exactly
// the members it has. Recognizers tell the two apart.
//
// Authorisation: "Authorization: Token <DEEPGRAM_API_KEY>". The key is never logged; URLs in
// errors are given without their query.
//
// Threading: one event loop; handlers are called from the task running `start_listening`.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::net {
class WsClient;
}

namespace orvalin::asr::deepgram {

enum class ListenVersion { v1, v2 };

// Listen options, sent as query parameters in this order; `keywords` repeats its key.
struct LiveOptions {
  std::string model;
  std::string encoding = "linear16";
  int sample_rate = 16000;
  std::optional<bool> smart_format;
  std::optional<std::string> language;
  std::vector<std::string> keywords;  // "term:boost"
};

// The listen URL: base + "/v1/listen" or "/v2/listen" + "?" + the options, percent-encoded.
std::string listen_url(std::string_view base_url, ListenVersion version, const LiveOptions& options);

class Message {
 public:
  enum class Shape { typed, map };

  // Classifies a received JSON object for the API version.
  static Message from(boost::json::object body, ListenVersion version);

  Shape shape() const { return shape_; }
  bool typed() const { return shape_ == Shape::typed; }
  // Typed messages: the message type ("TurnInfo", "Results", ...). Plain maps: empty.
  const std::string& type() const { return type_; }
  // Typed: whether the message's type declares the field. Map: whether the member is present.
  bool has(std::string_view field) const;
  // The member's value; null for a declared field the service left out.
  const boost::json::value& get(std::string_view field) const;
  const boost::json::object& body() const { return body_; }

 private:
  Shape shape_ = Shape::map;
  std::string type_;
  const std::vector<std::string_view>* fields_ = nullptr;
  boost::json::object body_;
};

struct Events {
  std::function<void()> on_open;
  std::function<void(const Message&)> on_message;
  std::function<void()> on_close;
  std::function<void(const std::string& error)> on_error;
};

class LiveConnection : public std::enable_shared_from_this<LiveConnection> {
 public:
  LiveConnection(std::shared_ptr<net::WsClient> ws, ListenVersion version);
  ~LiveConnection();

  void on(Events events) { events_ = std::move(events); }

  // Raises `on_open`, then `on_message` for every message, until the connection ends: an error
  // (broken link, a message that is not a JSON object) raises `on_error`; the end raises `on_close`.
  // Returns when the connection is gone or `finish`/`abort` was called.
  boost::asio::awaitable<void> start_listening();

  // One chunk of raw audio as a binary message.
  boost::asio::awaitable<boost::system::error_code> send_media(std::string_view pcm);
  // A control message: {"type": <type>} ("KeepAlive", "Finalize", "CloseStream").
  boost::asio::awaitable<boost::system::error_code> send_control(std::string_view type);
  // Tells the service the stream ends (CloseStream), then the closing handshake. No events are
  // raised for an ending asked for here. The error is the closing handshake's, if any.
  boost::asio::awaitable<boost::system::error_code> finish();
  // Drops the connection at once; no events.
  void abort();

  ListenVersion version() const { return version_; }

 private:
  std::shared_ptr<net::WsClient> ws_;
  ListenVersion version_;
  Events events_;
  bool finishing_ = false;
};

struct ClientOptions {
  std::string api_key;   // empty: DEEPGRAM_API_KEY
  std::string base_url;  // empty: DEEPGRAM_BASE_URL, else wss://api.deepgram.com
  std::chrono::milliseconds open_timeout{10000};
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds pong_timeout{10000};
  std::chrono::milliseconds close_timeout{3000};
  std::size_t max_message_bytes = 1u << 20;
};

class Client {
 public:
  // Settings are read here; a missing key or a refused endpoint is reported by `listen_live`.
  explicit Client(boost::asio::any_io_executor ex, ClientOptions options = {});
  ~Client();

  // Opens a live-transcription connection. Throws std::runtime_error saying why not (no key,
  // endpoint refused, connection refused, credentials rejected at the handshake, time-out).
  boost::asio::awaitable<std::shared_ptr<LiveConnection>> listen_live(ListenVersion version,
                                                                      const LiveOptions& options);
  // Stops an opening under way (it then throws).
  void cancel();

  const std::string& base_url() const { return options_.base_url; }

 private:
  boost::asio::any_io_executor ex_;
  ClientOptions options_;
  std::shared_ptr<net::WsClient> opening_;
};

}  // namespace orvalin::asr::deepgram
