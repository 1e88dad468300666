/*
 * Keeps one WebSocket link to a server, reconnecting with growing pauses, and passes messages both
 * ways. start(), stop() and reconnect() take turns through turns_, and each start gives
 * connect_loop_() a fresh LoopRun that a later stop can cancel and wait for. The loop publishes an
 * opened connection in ws_ and is_connected_, then stays in listen_(), which hands incoming JSON
 * to broadcast_fn. Senders hold their own reference to ws_ while they wait, and a failed send
 * clears the flag only if that connection is still the current one. server_asr_mode_ outlives a
 * connection, so the loop can request recognition again on the next one.
 */
#include "core/server_bridge.hpp"
#include "core/mobile_manager.hpp"
#include "base/names.hpp"

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "net/http_util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace orvalin::core {
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code instead of throwing, so a cancelled timer does
// not end the loop with an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A timestamp of exactly 0 counts as missing and is replaced by the current time, as an empty
// message id is below.
double effective_ts(const std::optional<double>& ts) { return ts && *ts != 0.0 ? *ts : clock::unix_seconds(); }

std::string effective_msg_id(const std::optional<std::string>& id) {
  return id && !id->empty() ? *id : std::to_string(clock::unix_nanoseconds());
}

// The whole file, or an exception that names why not.
std::string read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code passed in, a failed lookup returns false instead of throwing, so a missing
  // path and a directory both end in this message.
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("No such file: " + path.string());
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error(ec.message() + ": " + path.string());
  // Checked before the string is allocated, so an oversized file never takes up memory.
  if (size > ServerBridge::MAX_SCREENSHOT_BYTES) throw std::runtime_error("Screenshot too large: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + path.string());
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // Catches a file that shrank after its size was taken; of one that grew, only the first `size`
  // bytes are returned.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) throw std::runtime_error("Short read: " + path.string());
  return data;
}

// Null, zero, false and empty strings or containers are false, and everything else is true. The
// string "false" is therefore true, because it is not empty.
bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

// What ended a connection, for the reconnect warning.
std::string describe(const error_code& ec, const net::WsClient* ws) {
  // A close frame carries the server's own code and reason, which say more than the generic error
  // text.
  if (ec == websocket::error::closed && ws) {
    const auto reason = ws->close_reason();
    std::string text = "connection closed by server with code " + std::to_string(static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
    return text;
  }
  if (ec == websocket::error::message_too_big) {
    return "a message larger than " + std::to_string(MAX_QUEUED_BYTES >> 20) +
           " MiB (more than a page's queue takes) was refused";
  }
  return ec.message();
}

}  // namespace

// Returns nothing when there is no text to show, but throws when a field has the wrong type;
// handle_message_() catches that and logs it.
std::optional<asr::Transcript> server_transcript(const json::object& asr_result) {
  const json::value* text = asr_result.if_contains("text");
  if (!text || text->is_null()) return std::nullopt;
  if (!text->is_string()) throw std::invalid_argument("asr_result text is not a string");
  const std::string_view raw(text->get_string().data(), text->get_string().size());
  // Trimming serves only this test: the transcript keeps the text with its surrounding spaces.
  if (text::trim_unicode_space(raw).empty()) return std::nullopt;

  asr::Transcript t;
  t.source = "server";
  t.text = std::string(raw);
  const json::value* final = asr_result.if_contains("final");
  // A missing "final" means final, while an explicit null goes through truthy() and means not
  // final.
  t.final = final ? truthy(*final) : true;
  const json::value* ts = asr_result.if_contains("timestamp");
  t.timestamp = ts ? *ts : json::value(nullptr);
  const json::value* mode = asr_result.if_contains("mode");
  t.metadata["recognition_mode"] = mode ? *mode : json::value(nullptr);
  // Null, empty or zero metadata is skipped without an error; only a non-empty value of another
  // type is refused.
  if (const json::value* extra = asr_result.if_contains("metadata"); extra && truthy(*extra)) {
    if (!extra->is_object()) throw std::invalid_argument("asr_result metadata is not an object");
    // Runs after recognition_mode is set, so a key of that name in the server's metadata replaces
    // it.
    for (const auto& kv : extra->get_object()) t.metadata.insert_or_assign(kv.key(), kv.value());
  }
  return t;
}

std::optional<json::object> server_voice_recognition(const json::object& asr_result) {
  auto t = server_transcript(asr_result);
  if (!t) return std::nullopt;
  return asr::voice_recognition_event(*t);
}

// One run of the connection loop. `stop` marks its task cancelled (the loop ends at its next
// step), closes the link, then interrupts whatever the loop still waits on and waits for its end.
struct ServerBridge::LoopRun {
  explicit LoopRun(const asio::any_io_executor& ex) : task(ex), pause(ex) {}
  Task task;
  std::shared_ptr<net::WsClient> current;  // the connection being opened or in use
  asio::steady_timer pause;

  bool cancelled() const { return task.cancelled(); }
  // Marking the task does not wake a loop that is waiting, so the two things it can wait on are
  // ended by hand: the reconnect pause and the connection.
  void interrupt() {
    task.cancel(asio::cancellation_type::none);
    pause.cancel();
    if (current) current->abort();
  }
};

ServerBridge::ServerBridge(asio::any_io_executor executor, std::string url, BroadcastFn fn, Timings timings)
    : broadcast_fn(std::move(fn)),
      url_(std::move(url)),
      executor_(std::move(executor)),
      turns_(executor_),
      timings_(timings) {}

// A destructor cannot co_await, so the loop is only interrupted here; stop() is the call that also
// waits for its end.
ServerBridge::~ServerBridge() {
  if (connect_task_) connect_task_->interrupt();
  if (ws_) ws_->abort();
}

// Ties go to the even number: 2.5 gives "2" and 3.5 gives "4".
std::string ServerBridge::pause_text(double seconds) {
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return std::to_string(static_cast<long long>(std::nearbyint(seconds)));
}

asio::awaitable<void> ServerBridge::start() {
  // The turn is held until this coroutine ends. start_() and stop_() rely on their caller holding
  // it.
  auto turn = co_await turns_.lock();
  co_await start_();
}

asio::awaitable<void> ServerBridge::stop() {
  auto turn = co_await turns_.lock();
  co_await stop_();
}

asio::awaitable<void> ServerBridge::reconnect(std::string url) {
  auto turn = co_await turns_.lock();
  try {
    // Uses stop_() and start_(), since the public versions would wait for the turn already held
    // here.
    co_await stop_();
  } catch (const std::exception& e) {
    log::warning(std::string("Closing the server link failed: ") + e.what());
  }
  // Changed only after stop_(), because a running loop reads url_ afresh on each attempt. A failed
  // stop is logged above and does not prevent the new start.
  url_ = std::move(url);
  co_await start_();
}

asio::awaitable<void> ServerBridge::start_() {
  // A loop still running (a start without a stop) ends first: one link at a time.
  if (connect_task_ && connect_task_->task.running()) co_await stop_();
  auto run = std::make_shared<LoopRun>(executor_);
  connect_task_ = run;
  // Logged first: the loop's own lines follow it even when the loop starts running at once.
  log::info("ServerBridge started, target: " + net::strip_query(url_));
  // The lambda holds `run`, so the LoopRun stays alive with the task. start_() returns without
  // waiting for a connection, and an exception that escapes the loop ends it after being logged
  // here.
  run->task.start([this, run] { return connect_loop_(run); }, [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(std::string("Server connection loop ended: ") + ex.what());
    }
  });
  co_return;
}

asio::awaitable<void> ServerBridge::stop_() {
  // Called here because a cancelled loop returns before it reaches its own on_link_lost call.
  if (ws_ && on_link_lost) on_link_lost();
  // Cleared before the first co_await, so other coroutines already see the link as down while it
  // is closing.
  is_connected_ = false;
  auto run = connect_task_;
  if (run) {
    // Cancelled before the close below: when the close makes the loop's read fail, the loop finds
    // the mark and returns instead of reconnecting.
    run->task.cancel(asio::cancellation_type::none);
    run->pause.cancel();
    // A connection that is not yet in ws_ has not finished opening, so it is aborted; the one in
    // ws_ gets a proper closing handshake.
    if (run->current && run->current != ws_) run->current->abort();  // an opening under way
  }
  if (auto ws = ws_) {
    // The closing handshake is bounded by the client's close time-out; errors do not matter here.
    co_await ws->close();
  }
  if (!run) co_return;
  // Whatever the loop still waits on is dropped; stop returns once the loop has ended, so a
  // following start never runs beside it.
  run->interrupt();
  co_await run->task.wait();
}
asio::awaitable<void> ServerBridge::connect_loop_(std::shared_ptr<LoopRun> run) {
  // Carried across attempts: it grows after each wait and falls back to first_pause once a
  // connection has lasted.
  double pause = timings_.first_pause;
  net::WsClient::Options options;
  options.headers = {{"ngrok-skip-browser-warning", "1"}};
  options.open_timeout = timings_.open_timeout;
  options.ping_interval = timings_.ping_interval;
  options.pong_timeout = timings_.pong_timeout;
  options.write_timeout = timings_.pong_timeout;
  // One bound for a server message and a page's queue: a message the pages could not take is
  // refused here (the link closes with 1009 and reconnects) instead of dropping every page.
  options.max_message_bytes = MAX_QUEUED_BYTES;

  while (!run->cancelled()) {
    log::info("Connecting to server: " + net::strip_query(url_));
    auto ws = std::make_shared<net::WsClient>(executor_);
    // Stored before open() so that a stop during the opening can find and abort it.
    run->current = ws;
    error_code ec = co_await ws->open(url_, options);
    if (run->cancelled()) co_return;  // `ws` goes with this frame, aborting a link that just opened

    bool short_lived = false;
    if (!ec) {
      // Set only after a successful open; stop_() relies on this to tell an opening connection
      // from an open one.
      ws_ = ws;
      is_connected_ = true;
      // The steady clock keeps the measured lifetime independent of changes to the system time.
      const auto opened = std::chrono::steady_clock::now();
      log::info("✅ Connected to server");

      if (server_asr_mode_) {
        // Copied because stop_server_asr() may reset the optional while the send below is
        // suspended, and the log line still needs the mode.
        const std::string mode = *server_asr_mode_;
        json::object start{{"type", "asr_start"}, {"mode", mode}};
        const error_code sec = co_await ws->send_text(json_text::dumps(start));
        if (run->cancelled()) co_return;
        // A failed re-send does not end the connection here; the loop goes on to listen_(), and
        // the mode stays set for the next attempt.
        if (sec) log::warning("Failed to re-send asr_start: " + sec.message());
        else log::info("Re-sent asr_start after (re)connect mode=" + mode);
      }

      // listen_() returns only with an error, so from here on `ec` tells why the connection ended.
      ec = co_await listen_(ws, run);
      if (run->cancelled()) co_return;  // `stop` tells of the lost link
      if (on_link_lost) on_link_lost();
      short_lived = std::chrono::steady_clock::now() - opened < timings_.short_lived;
      if (!short_lived) pause = timings_.first_pause;  // a connection that lasted starts the series again
      if (ec == websocket::error::closed && net::WsClient::normal_closure(ws->close_reason())) {
        co_await ws->close();  // already closed by the handshake; releases the socket
        if (run->cancelled()) co_return;
        // At once, same pause, flag and `ws_` untouched until the next attempt ends.
        if (!short_lived) continue;
      }
    }

    is_connected_ = false;
    // The local `ws` still holds the client, which describe() needs for the close reason.
    ws_.reset();
    log::warning("Server disconnected: " + describe(ec, ws.get()) +
                 (short_lived ? " after under " + std::to_string(timings_.short_lived.count()) + " ms" : std::string()) +
                 "\xEF\xBC\x8C" + pause_text(pause) + "s until reconnect...");
    // The pause may be a fraction of a second, so it is converted from a floating-point duration
    // to the clock's own ticks.
    run->pause.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(pause)));
    // The result is ignored because a timer cancelled by stop is recognised by the check that
    // follows.
    co_await run->pause.async_wait(use_tuple);
    if (run->cancelled()) co_return;
    // Grown after the wait, so the logged pause is the one used. A first pause of 2, a growth of
    // 1.5 and a limit of 5 would give 2, 3, 4.5, 5 and then 5 each time.
    pause = std::min(pause * timings_.pause_growth, timings_.longest_pause);
  }
}

// Both pointers are taken by value, so the coroutine frame keeps the client and the run alive
// during each read.
asio::awaitable<error_code> ServerBridge::listen_(std::shared_ptr<net::WsClient> ws, std::shared_ptr<LoopRun> run) {
  net::WsClient::Message message;
  for (;;) {
    const error_code ec = co_await ws->read(message);
    if (ec) co_return ec;
    // A message that arrives after the stop is dropped, not broadcast.
    if (run->cancelled()) co_return asio::error::operation_aborted;
    handle_message_(message);
  }
}

// Every standard exception is caught per message, so malformed input or a throwing broadcast_fn
// costs that message and not the link. The call does not suspend, so messages are handled in the
// order they were read.
void ServerBridge::handle_message_(const net::WsClient::Message& message) {
  try {
    error_code ec;
    json::value parsed = json::parse(message.data, ec);
    if (ec) throw std::invalid_argument("invalid JSON: " + ec.message());
    if (!parsed.is_object()) throw std::invalid_argument("message is not a JSON object");
    const json::object& obj = parsed.get_object();
    // The original object goes out first and unchanged. An asr_result with text "hi" is then
    // broadcast a second time as a recognition event; one with blank text is not, and a malformed
    // one loses only that second event.
    broadcast_fn(obj);
    const json::value* type = obj.if_contains("type");
    if (type && type->is_string() && type->get_string() == "asr_result") {
      if (auto event = server_voice_recognition(obj)) broadcast_fn(*event);
    }
  } catch (const std::exception& e) {
    log::error(std::string("Error handling server message: ") + e.what());
  }
}

void ServerBridge::send_failed_(const std::shared_ptr<net::WsClient>& ws) {
  // While a send was suspended, the loop may have opened a new connection. A late failure on the
  // old one must not mark the new one as down.
  if (ws == ws_) is_connected_ = false;
}

// `kind` is only a view and must outlive the coroutine; both callers pass literals. It selects the
// message type and the log wording, and the fields are otherwise the same.
asio::awaitable<bool> ServerBridge::send_text_(std::string_view kind, std::string text, bool final,
                                               std::optional<double> client_ts,
                                               std::optional<std::string> client_msg_id) {
  const bool claude = kind == "claude_asr_text";
  if (!connected_()) {
    log::warning(claude ? "⚠️ Server not connected, cannot send Claude text"
                        : "⚠️ Server not connected, cannot send ASR text");
    co_return false;
  }
  // The loop may reset or replace ws_ while the send is suspended; this copy keeps the client
  // alive and lets send_failed_() compare it.
  auto ws = ws_;
  json::object msg;
  msg["type"] = kind;
  msg["text"] = std::move(text);
  msg["final"] = final;
  msg["client_ts"] = effective_ts(client_ts);
  msg["client_msg_id"] = effective_msg_id(client_msg_id);
  const error_code ec = co_await ws->send_text(json_text::dumps(msg));
  if (ec) {
    log::error(std::string(claude ? "Failed to send Claude text: " : "Failed to send ASR text: ") + ec.message());
    send_failed_(ws);
    co_return false;
  }
  // True means that the send reported no error; no answer from the server is awaited.
  co_return true;
}

asio::awaitable<bool> ServerBridge::send_asr_text(std::string text, bool final, std::optional<double> client_ts,
                                                  std::optional<std::string> client_msg_id) {
  co_return co_await send_text_("asr_text", std::move(text), final, client_ts, std::move(client_msg_id));
}

asio::awaitable<bool> ServerBridge::send_claude_text(std::string text, bool final, std::optional<double> client_ts,
                                                     std::optional<std::string> client_msg_id) {
  co_return co_await send_text_("claude_asr_text", std::move(text), final, client_ts, std::move(client_msg_id));
}

asio::awaitable<bool> ServerBridge::send_screenshot(std::filesystem::path image_path,
                                                    std::optional<std::string> prompt,
                                                    std::optional<std::string> shot_id,
                                                    std::optional<double> client_ts,
                                                    std::optional<std::string> client_msg_id) {
  if (!connected_()) {
    log::warning("⚠️ Server not connected, cannot send screenshot");
    co_return false;
  }
  auto ws = ws_;
  std::string text;
  // Reading and encoding finish before the first suspension and can throw, so they sit inside the
  // try. The send reports its failure as an error code and stays outside.
  try {
    json::object msg;
    msg["type"] = "screenshot_send";
    msg["image_b64"] = text::base64_encode(read_file(image_path));
    msg["shot_id"] = shot_id && !shot_id->empty() ? *shot_id : "shot-" + std::to_string(clock::unix_milliseconds());
    // The key is present even without a prompt, with null as its value.
    msg["prompt"] = prompt ? json::value(*prompt) : json::value(nullptr);
    msg["client_ts"] = effective_ts(client_ts);
    msg["client_msg_id"] = effective_msg_id(client_msg_id);
    text = json_text::dumps(msg, {.ensure_ascii = true});
  } catch (const std::exception& e) {
    log::error(std::string("Failed to send screenshot: ") + e.what());
    send_failed_(ws);
    co_return false;
  }
  const error_code ec = co_await ws->send_text(text);
  if (ec) {
    log::error("Failed to send screenshot: " + ec.message());
    send_failed_(ws);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ServerBridge::start_server_asr(std::string mode) {
  // Stored before the connection check, so a false result still leaves the request standing: the
  // loop sends asr_start after the next successful open. A failed send below keeps it as well.
  server_asr_mode_ = mode;
  if (!connected_()) {
    log::warning("⚠️ Server not connected; asr_start will be re-sent after reconnect");
    co_return false;
  }
  auto ws = ws_;
  json::object msg{{"type", "asr_start"}, {"mode", mode}};
  const error_code ec = co_await ws->send_text(json_text::dumps(msg));
  if (ec) {
    log::error("Failed to send asr_start: " + ec.message());
    send_failed_(ws);
    co_return false;
  }
  log::info("🎙️ Requested server-side ASR mode=" + mode);
  co_return true;
}

asio::awaitable<void> ServerBridge::stop_server_asr() {
  // Read before the reset, so asr_stop goes out only when a mode had been requested.
  const bool had_mode = server_asr_mode_.has_value();
  // Reset before the send suspends: from here send_pcm_frames() refuses audio, and a reconnect no
  // longer asks for recognition.
  server_asr_mode_.reset();
  if (connected_() && had_mode) {
    auto ws = ws_;
    json::object msg{{"type", "asr_stop"}};
    co_await ws->send_text(json_text::dumps(msg));  // a failure here changes nothing
  }
}

asio::awaitable<bool> ServerBridge::send_pcm(std::string_view pcm) {
  // The array lives in this coroutine's frame until the send has finished. The audio bytes belong
  // to the caller and must stay valid that long.
  const std::string_view one[] = {pcm};
  co_return co_await send_pcm_frames(one);
}

asio::awaitable<bool> ServerBridge::send_pcm_frames(std::span<const std::string_view> frames) {
  // Audio is accepted only while a recognition mode is set. This check comes first, so an empty
  // list returns false without a link or mode, and true otherwise with nothing sent.
  if (!connected_() || !server_asr_mode_) co_return false;
  if (frames.empty()) co_return true;
  auto ws = ws_;
  const error_code ec = co_await ws->send_binaries(frames);
  if (ec) {
    log::error("Failed to send PCM: " + ec.message());
    send_failed_(ws);
    co_return false;
  }
  co_return true;
}

}  // namespace orvalin::core
