/*
 * Streams captured audio to a realtime WebSocket service and publishes the completed
 * transcriptions it sends back. feed_audio fills a bounded queue, _sender drains it into append
 * events, and _listener hands text messages to handle_event, which pushes onto the message queue.
 * start_stream spawns both tasks once the session set-up has been sent. They share a Session whose
 * `ended` flag tells them to leave, while `epoch_` tells a start still under way that a stop has
 * overtaken it. All of this state is unlocked and relies on running on one event loop.
 */
#include "asr/qwen_asr.hpp"
#include "base/names.hpp"
#include "asr/transcript.hpp"

#include "audio/capture_types.hpp"
#include "asr/endpoints.hpp"
#include "base/env.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace orvalin::asr {
using boost::system::error_code;

// One connection and the two tasks that serve it. `ended` tells both tasks to leave; it is set
// once, by whoever notices the end first (a failed send or receive, a stop, a new start).
struct QwenStreamHandler::Session {
  // Held here as well as in the handler's `ws_`, so a task keeps using its own connection after
  // `ws_` has been reset or replaced.
  std::shared_ptr<net::WsClient> ws;
  bool ended = false;
};

namespace {
constexpr std::size_t MAX_MODEL_NAME = 200;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
}  // namespace

// A bad setting does not throw: the first check that fails leaves its reason in `config_error_`,
// and start_stream later logs it and returns false.
QwenStreamHandler::QwenStreamHandler(asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                                     std::optional<std::string> api_key, QwenOptions options)
    : ex_(ex),
      source_(std::move(source_name)),
      message_queue_(queue),
      api_key_(api_key ? std::move(*api_key) : env::get_or("ALIBABA_API_KEY", "")),
      model_(env::get_or("QWEN_ASR_MODEL", DEFAULT_MODEL)),
      base_(env::get_or("QWEN_ASR_BASE", QWEN_ASR_DEFAULT_BASE)),
      options_(options),
      audio_queue_(ex, QUEUE_FRAMES) {
  // The setting names a host; a scheme in front of it is honoured so a loopback stand-in can be
  // reached without TLS.
  std::string scheme = "wss";
  std::string host = base_;
  if (starts_with(host, "wss://")) {
    host.erase(0, 6);
  } else if (starts_with(host, "ws://")) {
    scheme = "ws";
    host.erase(0, 5);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  // Percent-encoding keeps characters such as "&" or "#" in the model name from changing the
  // query; "a/b" becomes "a%2Fb".
  const std::string encoded_model = boost::urls::encode(model_, boost::urls::unreserved_chars);
  url_ = scheme + "://" + host + "/api-ws/v1/realtime?model=" + encoded_model;
  if (!is_host_port(host)) {
    config_error_ = "QWEN_ASR_BASE is not a host[:port]";
  } else if (model_.empty() || model_.size() > MAX_MODEL_NAME) {
    config_error_ = "QWEN_ASR_MODEL is empty or too long";
  } else if (auto why = endpoint_refusal(scheme + "://" + host, "wss", "ws"); !why.empty()) {
    config_error_ = "QWEN_ASR_BASE refused: " + why;
  }
}

QwenStreamHandler::~QwenStreamHandler() {
  if (session_) session_->ended = true;
  audio_queue_.wake();
  if (opening_) opening_->abort();
  if (ws_) ws_->abort();
}

// Drops the current session without a closing handshake. The wake makes a waiting sender return
// without taking a frame, so queued audio stays for the next connection. `epoch_` is left alone,
// because start_stream calls this itself and must not cancel its own start.
void QwenStreamHandler::retire_session() {
  if (session_) session_->ended = true;
  audio_queue_.wake();
  if (ws_) ws_->abort();
  ws_.reset();
  session_.reset();
  is_connected_ = false;
}

// Called by whichever task sees the connection fail first; the second call finds `ended` set and
// does nothing. `ws_` and `session_` stay in place until the next start or stop clears them.
void QwenStreamHandler::lose(const std::shared_ptr<Session>& s) {
  if (s->ended) return;
  s->ended = true;
  if (session_ == s) is_connected_ = false;
  audio_queue_.wake();
  s->ws->abort();  // the other task's pending operation ends too
}

asio::awaitable<bool> QwenStreamHandler::start_stream() {
  if (api_key_.empty()) co_return false;
  if (!config_error_.empty()) {
    log::error("[" + source_ + "] Qwen endpoint unusable: " + config_error_);
    co_return false;
  }
  // Keeps the handler alive across the suspensions below, even if its owner lets go of it
  // meanwhile.
  auto self = shared_from_this();
  retire_session();
  const std::uint64_t epoch = epoch_;

  auto ws = std::make_shared<net::WsClient>(ex_);
  // Published before the wait so that stop_stream or the destructor can abort a connection attempt
  // still under way.
  opening_ = ws;
  net::WsClient::Options o;
  o.headers = {{"Authorization", "bearer " + api_key_}};
  o.open_timeout = options_.open_timeout;
  o.ping_interval = options_.ping_interval;
  o.pong_timeout = options_.pong_timeout;
  o.close_timeout = std::chrono::seconds(3);  // a mode switch waits for this at most
  o.max_message_bytes = MAX_MESSAGE_BYTES;
  error_code ec = co_await ws->open(url_, o);
  if (opening_ == ws) opening_.reset();
  // A stop during the open has already cleared the handler's state, so only this local connection
  // remains to be dropped.
  if (epoch != epoch_) {  // stopped meanwhile
    ws->abort();
    co_return false;
  }
  if (ec) {
    is_connected_ = false;
    co_return false;
  }

  // From here feed_audio accepts frames, but they wait in the queue until the sender is spawned,
  // so no audio goes out ahead of the session set-up.
  is_connected_ = true;
  ws_ = ws;
  auto s = std::make_shared<Session>();
  s->ws = ws;
  session_ = s;
  const json::object update{
      {"type", "session.update"},
      {"session", json::object{{"modalities", json::array{"text"}},
                               {"input_audio_format", "pcm"},
                               {"sample_rate", audio::SAMPLE_RATE},
                               {"turn_detection", json::object{{"type", "server_vad"},
                                                               {"threshold", 0.2},
                                                               {"silence_duration_ms", 800}}},
                               {"input_audio_transcription", json::object{{"model", model_}}}}}};
  ec = co_await _send_event(ws, update);
  // This test comes before the error check because a retired session must not reach
  // retire_session() below, which could tear down a newer connection.
  if (epoch != epoch_ || s->ended) co_return false;
  if (ec) {
    retire_session();
    co_return false;
  }
  asio::co_spawn(ex_, _sender(s), asio::detached);
  asio::co_spawn(ex_, _listener(s), asio::detached);
  co_return true;
}

asio::awaitable<void> QwenStreamHandler::stop_stream() {
  auto self = shared_from_this();
  is_connected_ = false;
  // Makes a start_stream suspended in its open or its set-up send return false when it resumes.
  ++epoch_;
  if (opening_) {
    opening_->abort();
    opening_.reset();
  }
  // Ending the session first means that the read or send failing during the close returns early
  // from lose(). Both pointers are taken out of the members before the wait, so a new start can
  // install its own connection meanwhile.
  if (auto s = std::exchange(session_, nullptr)) s->ended = true;
  audio_queue_.wake();
  if (auto ws = std::exchange(ws_, nullptr)) {
    co_await ws->close();  // bounded by the client's closing time-out; errors do not matter here
  }
}

asio::awaitable<void> QwenStreamHandler::feed_audio(std::string pcm) {
  // Frames that arrive while disconnected, or with the wrong size, are discarded without being
  // counted as drops.
  if (!is_connected_ || pcm.size() != audio::FRAME_PCM_BYTES) co_return;
  if (audio_queue_.try_push(std::move(pcm))) co_return;
  ++drop_count_;
  const auto now = std::chrono::steady_clock::now();
  // The first drop is reported at once. If the queue then stays full with a frame every 10 ms, the
  // next warning comes 5 s later and reports about 500.
  if (!last_drop_log_ || now - *last_drop_log_ >= options_.drop_warning_interval) {
    log::warning("[" + source_ + "] Qwen 音频队列已满，累计丢弃 " + std::to_string(drop_count_) +
                 " 帧（可能原因：网络抖动或编码延迟）");
    drop_count_ = 0;
    last_drop_log_ = now;
  }
}

asio::awaitable<error_code> QwenStreamHandler::_send_event(std::shared_ptr<net::WsClient> ws,
                                                           const json::object& event) {
  if (!ws) co_return net::ws_error::code::not_open;
  const std::string text = json_text::dumps(event);
  co_return co_await ws->send_text(text);
}

asio::awaitable<void> QwenStreamHandler::_sender(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (is_connected_ && !s->ended) {
    std::optional<std::string> first = co_await audio_queue_.pop_for(SendQueue::wait_forever);
    // An empty result means the wait was woken, not that the stream is over; the flags decide
    // whether to leave or wait again.
    if (s->ended) break;
    if (!first) continue;
    // Everything that piled up during the previous send goes out in this one message.
    std::string batch = std::move(*first);
    while (auto more = audio_queue_.try_pop()) batch += *more;
    // The joined bytes are encoded once, since 320 is not a multiple of 3 and separately encoded
    // frames would put padding mid-string. Three frames, 960 bytes, become 1280 characters.
    const json::object append{{"type", "input_audio_buffer.append"}, {"audio", text::base64_encode(batch)}};
    if (co_await _send_event(s->ws, append)) {
      lose(s);
      break;
    }
  }
}

asio::awaitable<void> QwenStreamHandler::_listener(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  net::WsClient::Message message;
  while (!s->ended) {
    if (co_await s->ws->read(message)) {
      lose(s);
      break;
    }
    // The session may have been retired while the read was pending; its late message is then
    // discarded.
    if (s->ended) break;
    if (!message.binary) handle_event(message.data);
  }
}

void QwenStreamHandler::handle_event(const std::string& text) {
  error_code ec;
  const json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return;  // not an event
  const json::object& event = parsed.get_object();
  // Gives an empty view for a missing or non-string member, so the fallbacks below treat both like
  // an empty string. The view points into `parsed` and must not outlive it.
  auto string_member = [&](std::string_view name) -> std::string_view {
    const json::value* v = event.if_contains(name);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  std::string_view type = string_member("type");
  if (type.empty()) type = string_member("event");
  if (type != "conversation.item.input_audio_transcription.completed" && type != "input_audio_transcription.completed")
    return;  // acknowledgements, partial results and service errors
  std::string_view raw = string_member("transcript");
  if (raw.empty()) raw = string_member("text");
  const std::string transcript(text::trim_unicode_space(raw));
  if (transcript.empty()) return;
  Transcript t;
  t.text = transcript;
  t.metadata = {{"recognition_mode", "qwen"}, {"provider", "dashscope"}, {"model", model_}};
  message_queue_.push(voice_recognition_event(t));
}

}  // namespace orvalin::asr
