/*
 * Opens live transcription connections to Deepgram and turns what arrives on them into events.
 * Client settles key and endpoint, builds the listen URL and opens a WebSocket, which it hands to
 * a LiveConnection. That connection's read loop parses each text message into a Message and passes
 * it to the registered handlers, while audio and control messages go out through the same socket.
 * The loop and the two ways of ending share one flag, which must be set before the socket is
 * closed so that a requested ending raises no events.
 */
#include "asr/deepgram_client.hpp"
#include "base/names.hpp"

#include "asr/endpoints.hpp"
#include "base/env.hpp"
#include "base/json_text.hpp"
#include "net/http_util.hpp"
#include "net/ws_client.hpp"

#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <stdexcept>

namespace orvalin::asr::deepgram {
using boost::system::error_code;

namespace {
// The fields each message type of the listen APIs declares.
const std::vector<std::string_view> V2_CONNECTED{"type", "request_id", "sequence_id"};
const std::vector<std::string_view> V2_TURN_INFO{"type",       "request_id",         "sequence_id",
                                                 "event",      "turn_index",         "audio_window_start",
                                                 "audio_window_end", "transcript",   "words",
                                                 "end_of_turn_confidence"};
const std::vector<std::string_view> V2_CONFIGURE{"type", "request_id", "sequence_id", "thresholds"};
// Used for errors of both API versions, including the fatal kind of v2.
const std::vector<std::string_view> ERROR_FIELDS{"type", "sequence_id", "code", "description"};
const std::vector<std::string_view> V1_RESULTS{"type",         "channel_index", "duration", "start",
                                               "is_final",     "speech_final",  "from_finalize",
                                               "channel",      "metadata"};
const std::vector<std::string_view> V1_METADATA{"type",    "transaction_key", "request_id", "sha256", "created",
                                                "duration", "channels",       "models",     "model_info"};
const std::vector<std::string_view> V1_SPEECH_STARTED{"type", "channel", "timestamp"};
const std::vector<std::string_view> V1_UTTERANCE_END{"type", "channel", "last_word_end"};

// Looks up the declared fields by type and version; null makes the message a plain map. The same
// name can differ by version: "Metadata" is known on v1 but not on v2. The vectors have static
// lifetime, so a Message can keep the returned pointer.
const std::vector<std::string_view>* fields_of(std::string_view type, ListenVersion version) {
  if (version == ListenVersion::v2) {
    if (type == "Connected") return &V2_CONNECTED;
    if (type == "TurnInfo") return &V2_TURN_INFO;
    if (type == "ConfigureSuccess" || type == "ConfigureFailure") return &V2_CONFIGURE;
    if (type == "Error" || type == "FatalError") return &ERROR_FIELDS;
    return nullptr;
  }
  if (type == "Results") return &V1_RESULTS;
  if (type == "Metadata") return &V1_METADATA;
  if (type == "SpeechStarted") return &V1_SPEECH_STARTED;
  if (type == "UtteranceEnd") return &V1_UTTERANCE_END;
  if (type == "Error") return &ERROR_FIELDS;
  return nullptr;
}

// Escapes everything outside the unreserved set, so a keyword "term:2" is sent as "term%3A2".
std::string encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// One static null, so that Message::get can return a reference even when the member is absent.
const json::value& null_value() {
  static const json::value v;
  return v;
}
}  // namespace

std::string listen_url(std::string_view base_url, ListenVersion version, const LiveOptions& o) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so the path never starts with a double slash.
  url += version == ListenVersion::v2 ? "/v2/listen" : "/v1/listen";
  std::vector<std::pair<std::string, std::string>> params{
      {"model", o.model}, {"encoding", o.encoding}, {"sample_rate", std::to_string(o.sample_rate)}};
  if (o.smart_format) params.emplace_back("smart_format", *o.smart_format ? "true" : "false");
  if (o.language) params.emplace_back("language", *o.language);
  for (const auto& k : o.keywords) params.emplace_back("keywords", k);
  // The first parameter follows "?", the later ones "&", as in
  // "?model=m&encoding=linear16&sample_rate=16000". The base URL therefore must not bring a query
  // of its own.
  char sep = '?';
  for (const auto& [k, v] : params) {
    url += sep;
    url += encode(k) + "=" + encode(v);
    sep = '&';
  }
  return url;
}

// ---- messages -----------------------------------------------------------------------------------

Message Message::from(json::object body, ListenVersion version) {
  Message m;
  const json::value* type = body.if_contains("type");
  if (type && type->is_string()) {
    if (const auto* fields = fields_of(type->get_string(), version)) {
      m.shape_ = Shape::typed;
      m.type_ = std::string(type->get_string());
      m.fields_ = fields;
    }
  }
  // Moved only now, because type points into body and is read above.
  m.body_ = std::move(body);
  return m;
}

bool Message::has(std::string_view field) const {
  // The answer comes from the declared list, not from the body: a declared field that was not sent
  // gives true, and an undeclared one that was sent gives false, although get still returns its
  // value.
  if (shape_ == Shape::typed) return std::find(fields_->begin(), fields_->end(), field) != fields_->end();
  return body_.contains(field);
}

// The reference points into this message's body or to the shared null, so it must not be kept
// longer than the message.
const json::value& Message::get(std::string_view field) const {
  if (const json::value* v = body_.if_contains(field)) return *v;
  return null_value();
}

// ---- connection ---------------------------------------------------------------------------------

LiveConnection::LiveConnection(std::shared_ptr<net::WsClient> ws, ListenVersion version)
    : ws_(std::move(ws)), version_(version) {}

// Dropping the last reference ends the socket even if finish was never awaited.
LiveConnection::~LiveConnection() { ws_->abort(); }

// Reads until the connection fails or an ending is requested. Handlers must be registered before
// this runs, since on_open is raised at once. Holding self keeps the object alive while a read is
// suspended, which requires that a shared_ptr owns it.
asio::awaitable<void> LiveConnection::start_listening() {
  auto self = shared_from_this();
  // A handler that throws must not end the listening loop.
  auto raise = [](const auto& handler, const auto&... args) {
    if (!handler) return;
    try {
      handler(args...);
    } catch (...) {
    }
  };
  raise(events_.on_open);
  net::WsClient::Message m;
  for (;;) {
    const error_code ec = co_await ws_->read(m);
    // Tested before the error, so the read that fails because of finish or abort raises nothing. A
    // message that arrives after the flag is set is dropped as well.
    if (finishing_) co_return;
    if (ec) {
      // A close by the peer is reported as an error only if its code is not a normal one, for
      // example "connection closed by Deepgram with code 1011 (reason)". on_close follows in
      // either case.
      if (ec == websocket::error::closed) {
        const auto reason = ws_->close_reason();
        if (!net::WsClient::normal_closure(reason)) {
          std::string text = "connection closed by Deepgram with code " +
                             std::to_string(static_cast<unsigned>(reason.code));
          if (!reason.reason.empty()) text += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
          raise(events_.on_error, text);
        }
      } else {
        raise(events_.on_error, ec.message());
      }
      raise(events_.on_close);
      co_return;
    }
    if (m.binary) {
      raise(events_.on_error, std::string("unexpected binary message from Deepgram"));
      // An unusable message costs one on_error; the connection stays up and reading goes on.
      continue;
    }
    error_code pec;
    json::value parsed = json::parse(m.data, pec);
    if (pec || !parsed.is_object()) {
      raise(events_.on_error, std::string("message from Deepgram is not a JSON object"));
      continue;
    }
    // The Message is a temporary, so a handler that needs it later must copy it.
    raise(events_.on_message, Message::from(std::move(parsed.get_object()), version_));
  }
}

// Only the view is held across the await, so the caller must keep the bytes alive until it
// completes.
asio::awaitable<error_code> LiveConnection::send_media(std::string_view pcm) {
  auto self = shared_from_this();
  co_return co_await ws_->send_binary(pcm.data(), pcm.size());
}

asio::awaitable<error_code> LiveConnection::send_control(std::string_view type) {
  auto self = shared_from_this();
  // The text lives in the coroutine frame, so it outlasts the send awaited below.
  const std::string text = json_text::dumps(json::object{{"type", type}});
  co_return co_await ws_->send_text(text);
}

asio::awaitable<error_code> LiveConnection::finish() {
  auto self = shared_from_this();
  // Set before the first suspension, so the read loop already sees it when the closing handshake
  // wakes it.
  finishing_ = true;
  if (ws_->is_open()) co_await send_control("CloseStream");  // lets the service end its stream cleanly
  error_code ec = co_await ws_->close();
  // Both codes mean the connection is already gone, which is the result wanted here, so they count
  // as success.
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted) ec = {};
  co_return ec;
}

void LiveConnection::abort() {
  // Set first, so the read that this abort breaks off ends without events.
  finishing_ = true;
  ws_->abort();
}

// ---- client -------------------------------------------------------------------------------------

Client::Client(asio::any_io_executor ex, ClientOptions options) : ex_(std::move(ex)), options_(std::move(options)) {
  // Values passed by the caller win over the environment, which is read only here; later changes
  // to it do not affect this client.
  if (options_.api_key.empty()) options_.api_key = env::get_or("DEEPGRAM_API_KEY", "");
  if (options_.base_url.empty()) options_.base_url = env::get_or("DEEPGRAM_BASE_URL", DEEPGRAM_DEFAULT_BASE_URL);
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

Client::~Client() { cancel(); }

// Has an effect only while listen_live is waiting for its socket to open; a connection already
// handed out is not touched.
void Client::cancel() {
  if (opening_) opening_->abort();
}

asio::awaitable<std::shared_ptr<LiveConnection>> Client::listen_live(ListenVersion version, const LiveOptions& o) {
  if (options_.api_key.empty()) throw std::runtime_error("DEEPGRAM_API_KEY is not set");
  // Checked before the socket and its Authorization header exist, so the key is not sent to a
  // refused endpoint.
  if (auto why = endpoint_refusal(options_.base_url, "wss", "ws"); !why.empty()) {
    throw std::runtime_error("Deepgram endpoint " + options_.base_url + " refused: " + why);
  }
  const std::string url = listen_url(options_.base_url, version, o);
  auto ws = std::make_shared<net::WsClient>(ex_);
  opening_ = ws;
  net::WsClient::Options wo;
  wo.headers = {{"Authorization", "Token " + options_.api_key}};
  wo.open_timeout = options_.open_timeout;
  wo.ping_interval = options_.ping_interval;
  wo.pong_timeout = options_.pong_timeout;
  wo.close_timeout = options_.close_timeout;
  wo.max_message_bytes = options_.max_message_bytes;
  const error_code ec = co_await ws->open(url, wo);
  // Clears only its own entry, since another listen_live may have replaced it during the wait.
  // Doing so before the throw leaves no failed socket behind for cancel.
  if (opening_ == ws) opening_.reset();
  if (ec) throw std::runtime_error("cannot open " + net::strip_query(url) + ": " + ec.message());
  co_return std::make_shared<LiveConnection>(ws, version);
}

}  // namespace orvalin::asr::deepgram
