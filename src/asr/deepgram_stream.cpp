/*
 * Streams 10 ms audio frames to a live recognition connection and turns its answers into queued
 * recognition events. start_stream connects, registers the handlers and spawns two coroutines;
 * feed_audio fills the frame queue, the sender empties it into the connection, and the listener's
 * messages end in on_message. They share is_connected_, session_ and epoch_, which may change
 * during a co_await, so the sender and a start under way check again after resuming. Nothing here
 * reconnects by itself after a loss.
 */
#include "asr/deepgram_stream.hpp"
#include "base/names.hpp"
#include "asr/transcript.hpp"

#include "audio/capture_types.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvalin::asr {

// One connection and its two tasks. `stopped` is set when this side ends the connection (stop, or
// a new start replacing it): both tasks leave and the connection's events are no longer heard.
struct DeepgramStreamHandler::Session {
  std::shared_ptr<deepgram::LiveConnection> connection;
  bool stopped = false;
};

namespace {
// A string member as text; null or absent as nothing. Anything else is a malformed message.
std::optional<std::string> optional_text(const json::value& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(field) + " is not a string");
  return std::string(v.get_string());
}

// The turn number: 0 when absent, null or empty; whole numbers, numeric text and truth values as
// a number would read them; anything else is a malformed message.
std::int64_t turn_index_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return 0;
    case json::kind::bool_: return v.get_bool() ? 1 : 0;
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("turn_index out of range");
      return static_cast<std::int64_t>(v.get_uint64());
    case json::kind::double_: {
      const double d = v.get_double();
      // Casting NaN or a value beyond int64's range is undefined, so these are refused first;
      // 9.0e18 lies a little below the limit of about 9.22e18. The cast cuts the fraction: 2.9
      // gives 2.
      if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw std::invalid_argument("turn_index out of range");
      return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
      std::string_view s = text::trim_unicode_space(v.get_string());
      if (s.empty()) return 0;
      // from_chars takes a minus sign but no plus, so "+7" must lose its sign to give 7.
      if (s.front() == '+') s.remove_prefix(1);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || end != s.data() + s.size())
        throw std::invalid_argument("invalid turn_index: " + std::string(v.get_string()).substr(0, 40));
      return n;
    }
    default: throw std::invalid_argument("turn_index is not a number");
  }
}

// Strings, null, objects and arrays count as false, so an is_final sent as the text "true" does
// not make a result final.
bool truthy(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0.0;
  return false;
}
}  // namespace

// The message queue is held by reference and must outlive this object. 500 frames of 10 ms give
// room for 5 s of audio.
DeepgramStreamHandler::DeepgramStreamHandler(asio::any_io_executor ex, std::string source_name,
                                             asr::MessageQueue& queue, DeepgramProfile profile,
                                             deepgram::ClientOptions client_options)
    : ex_(ex),
      source_(std::move(source_name)),
      message_queue_(queue),
      profile_(std::move(profile)),
      client_options_(std::move(client_options)),
      audio_queue_(ex, QUEUE_FRAMES) {}

DeepgramStreamHandler::~DeepgramStreamHandler() {
  if (session_) session_->stopped = true;
  audio_queue_.wake();
  if (client_) client_->cancel();
  if (connection_) connection_->abort();
}

// Ends the current session without awaiting anything. The flag is set before the wake, so a sender
// resumed by it sees that it must leave. Queued frames stay for the next session.
void DeepgramStreamHandler::retire_session() {
  if (session_) session_->stopped = true;
  audio_queue_.wake();
  if (connection_) connection_->abort();
  connection_.reset();
  session_.reset();
  is_connected_ = false;
}

void DeepgramStreamHandler::lose(const Session* s) {
  // A late failure of a replaced session must not mark the new one as disconnected. The session
  // itself stays in place, not stopped, so its messages are still heard until the next start or
  // stop.
  if (session_.get() != s) return;
  is_connected_ = false;
  audio_queue_.wake();
}

asio::awaitable<bool> DeepgramStreamHandler::start_stream() {
  auto self = shared_from_this();
  if (profile_.announce_connecting) log::info(tagged("Connecting to Deepgram " + profile_.label + "..."));
  retire_session();  // a connection left from before (lost, or a failed send) is dropped first
  const std::uint64_t epoch = epoch_;
  std::shared_ptr<deepgram::LiveConnection> connection;
  std::string failure;
  try {
    auto client = std::make_shared<deepgram::Client>(ex_, client_options_);
    // Stored before the wait so that stop_stream can cancel a connect still under way.
    client_ = client;
    connection = co_await client->listen_live(profile_.version, profile_.options);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // If epoch was 3 and a stop raised epoch_ to 4, this start is out of date. Its connection is not
  // in connection_ yet, so stop_stream could not reach it and it has to be aborted here.
  if (epoch != epoch_) {  // stopped meanwhile
    if (connection) connection->abort();
    co_return false;
  }
  if (!connection) {
    is_connected_ = false;
    log::error(tagged(profile_.label + " failed to start: " + failure));
    co_return false;
  }

  auto s = std::make_shared<Session>();
  s->connection = connection;
  // The handlers run only inside the listening task, which holds this recognizer and the session
  // alive; plain pointers keep the connection from owning its own session.
  Session* session = s.get();
  connection->on(deepgram::Events{
      .on_open = [this, session] {
        if (!session->stopped) log::info(tagged(profile_.open_line));
      },
      .on_message = [this, session](const deepgram::Message& m) {
        if (!session->stopped) on_message(m);
      },
      .on_close = [this, session] {
        if (session->stopped) return;
        log::info(tagged("🔌 " + profile_.label + " connection closed"));
        if (profile_.lose_on_close_or_error) lose(session);
      },
      .on_error = [this, session](const std::string& error) {
        if (session->stopped) return;
        log::error(tagged("❌ " + profile_.label + " error: " + error));
        if (profile_.lose_on_close_or_error) lose(session);
      },
  });
  // Set before the spawns: the sender tests is_connected_ and session_ on entry and would
  // otherwise leave at once.
  connection_ = connection;
  session_ = s;
  is_connected_ = true;
  asio::co_spawn(ex_, _listener(s), asio::detached);
  asio::co_spawn(ex_, _sender(s), asio::detached);
  log::info(tagged("✅ " + profile_.label + " connected"));
  co_return true;
}

asio::awaitable<void> DeepgramStreamHandler::stop_stream() {
  auto self = shared_from_this();
  is_connected_ = false;
  ++epoch_;
  if (client_) client_->cancel();
  // Both members are emptied before finish() is awaited, so a start that runs during the wait can
  // install its own session without this stop touching it.
  if (auto s = std::exchange(session_, nullptr)) s->stopped = true;
  audio_queue_.wake();
  if (auto connection = std::exchange(connection_, nullptr)) {
    const auto ec = co_await connection->finish();
    if (ec) log::error(tagged(profile_.label + " close error: " + ec.message()));
  }
}

asio::awaitable<void> DeepgramStreamHandler::feed_audio(std::string pcm) {
  // 320 bytes are 160 two-byte samples; a frame of another length is dropped whole, neither padded
  // nor split.
  if (!is_connected_ || pcm.size() != audio::FRAME_PCM_BYTES) co_return;
  audio_queue_.try_push(std::move(pcm));  // a full queue drops the frame, silently
}

asio::awaitable<void> DeepgramStreamHandler::_sender(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  // lose() clears the flag but leaves the session unmarked, while a stop or a new start marks it.
  // The session_ comparison ties the sender to its own session, since a new start sets the flag
  // again.
  while (is_connected_ && session_ == s && !s->stopped) {
    std::optional<std::string> frame = co_await audio_queue_.pop_for(SEND_POLL);
    if (!frame) continue;
    // A stop may come while the pop is suspended; a frame already taken is then dropped, not put
    // back.
    if (s->stopped) break;
    // One frame per message: 10 ms of audio, no batching.
    const auto ec = co_await s->connection->send_media(*frame);
    // After a stop, a failed send is not reported as an error. Otherwise the flag is cleared here,
    // and the failed frame is not queued again.
    if (ec) {
      if (!s->stopped) {
        log::error(tagged(profile_.label + " audio send error: " + ec.message()));
        lose(s.get());
      }
      break;
    }
  }
  log::info(tagged(profile_.label + " audio sender exited"));
}

asio::awaitable<void> DeepgramStreamHandler::_listener(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  // Returning from here does not clear is_connected_; that is left to the close and error handlers
  // or a failed send.
  co_await s->connection->start_listening();
}

void DeepgramStreamHandler::on_message(const deepgram::Message& m) {
  // Standard exceptions end here, so a malformed message costs one log line and not the listening
  // task.
  try {
    std::optional<std::string> event;
    std::int64_t turn_index = 0;
    std::string transcript;
    if (m.typed() && (m.has("event") || m.has("transcript"))) {
      // A turn message (Flux): only the end of a turn counts.
      event = optional_text(m.get("event"), "event");
      turn_index = turn_index_of(m.get("turn_index"));
      transcript = text::trim_unicode_space(optional_text(m.get("transcript"), "transcript").value_or(""));
      // An absent event compares unequal too, so a typed message with only a transcript is
      // skipped.
      if (event != "EndOfTurn") return;
    } else if (m.typed() && m.has("channel")) {
      // A result message (Nova-2): only final, non-blank results count.
      const json::value& channel = m.get("channel");
      if (!channel.is_object() || channel.get_object().empty()) return;
      const json::value* alternatives = channel.get_object().if_contains("alternatives");
      if (!alternatives || !alternatives->is_array() || alternatives->get_array().empty()) return;
      const json::value& first = alternatives->get_array().front();
      if (!first.is_object()) throw std::invalid_argument("alternative is not an object");
      const json::value* t = first.get_object().if_contains("transcript");
      transcript = text::trim_unicode_space(optional_text(t ? *t : json::value(), "transcript").value_or(""));
      // turn_index stays 0 and event stays unset on this path, so the result goes out with
      // event_type "Final".
      if (!truthy(m.get("is_final")) || transcript.empty()) return;
    } else if (!m.typed()) {
      // A plain map: accepted without an event name, or with "EndOfTurn".
      event = optional_text(m.get("event"), "event");
      if (event && event->empty()) event.reset();
      turn_index = turn_index_of(m.get("turn_index"));
      transcript = text::trim_unicode_space(optional_text(m.get("transcript"), "transcript").value_or(""));
      if (event && *event != "EndOfTurn") return;
    } else {
      return;  // typed, but neither a turn nor a result (Connected, Metadata, ...)
    }
    if (transcript.empty()) return;
    Transcript t;
    t.source = source_;
    t.text = transcript;
    t.turn_index = turn_index;
    t.timestamp = clock::unix_seconds();
    t.metadata = {{"recognition_mode", profile_.mode},
                  {"provider", "deepgram"},
                  {"model", profile_.options.model},
                  {"event_type", event.value_or("Final")}};
    message_queue_.push(voice_recognition_event(t));
    log::info("✅ [" + profile_.result_tag + "] [" + source_ + "] " + transcript);
  } catch (const std::exception& e) {
    log::error(tagged(profile_.label + " on_message error: " + e.what()));
  }
}

}  // namespace orvalin::asr
