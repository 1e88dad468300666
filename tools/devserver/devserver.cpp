/*
 * Runs a local HTTP and WebSocket server that takes text, sound and screenshots, replies with
 * canned answers streamed in small pieces, and can refuse, stall or cut connections on demand.
 * DevServer is a thin handle on a shared State. Routes registered in its constructor run as
 * coroutines on one io_context, driven by a single thread, so connections, accounts and timers
 * need no lock. What other threads also touch (fault switches, the answer delay, the records) sits
 * behind a mutex, and the public calls that act on connections are posted to the loop. Stopping
 * works by closing sockets and cancelling timers, so that each waiting coroutine wakes and ends by
 * itself.
 */
#include "devserver.hpp"

#include "accounts.hpp"
#include "sound.hpp"

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http_server.hpp"
#include "net/http_util.hpp"
#include "net/multipart.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace orvalin::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using net::Exchange;
using net::Response;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// With this token an awaited operation hands back its error code as a value instead of throwing,
// so an ordinary disconnect can be handled with a plain `if (ec)`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_RECORDS = 20000;
constexpr std::size_t MAX_MESSAGE_BYTES = 16u * 1024 * 1024;
// Messages that may wait for one slow client. Conn::send resets the connection once this many are
// queued, which bounds the memory a client that stops reading can use up.
constexpr std::size_t MAX_QUEUED_FRAMES = 4096;
constexpr std::size_t MAX_QUESTION_ECHO = 200;

std::string round1(double v) {
  // snprintf never writes past the buffer; a text longer than 31 characters would be cut. For
  // example 3.14159 gives "3.1".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// At most `max_bytes` of `s`, cut between characters, with "…" where it was cut.
std::string utf8_prefix(const std::string& s, std::size_t max_bytes) {
  // The limit counts only what is kept of `s`: the mark is three more bytes in UTF-8, so a cut
  // result can be up to max_bytes + 3 long.
  if (s.size() <= max_bytes) return s;
  return std::string(utf8::truncate_bytes(s, max_bytes)) + "…";
}

std::string image_kind(std::string_view b64) {
  // The first few bytes tell the common formats apart.
  if (b64.size() < 16) return "unknown";
  // Sixteen Base64 characters are four whole groups, so the slice can be decoded on its own and
  // yields up to 12 bytes, enough for the signatures below without decoding a whole picture.
  const auto head = text::base64_decode(b64.substr(0, 16));
  if (!head || head->size() < 4) return "unknown";
  // Read as unsigned, because a plain char may be signed, and then 0xFF would compare as -1 and
  // never match.
  const auto* out = reinterpret_cast<const unsigned char*>(head->data());
  if (out[0] == 0xFF && out[1] == 0xD8) return "JPEG";
  if (out[0] == 0x89 && out[1] == 'P' && out[2] == 'N' && out[3] == 'G') return "PNG";
  if (out[0] == 'G' && out[1] == 'I' && out[2] == 'F') return "GIF";
  if (out[0] == 'R' && out[1] == 'I' && out[2] == 'F' && out[3] == 'F') return "WebP";
  return "unknown";
}

// Malformed JSON and valid JSON of another kind, such as `[1]`, both come back as nullopt. The
// error-code overload of parse keeps bad input from throwing out of a handler.
std::optional<json::object> parse_object(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // get_object gives a reference into the local value, so without the move the whole object would
  // be copied.
  return std::move(v.get_object());
}

// A missing member, one of another type and an empty string all give "". Callers that must tell
// these apart, as on_text does for "text", look the member up themselves.
std::string str_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gives "" when the header is absent, has another scheme or carries nothing after the prefix. The
// comparison is case-sensitive, so "bearer x" yields no token.
std::string bearer(const net::Request& req) {
  std::string_view h = req[http::field::authorization];
  constexpr std::string_view prefix = "Bearer ";
  if (h.size() > prefix.size() && h.substr(0, prefix.size()) == prefix) return std::string(h.substr(prefix.size()));
  return {};
}

Response json_ok(const json::object& o) { return net::json_response(http::status::ok, o); }

// Two bytes per sample at 16000 samples a second for 120 seconds makes 3,840,000 bytes.
constexpr std::size_t PCM_KEPT_BYTES = 120 * 16000 * 2;  // two minutes

}  // namespace

// ---------------------------------------------------------------------------------------------

struct DevServer::State : std::enable_shared_from_this<DevServer::State> {
  struct Conn;

  DevServerOptions options;
  // Declared ahead of the server, the work guard and the connections, all of which use it: members
  // are destroyed in reverse order, so they go first. One thread runs it, which is what lets the
  // loop-only fields below do without a lock.
  asio::io_context ioc{1};
  net::Router router;
  std::unique_ptr<net::HttpServer> http;
  std::thread thread;
  // Keeps ioc.run() from returning while nothing is pending. Resetting it in shutdown_now lets the
  // loop end once the last handlers have finished.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Shared with other threads.
  mutable std::mutex mu;
  // Read once when a client connects, so a change affects later connections and leaves open ones
  // as they are.
  SocketFault socket_fault = SocketFault::none;
  SseFault sse_fault;
  std::chrono::milliseconds answer_delay{40};
  std::deque<Received> received;
  std::string pcm_kept;  // the newest PCM_KEPT_BYTES of measured PCM, from every connection
  // One entry per request to /ws/client, also for those refused later for a bad token or by a
  // fault switch.
  std::deque<Clock::time_point> attempts;
  // Goes up and down together with `conns`, so other threads can learn the number of open
  // connections without touching the vector.
  std::atomic<std::size_t> open_count{0};

  // Loop thread only.
  Accounts accounts;
  std::vector<std::shared_ptr<Conn>> conns;
  // Plain pointers to streams living in coroutine frames. Each coroutine must take its stream out
  // before the frame ends; shutdown_now closes whatever is still listed.
  std::set<beast::tcp_stream*> held;  // taken-over streams that are not WebSocket connections
  // The timers of sleep() calls now waiting, likewise in coroutine frames. shutdown_now cancels
  // them so that a long delay doesn't hold up the stop.
  std::set<asio::steady_timer*> sleepers;
  std::uint64_t conn_counter = 0;
  std::uint64_t answer_counter = 0;
  bool stopping = false;
  // Set by run() alone. stop() uses it to see that some thread is already driving the loop, in
  // which case it must not run the loop itself.
  std::atomic<bool> running{false};
  // Makes repeated stop() calls, including the one from the destructor, post the shutdown just
  // once.
  std::atomic<bool> stop_requested{false};

  // The delay is taken from `options`, not from `o`, which has been moved from by then. This
  // relies on `options` being declared first.
  explicit State(DevServerOptions o) : options(std::move(o)), answer_delay(options.answer_delay) {}

  void say(const std::string& line) {
    if (!options.verbose) return;
    // The line is put together first and then written in one go, which helps to keep it in one
    // piece among other output.
    std::ostringstream s;
    s << "[devserver] " << line << '\n';
    std::cout << s.str() << std::flush;
  }

  // Waits, unless the server stops first (false then).
  asio::awaitable<bool> sleep(Clock::duration d) {
    if (stopping) co_return false;
    // A zero or negative delay goes on at once, without a timer or a trip through the loop.
    if (d <= Clock::duration::zero()) co_return true;
    asio::steady_timer t(ioc, d);
    sleepers.insert(&t);
    // The result is ignored on purpose: whether the timer ran out or was cancelled, `stopping`
    // decides what the caller is told.
    co_await t.async_wait(use_tuple);
    sleepers.erase(&t);
    co_return !stopping;
  }

  // Adds a message to the log shared with other threads, pushing out the oldest once 20000 are
  // held. It takes `mu` itself, so a caller must not hold it. `size` is passed separately because
  // binary messages are logged without their content.
  void record(std::uint64_t conn, bool binary, std::string type, std::string text, std::size_t size) {
    std::lock_guard lock(mu);
    if (received.size() >= MAX_RECORDS) received.pop_front();
    received.push_back({conn, binary, std::move(type), std::move(text), size});
  }

  // One accepted WebSocket client. The list, the reading coroutine and each detached coroutine
  // working for it hold a shared_ptr, so it outlives its removal from `conns` until the last of
  // them ends. A WebSocket stream allows one write at a time, hence the queue with a single write
  // loop.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(State& s, beast::tcp_stream stream, std::uint64_t id) : state(s), ws(std::move(stream)), id(id) {}
    State& state;
    websocket::stream<beast::tcp_stream> ws;
    std::uint64_t id;
    std::deque<std::string> queue;
    bool writing = false;
    // Once set, send() ignores new messages, the write loop stops and running answers give up. It
    // is never cleared.
    bool dead = false;
    // Empty until asr_start and again after asr_stop. Binary messages are measured only while it
    // is set.
    std::optional<std::string> mode;
    StretchDetector detector;
    std::size_t pcm_frames = 0;
    std::size_t ignored_frames = 0;
    // Set to a time that never comes, so waiting on it parks a muted connection until drop() or
    // close_all() cancels the timer.
    asio::steady_timer hold{state.ioc, Clock::time_point::max()};

    // Queues a text message and starts the write loop if none is running, so the caller never
    // waits for the network. Messages leave in the order of the calls. On a dead connection it
    // does nothing.
    void send(std::string text) {
      if (dead) return;
      if (queue.size() >= MAX_QUEUED_FRAMES) {
        drop();
        return;
      }
      queue.push_back(std::move(text));
      if (!writing) {
        // Set before the loop is spawned, so another send() can't start a second loop whose writes
        // would overlap with the first.
        writing = true;
        asio::co_spawn(state.ioc, write_loop(shared_from_this()), asio::detached);
      }
    }
    void send(const json::object& o) { send(json_text::dumps(o)); }

    // Sends queued messages one after another until none are left or the connection is dead. The
    // otherwise unused `self` keeps the Conn alive, since the coroutine runs detached.
    asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Conn> self) {
      while (!queue.empty() && !dead) {
        // Moved into the coroutine's frame before the write: the buffer has to stay valid during
        // the wait, while send() may go on changing the queue.
        std::string text = std::move(queue.front());
        queue.pop_front();
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
        if (ec) {
          dead = true;
          break;
        }
      }
      // Nothing is awaited between finding the queue empty and this line, so no message can slip
      // in and be left without a loop to send it.
      writing = false;
    }

    // Breaks the connection off without a closing handshake. It leaves `conns` alone: the closed
    // socket makes the pending read fail, and ws_client then does the removal. That is why callers
    // may drop connections while looping over the list.
    void drop() {
      dead = true;
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(ws).socket();
      // Must come before close(): lingering for zero seconds is what turns the close into a reset.
      sock.set_option(asio::socket_base::linger(true, 0), ec);  // reset, not an orderly close
      sock.close(ec);
      hold.cancel();
    }
  };

  // ---- /ws/client -----------------------------------------------------------------------------

  bool token_ok(const std::string& token) const {
    // With neither a fixed token nor required logins, anyone may connect. Otherwise the fixed
    // token, if set, or the token of a signed-in user will do; so setting only ws_token still lets
    // signed-in users in.
    const bool needed = !options.ws_token.empty() || options.require_login;
    if (!needed) return true;
    if (!options.ws_token.empty() && token == options.ws_token) return true;
    return !token.empty() && accounts.verify(token) != nullptr;
  }

  // Serves one client from the upgrade request until the connection ends. As long as the stream
  // hasn't been taken over, it refuses with an ordinary Response; after that it returns nullopt,
  // because the stream has been moved out of the exchange.
  asio::awaitable<std::optional<Response>> ws_client(Exchange& ex) {
    {
      std::lock_guard lock(mu);
      if (attempts.size() >= MAX_RECORDS) attempts.pop_front();
      attempts.push_back(Clock::now());
    }
    if (!websocket::is_upgrade(ex.req))
      co_return net::detail_response(http::status::bad_request, "WebSocket upgrade expected");
    if (!token_ok(net::query_param(ex.query, "token").value_or("")))
      co_return net::detail_response(http::status::unauthorized, "Invalid or missing token");
    // Copied in a scope of its own, so the mutex is released before the first co_await. Holding it
    // across a wait would block other threads, and the loop itself at its next lock.
    SocketFault fault;
    {
      std::lock_guard lock(mu);
      fault = socket_fault;
    }
    if (fault == SocketFault::refuse) {
      say("ws refused (fault switch)");
      co_return net::detail_response(http::status::service_unavailable, "Refusing connections (fault switch)");
    }
    beast::tcp_stream stream(std::move(ex.stream));
    ex.taken_over = true;
    if (fault == SocketFault::hang) {
      say("ws upgrade left unanswered (fault switch)");
      // Listed so that shutdown_now can close the stream and thereby end the read below.
      held.insert(&stream);
      char sink[512];
      for (;;) {  // until the client gives up or the server stops
        // Without a time limit the unanswered client can be kept waiting as long as it likes. What
        // it sends is read only to notice that it has gone.
        stream.expires_never();
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
      }
      held.erase(&stream);
      co_return std::nullopt;
    }

    boost::system::error_code nec;
    stream.socket().set_option(tcp::no_delay(true), nec);  // answers go out as many small frames
    // Ids start at 1 and are used up even if the handshake then fails, so the numbers in the log
    // can have gaps.
    auto conn = std::make_shared<Conn>(*this, std::move(stream), ++conn_counter);
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message above 16 MiB makes the read fail, which ends the connection.
    conn->ws.read_message_max(MAX_MESSAGE_BYTES);
    // The HTTP server has already read the upgrade request, so it is handed over here instead of
    // being awaited on the stream.
    auto [aec] = co_await conn->ws.async_accept(ex.req, use_tuple);
    if (aec) co_return std::nullopt;
    conns.push_back(conn);
    ++open_count;
    say("ws#" + std::to_string(conn->id) + " opened" + (fault == SocketFault::mute ? " (muted: never read)" : ""));

    if (fault == SocketFault::mute) {
      // Nothing reads the socket here, so only a cancelled timer ends this wait.
      co_await conn->hold.async_wait(use_tuple);
    } else if (fault == SocketFault::close) {
      co_await conn->ws.async_close(websocket::close_code::normal, use_tuple);
    } else {
      beast::flat_buffer buffer;
      while (!stopping) {
        auto [ec, n] = co_await conn->ws.async_read(buffer, use_tuple);
        if (ec) break;
        std::string data = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer; without this the next message would arrive with the
        // previous one in front of it.
        buffer.consume(buffer.size());
        if (conn->ws.got_binary()) on_binary(*conn, data);
        else on_text(*conn, std::move(data));
      }
    }
    // Every way out after a successful handshake comes through here. Marking the connection dead
    // stops answers still being streamed to it; its counterpart lines are the push_back and
    // ++open_count above.
    conn->dead = true;
    std::erase(conns, conn);
    --open_count;
    say("ws#" + std::to_string(conn->id) + " closed");
    co_return std::nullopt;
  }

  // Handles one JSON message by its "type". A fault in the message is answered with an "error"
  // message and the connection stays open.
  void on_text(Conn& c, std::string data) {
    auto obj = parse_object(data);
    const std::string type = obj ? str_member(*obj, "type") : std::string();
    // Recorded before any check, so malformed messages show up in the log too, with an empty type.
    record(c.id, false, type, data, data.size());
    if (!obj) {
      c.send(json::object{{"type", "error"}, {"detail", "message is not a JSON object"}});
      return;
    }
    // Screenshots are left out because the text would be mostly Base64; on_screenshot logs a short
    // line of its own.
    if (type != "screenshot_send") say("ws#" + std::to_string(c.id) + " <- " + utf8_prefix(data, 160));
    if (type == "asr_text" || type == "claude_asr_text") {
      const auto* text = obj->if_contains("text");
      if (!text || !text->is_string()) {
        c.send(json::object{{"type", "error"}, {"detail", type + " needs a text"}});
        return;
      }
      // Runs detached, so reading goes on while the answer is streamed. Two quick questions can
      // therefore have their pieces mixed on one connection; answer_id tells them apart.
      asio::co_spawn(ioc,
                     answer(c.shared_from_this(), type == "claude_asr_text" ? "claude" : "chatgpt",
                            std::string(text->get_string()), str_member(*obj, "client_msg_id")),
                     asio::detached);
    } else if (type == "screenshot_send") {
      on_screenshot(c, *obj);
    } else if (type == "asr_start") {
      const std::string mode = str_member(*obj, "mode");
      if (mode != "flux" && mode != "qwen") {
        c.send(json::object{{"type", "error"}, {"detail", "asr_start mode must be flux or qwen"}});
        return;
      }
      c.mode = mode;
      c.send(json::object{{"type", "asr_started"}, {"mode", mode}});
    } else if (type == "asr_stop") {
      // The flush sends a stretch still in progress before "asr_stopped". It has to precede the
      // reset of `mode`, which send_stretch reads. Without a mode the detector is flushed all the
      // same and its result dropped.
      if (auto s = c.detector.flush(); s && c.mode) send_stretch(c, *s);
      c.mode.reset();
      c.send(json::object{{"type", "asr_stopped"}});
    } else {
      c.send(json::object{{"type", "error"}, {"detail", "unknown message type: " + utf8_prefix(type, 64)}});
    }
  }

  // Logs the size of each binary message, then measures it if listening was started and it is
  // exactly 320 bytes: 160 samples of 16 bits, or 10 ms at 16 kHz. A 640-byte message isn't split
  // in two but counted as ignored.
  void on_binary(Conn& c, const std::string& data) {
    record(c.id, true, {}, {}, data.size());
    if (!c.mode || data.size() != 320) {
      ++c.ignored_frames;
      return;
    }
    ++c.pcm_frames;
    {
      std::lock_guard lock(mu);
      pcm_kept += data;
      // Trims from the front to keep the newest sound. With the store full at 3,840,000 bytes, a
      // new frame pushes out the oldest 320. Frames of several connections are mixed in order of
      // arrival.
      if (pcm_kept.size() > PCM_KEPT_BYTES) pcm_kept.erase(0, pcm_kept.size() - PCM_KEPT_BYTES);
    }
    // The detector gathers frames and returns a stretch only when it has something to report, so
    // most of the time no message may follow.
    if (auto s = c.detector.feed(data)) send_stretch(c, *s);
  }

  // Reports a measured stretch in the form of a recognition result. `c.mode` must be set, as both
  // callers check. A stretch of 1.234 s at -23.46 dBFS gives duration_s 1.23 and the text "[sound
  // 1.2 s, -23.5 dBFS]".
  void send_stretch(Conn& c, const Stretch& s) {
    json::object metadata{{"provider", "orvalin-devserver"},
                          {"duration_s", std::round(s.seconds * 100) / 100},
                          {"level_dbfs", std::round(s.level_dbfs * 10) / 10},
                          {"note", "sound detection only; no speech recognition"}};
    json::object msg{{"type", "asr_result"},
                     {"text", "[sound " + round1(s.seconds) + " s, " + round1(s.level_dbfs) + " dBFS]"},
                     {"final", s.final},
                     {"timestamp", clock::unix_seconds()},
                     {"mode", *c.mode},
                     {"metadata", std::move(metadata)}};
    say("ws#" + std::to_string(c.id) + " -> asr_result " + std::string(msg["text"].get_string()));
    c.send(msg);
  }

  // Acknowledges a picture and then answers it like a typed question. The picture itself isn't
  // kept apart from the logged message; only its size and kind go into the replies.
  void on_screenshot(Conn& c, const json::object& o) {
    const auto* img = o.if_contains("image_b64");
    const std::string shot_id = str_member(o, "shot_id");
    if (!img || !img->is_string()) {
      c.send(json::object{{"type", "error"}, {"detail", "screenshot_send needs image_b64"}});
      return;
    }
    const std::string_view b64(img->get_string().data(), img->get_string().size());
    const auto size = text::base64_decoded_size(b64);
    if (!size) {
      c.send(json::object{{"type", "error"}, {"detail", "image_b64 is not standard Base64"}, {"shot_id", shot_id}});
      return;
    }
    const std::string kind = image_kind(b64);
    say("ws#" + std::to_string(c.id) + " <- screenshot_send " + shot_id + " (" + std::to_string(*size) + " bytes, " +
        kind + ")");
    const auto* prompt = o.if_contains("prompt");
    // Queued before the answer is spawned, so the client gets the receipt ahead of "answer_start".
    // The prompt is returned as it came, whatever its JSON type, and as null if absent.
    c.send(json::object{{"type", "screenshot_received"},
                        {"shot_id", shot_id},
                        {"bytes", *size},
                        {"format", kind},
                        {"prompt", prompt ? *prompt : json::value(nullptr)},
                        {"client_msg_id", str_member(o, "client_msg_id")}});
    std::string question = "a screenshot (" + kind + ", " + std::to_string(*size) + " bytes)";
    // Only a non-empty string is quoted in the question; any other prompt just appears in the
    // receipt.
    if (prompt && prompt->is_string() && !prompt->get_string().empty())
      question += " with the prompt “" + utf8_prefix(std::string(prompt->get_string()), MAX_QUESTION_ECHO) + "”";
    asio::co_spawn(ioc, answer(c.shared_from_this(), "chatgpt", question, str_member(o, "client_msg_id")),
                   asio::detached);
  }

  // Streams one canned reply as answer_start, a series of answer_delta and answer_done, all with
  // the same answer_id. The parameters are taken by value because the coroutine runs detached and
  // outlives the caller's variables.
  asio::awaitable<void> answer(std::shared_ptr<Conn> c, std::string model, std::string question,
                               std::string client_msg_id) {
    const std::string id = "ans-" + std::to_string(++answer_counter);
    const std::string who = model == "claude" ? "Claude" : "ChatGPT";
    const std::string full = "(" + who + " stand-in) You asked: “" + utf8_prefix(question, MAX_QUESTION_ECHO) +
                             "”. A strong answer names the situation, what you did and what came of it, in "
                             "that order, in under a minute. This reply comes from the development answer "
                             "server; no language model is involved.";
    auto base = [&](const char* type) {
      return json::object{{"type", type}, {"answer_id", id}, {"client_msg_id", client_msg_id}, {"model", model}};
    };
    json::object start = base("answer_start");
    // The question goes out whole here, while the reply text quotes at most 200 bytes of it.
    start["question"] = question;
    c->send(start);
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      // Read once, so a new delay applies from the next answer on.
      delay = answer_delay;
    }
    // Pieces of about three words, as a model's stream would come.
    std::size_t pos = 0;
    while (pos < full.size() && !c->dead) {
      std::size_t end = pos;
      for (int words = 0; words < 3 && end < full.size(); ++words) {
        end = full.find(' ', end + 1);
        if (end == std::string::npos) end = full.size();
      }
      // False means the server is stopping; the answer then ends without "answer_done".
      if (!co_await sleep(delay)) co_return;
      json::object delta = base("answer_delta");
      delta["delta"] = full.substr(pos, end - pos);
      c->send(delta);
      pos = end;
    }
    json::object done = base("answer_done");
    done["full_text"] = full;
    c->send(done);
  }

  // ---- HTTP: accounts and sessions -----------------------------------------------------------

  void add_account_routes() {
    router.add({http::verb::post}, "/api/auth/register", [this](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      auto body = parse_object(ex.req.body());
      if (!body) co_return net::detail_response(http::status::unprocessable_entity, "JSON object expected");
      int status = 0;
      std::string error;
      auto token = accounts.register_user(str_member(*body, "username"), str_member(*body, "password"),
                                          str_member(*body, "display_name"), str_member(*body, "email"), status, error);
      // register_user supplies both the HTTP status and the text of the refusal, so they are
      // passed on as they are.
      if (!token) co_return net::detail_response(static_cast<http::status>(status), error);
      // Looks the new token up again to get the user it belongs to, for the log line and the
      // reply.
      const User* u = accounts.verify(*token);
      say("registered user " + u->username);
      co_return json_ok({{"ok", true}, {"token", *token}, {"user", Accounts::user_json(*u)}});
    });
    router.add({http::verb::post}, "/api/auth/login", [this](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      auto body = parse_object(ex.req.body());
      if (!body) co_return net::detail_response(http::status::unprocessable_entity, "JSON object expected");
      auto token = accounts.login(str_member(*body, "username"), str_member(*body, "password"));
      if (!token) co_return net::detail_response(http::status::unauthorized, "Wrong username or password");
      const User* u = accounts.verify(*token);
      say("signed in " + u->username);
      co_return json_ok({{"token", *token}, {"token_type", "bearer"}, {"user", Accounts::user_json(*u)}});
    });
    router.add({http::verb::get}, "/api/auth/me", [this](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      const User* u = accounts.verify(bearer(ex.req));
      if (!u) co_return net::detail_response(http::status::unauthorized, "Not signed in");
      co_return json_ok({{"user", Accounts::user_json(*u)}});
    });
    router.add({http::verb::post}, "/api/auth/logout", [this](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      const std::string token = bearer(ex.req);
      // An unknown or missing token also gets "ok", so signing out twice does no harm.
      if (accounts.verify(token)) accounts.revoke(token);
      co_return json_ok({{"ok", true}});
    });
    router.add({http::verb::get, http::verb::post}, "/api/interview/sessions",
               [this](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
                 const User* u = accounts.verify(bearer(ex.req));
                 if (!u) co_return net::detail_response(http::status::unauthorized, "Not signed in");
                 // GET lists the user's sessions and POST creates one; both need a signed-in user.
                 if (ex.req.method() == http::verb::get) {
                   json::array list;
                   for (const auto* s : accounts.sessions_of(u->username)) list.push_back(Accounts::session_json(*s));
                   co_return json_ok({{"sessions", std::move(list)}});
                 }
                 std::string title;
                 // An empty body is accepted and gives a session without a title, whereas a body
                 // that isn't a JSON object is refused.
                 if (!ex.req.body().empty()) {
                   auto body = parse_object(ex.req.body());
                   if (!body) co_return net::detail_response(http::status::unprocessable_entity, "JSON object expected");
                   title = utf8_prefix(str_member(*body, "title"), 200);
                 }
                 const auto& s = accounts.create_session(u->username, std::move(title));
                 say("session " + s.session_id + " created for " + u->username);
                 json::object out = Accounts::session_json(s);
                 // The session's fields are sent twice, at the top level and under "session", so a
                 // client can read either form.
                 out["session"] = Accounts::session_json(s);
                 co_return json_ok(out);
               });
  }

  // ---- HTTP: meeting answer stream -----------------------------------------------------------

  asio::awaitable<std::optional<Response>> meeting_answer(Exchange& ex) {
    // Checks run from key to token to form to sound, and each failure is an ordinary HTTP error.
    // Only after them is the stream taken over and the reply sent as server-sent events. An empty
    // meeting_key switches the key check off.
    if (!options.meeting_key.empty() && ex.req["X-Meeting-Key"] != options.meeting_key)
      co_return net::detail_response(http::status::unauthorized, "Invalid meeting key");
    // The signed-in user the upload speaks for; null when it carries no bearer token.
    json::value user = nullptr;
    if (const std::string token = bearer(ex.req); !token.empty()) {
      const auto* u = accounts.verify(token);
      // A missing token is fine, but one that is sent and not valid is refused rather than treated
      // as anonymous.
      if (!u) co_return net::detail_response(http::status::unauthorized, "Invalid token");
      user = json::value(u->username);
    }
    std::string error;
    auto parts = net::parse_multipart(ex.req[http::field::content_type], ex.req.body(), &error);
    if (!parts) co_return net::detail_response(http::status::bad_request, "Malformed form: " + error);
    const auto* meeting_id = net::find_part(*parts, "meeting_id");
    const auto* audio = net::find_part(*parts, "audio");
    // The audio part need only be present at this point; analyse_wav judges its content next.
    if (!meeting_id || meeting_id->data.empty() || !audio)
      co_return net::detail_response(http::status::unprocessable_entity, "meeting_id and audio are required");
    auto wav = analyse_wav(audio->data, error);
    if (!wav) co_return net::detail_response(http::status::bad_request, "audio: " + error);
    const auto* note = net::find_part(*parts, "note");
    const auto* image = net::find_part(*parts, "image");
    const auto* stream_flag = net::find_part(*parts, "stream");

    SseFault fault;
    {
      std::lock_guard lock(mu);
      fault = sse_fault;
    }
    say("meeting answer " + utf8_prefix(meeting_id->data, 64) + ": " + round1(wav->seconds) + " s at " +
        round1(wav->level_dbfs) + " dBFS" + (image ? ", with image" : ""));
    // Placed after the checks, so a malformed upload still gets its own error, and before the
    // takeover, so the failure can go out as a normal response.
    if (fault.status != 200)
      co_return net::detail_response(static_cast<http::status>(fault.status), "Failing on purpose (fault switch)");

    json::object start{{"type", "start"},
                       {"meeting_id", meeting_id->data},
                       {"stream", stream_flag ? json::value(stream_flag->data) : json::value(nullptr)},
                       {"audio_seconds", std::round(wav->seconds * 100) / 100},
                       {"level_dbfs", std::round(wav->level_dbfs * 10) / 10},
                       {"peak_dbfs", std::round(wav->peak_dbfs * 10) / 10},
                       {"sound_seconds", std::round(wav->sound_seconds * 100) / 100},
                       {"sample_rate", wav->sample_rate},
                       {"channels", wav->channels},
                       {"has_image", image != nullptr},
                       {"image_bytes", image ? image->data.size() : 0},
                       {"note", note ? json::value(note->data) : json::value(nullptr)},
                       {"user", user}};
    std::string text = "I received " + round1(wav->seconds) + " seconds of audio at " + round1(wav->level_dbfs) +
                       " dBFS (peak " + round1(wav->peak_dbfs) + " dBFS)";
    if (image) text += " and a " + std::to_string(image->data.size()) + "-byte picture";
    if (note && !note->data.empty()) text += ", with the note “" + utf8_prefix(note->data, MAX_QUESTION_ECHO) + "”";
    text += ". The development answer server measures sound only; it does not recognise speech.";

    beast::tcp_stream stream(std::move(ex.stream));
    ex.taken_over = true;
    held.insert(&stream);
    // Takes the stream off the list on each of the many returns below. Being declared after
    // `stream`, it is destroyed before it, so the list never points to a dead stream.
    struct Unhold {
      std::set<beast::tcp_stream*>& h;
      beast::tcp_stream* s;
      ~Unhold() { h.erase(s); }
    } unhold{held, &stream};

    http::response<http::empty_body> res{http::status::ok, ex.req.version()};
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    // The length isn't known in advance, so the body goes out in chunks. The serializer with an
    // empty body is used just for the header; the chunks are written by hand below.
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    stream.expires_after(std::chrono::seconds(30));
    auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
    if (hec) co_return std::nullopt;

    // Writes one event as one chunk, "event: start", then "data: {...}", then the blank line that
    // ends an event. It returns false once the client can't be reached. The lambda stays a named
    // local because its coroutine reads the captures through it while suspended.
    auto event = [&](const char* name, const json::object& data) -> asio::awaitable<bool> {
      std::string chunk = std::string("event: ") + name + "\ndata: " + json_text::dumps(data) + "\n\n";
      // Renewed for every write: a deadline set earlier may have passed during a sleep, since the
      // fault switches allow waits of up to ten minutes, and would then fail the write at once.
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), use_tuple);
      co_return !ec;
    };

    // The header is already out, so the client sees status 200 and then silence. The stall further
    // down comes after the "start" event instead.
    if (!co_await sleep(fault.delay)) co_return std::nullopt;
    if (!co_await event("start", start)) co_return std::nullopt;
    if (fault.cut) {
      boost::system::error_code ec;
      // Resets the connection with the last chunk unsent, so the client sees a broken transfer
      // rather than a short but complete one.
      stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
      stream.socket().close(ec);
      co_return std::nullopt;
    }
    if (!co_await sleep(fault.stall)) co_return std::nullopt;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      delay = answer_delay;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find(' ', std::min(text.size(), pos + 24));
      if (end == std::string::npos) end = text.size();
      if (!co_await sleep(delay)) co_return std::nullopt;
      json::object delta{{"type", "delta"}, {"delta", text.substr(pos, end - pos)}};
      if (!co_await event("delta", delta)) co_return std::nullopt;
      pos = end;
    }
    json::object done{{"type", "done"}, {"full_text", text}};
    if (!co_await event("done", done)) co_return std::nullopt;
    stream.expires_after(std::chrono::seconds(30));
    // The empty last chunk tells the client that the body is complete; only then is the sending
    // side closed.
    co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return std::nullopt;
  }

  // ---- HTTP: control (loopback peers only) ---------------------------------------------------

  void add_control_routes() {
    // Each control handler calls this first. It goes by the address of the connected peer, not by
    // a header.
    auto guard = [](Exchange& ex) { return ex.remote.address().is_loopback(); };
    router.add({http::verb::post}, "/dev/faults", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      auto body = parse_object(ex.req.body());
      if (!body) co_return net::detail_response(http::status::unprocessable_entity, "JSON object expected");
      // Held to the end of the handler so that all settings change together. This works because
      // nothing is awaited while it is locked.
      std::lock_guard lock(mu);
      if (const auto* s = body->if_contains("socket"); s && s->is_string()) {
        bool ok = false;
        auto f = parse_socket_fault(std::string(s->get_string()), ok);
        // The socket fault is checked first, so an unknown name leaves all the settings untouched.
        if (!ok) co_return net::detail_response(http::status::bad_request, "socket must be none, refuse, hang, mute or close");
        socket_fault = f;
      }
      if (const auto* s = body->if_contains("sse"); s && s->is_object()) {
        const auto& o = s->get_object();
        auto num = [&](const char* k, std::int64_t fallback) {
          const auto* v = o.if_contains(k);
          return v && v->is_int64() ? v->get_int64() : fallback;
        };
        // An "sse" object replaces the whole fault: members left out return to their defaults.
        // {"stall_ms": 5000} sets a stall of five seconds and at the same time delay 0, status 200
        // and no cut. Numbers out of range are clamped, so -5 ms becomes 0.
        sse_fault.delay = std::chrono::milliseconds(std::clamp<std::int64_t>(num("delay_ms", 0), 0, 600000));
        sse_fault.stall = std::chrono::milliseconds(std::clamp<std::int64_t>(num("stall_ms", 0), 0, 600000));
        sse_fault.status = static_cast<int>(std::clamp<std::int64_t>(num("status", 200), 200, 599));
        const auto* cut = o.if_contains("cut");
        sse_fault.cut = cut && cut->is_bool() && cut->get_bool();
      }
      if (const auto* d = body->if_contains("answer_delay_ms"); d && d->is_int64())
        answer_delay = std::chrono::milliseconds(std::clamp<std::int64_t>(d->get_int64(), 0, 60000));
      co_return json_ok({{"ok", true}});
    });
    router.add({http::verb::post}, "/dev/clients/close", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      // The body is optional. If it is empty or unreadable, the defaults apply: code 1000 and no
      // reason.
      auto body = parse_object(ex.req.body().empty() ? "{}" : ex.req.body());
      std::int64_t code = 1000;
      if (body)
        if (const auto* c = body->if_contains("code"); c && c->is_int64()) code = std::clamp<std::int64_t>(c->get_int64(), 1000, 4999);
      // This only starts the closing handshakes; the reply doesn't wait for them.
      close_all(static_cast<std::uint16_t>(code), body ? str_member(*body, "reason") : "");
      co_return json_ok({{"ok", true}});
    });
    router.add({http::verb::post}, "/dev/clients/drop", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      drop_all();
      co_return json_ok({{"ok", true}});
    });
    router.add({http::verb::post}, "/dev/clients/send", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      auto body = parse_object(ex.req.body());
      if (!body) co_return net::detail_response(http::status::unprocessable_entity, "JSON object expected");
      // send() just queues, so the vector can't change during the loop. The count in the reply is
      // of connections addressed, not of messages delivered.
      for (auto& c : conns) c->send(*body);
      co_return json_ok({{"ok", true}, {"clients", conns.size()}});
    });
    router.add({http::verb::post}, "/dev/session/start", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      auto body = parse_object(ex.req.body().empty() ? "{}" : ex.req.body());
      json::object info{{"type", "session_info"},
                        {"session_id", body ? str_member(*body, "session_id") : ""},
                        {"title", body ? str_member(*body, "title") : ""},
                        {"started_at", clock::unix_seconds()}};
      for (auto& c : conns) c->send(info);
      co_return json_ok({{"ok", true}, {"clients", conns.size()}});
    });
    router.add({http::verb::post}, "/dev/session/end", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      for (auto& c : conns) c->send(json::object{{"type", "session_ended"}, {"ended_at", clock::unix_seconds()}});
      co_return json_ok({{"ok", true}, {"clients", conns.size()}});
    });
    router.add({http::verb::get}, "/dev/received", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      json::array list;
      std::lock_guard lock(mu);
      for (const auto& r : received) {
        json::object o{{"connection", r.connection}, {"binary", r.binary}, {"size", r.size}};
        // Binary messages are listed by size alone, since their content isn't recorded here.
        if (!r.binary) {
          o["type"] = r.type;
          o["text"] = r.text.size() > 4096 ? utf8_prefix(r.text, 4096) : r.text;
        }
        list.push_back(std::move(o));
      }
      co_return json_ok({{"messages", std::move(list)}, {"attempts", attempts.size()}, {"open", open_count.load()}});
    });
    // The PCM the desktop streamed, as it arrived (16 kHz mono 16-bit): what it heard, for tests
    // that compare it with what was played.
    router.add({http::verb::get}, "/dev/pcm", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      // Beast writes versions as major times ten plus minor, so 11 is HTTP/1.1.
      Response res{http::status::ok, 11};
      res.set(http::field::content_type, "application/octet-stream");
      {
        std::lock_guard lock(mu);
        res.body() = pcm_kept;
      }
      res.prepare_payload();
      co_return res;
    });
    router.add({http::verb::post}, "/dev/reset", [this, guard](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      if (!guard(ex)) co_return net::detail_response(http::status::forbidden, "Loopback only");
      // Clears what was recorded; open connections, fault switches and the answer delay stay as
      // they are.
      std::lock_guard lock(mu);
      received.clear();
      pcm_kept.clear();
      attempts.clear();
      co_return json_ok({{"ok", true}});
    });
  }

  // Starts a closing handshake on every connection, each in a coroutine of its own, so one slow
  // client doesn't hold up the others. The captured shared_ptr keeps the Conn alive until its
  // handshake is over.
  void close_all(std::uint16_t code, std::string reason) {
    for (auto& c : conns) {
      asio::co_spawn(
          ioc,
          [c, code, reason]() -> asio::awaitable<void> {
            co_await c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
            // A muted connection isn't reading and wouldn't notice the close, so its timer has to
            // be cancelled for ws_client to finish.
            c->hold.cancel();
          },
          asio::detached);
    }
  }

  void drop_all() {
    for (auto& c : conns) c->drop();
  }

  void register_routes() {
    router.add({http::verb::get}, "/health", [this](Exchange&) -> asio::awaitable<std::optional<Response>> {
      co_return json_ok({{"ok", true}, {"name", "orvalin-devserver"}, {"ws_clients", conns.size()}});
    });
    // Returns the coroutine of ws_client directly; there is no need for a second one around it.
    router.add({http::verb::get}, "/ws/client", [this](Exchange& ex) { return ws_client(ex); });
    add_account_routes();
    router.add({http::verb::post}, "/api/meeting/answer", [this](Exchange& ex) { return meeting_answer(ex); });
    add_control_routes();
  }

  void shutdown_now() {
    // Has to run on the loop thread. The flag is set first, so that coroutines woken by the steps
    // below see it and end instead of carrying on.
    stopping = true;
    if (http) http->stop();
    drop_all();
    for (auto* s : held) {
      boost::system::error_code ec;
      s->socket().close(ec);
    }
    // cancel() only queues the wake-up, so no sleep() erases its timer from the set while this
    // loop walks it.
    for (auto* t : sleepers) t->cancel();
    // With the guard gone, ioc.run() returns as soon as the woken coroutines are done.
    work.reset();
  }
};

// ---------------------------------------------------------------------------------------------

SocketFault parse_socket_fault(const std::string& text, bool& ok) {
  // `ok` is what tells a real "none" from an unknown name, as both return SocketFault::none.
  ok = true;
  if (text == "none") return SocketFault::none;
  if (text == "refuse") return SocketFault::refuse;
  if (text == "hang") return SocketFault::hang;
  if (text == "mute") return SocketFault::mute;
  if (text == "close") return SocketFault::close;
  ok = false;
  return SocketFault::none;
}

DevServer::DevServer(DevServerOptions options) : state_(std::make_shared<State>(std::move(options))) {
  auto& s = *state_;
  if (s.options.demo_user) {
    int status = 0;
    std::string error;
    // A refused demo account makes the constructor throw, so a wrong setting shows at start and
    // not at the first login.
    if (!s.accounts.register_user(s.options.demo_user->first, s.options.demo_user->second, "", "", status, error))
      throw std::invalid_argument("demo user: " + error);
  }
  // The routes are in place before the server is created, and the handlers may keep a plain `this`
  // because the router belongs to the same State.
  s.register_routes();
  s.http = std::make_unique<net::HttpServer>(s.ioc, s.router);
}

DevServer::~DevServer() { stop(); }

bool DevServer::listen(const std::string& address, unsigned short port, std::string& error) {
  return state_->http->listen(address, port, error);
}

unsigned short DevServer::port() const { return state_->http->port(); }

// Serves on the calling thread and blocks until a stop() from elsewhere has let the loop run dry.
// The guard is set before anything starts, so the loop can't return early.
void DevServer::run() {
  auto& s = *state_;
  s.work.emplace(s.ioc.get_executor());
  s.http->start();
  s.running = true;
  s.ioc.run();
  s.running = false;
}

// Serves on a thread of its own and returns at once. `running` stays false here; stop() recognises
// this case by the joinable thread. The thread holds its own reference to the State.
void DevServer::start_thread() {
  auto& s = *state_;
  s.work.emplace(s.ioc.get_executor());
  s.http->start();
  s.thread = std::thread([st = state_] { st->ioc.run(); });
}

// Posts the shutdown once and then waits in the way that fits how the server was started. It may
// be called again; later calls post nothing new.
void DevServer::stop() {
  auto st = state_;
  if (!st->stop_requested.exchange(true)) asio::post(st->ioc, [st] { st->shutdown_now(); });
  if (st->thread.joinable()) {
    // On the loop thread itself a join would wait for ever, so the call returns and the loop ends
    // after the current handler.
    if (st->thread.get_id() != std::this_thread::get_id()) st->thread.join();
  } else if (!st->running) {
    // Never served on a thread: finish what is queued here so nothing is left half-done.
    st->ioc.restart();
    // Here no thread drives the loop, so the posted shutdown would never run. This thread runs it,
    // for two seconds at most; restart() is needed in case the loop had already finished once.
    st->ioc.run_for(std::chrono::seconds(2));
  }
  // When `run` serves on another thread, it returns by itself once everything has closed.
}

void DevServer::set_socket_fault(SocketFault fault) {
  std::lock_guard lock(state_->mu);
  state_->socket_fault = fault;
}

void DevServer::set_sse_fault(SseFault fault) {
  std::lock_guard lock(state_->mu);
  state_->sse_fault = fault;
}

// Applies to answers that start later; one already streaming keeps the delay it read.
void DevServer::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->answer_delay = delay;
}

// Returns before any connection is closed: the work is posted because `conns` belongs to the loop
// thread. The lambda holds the State, so it stays valid even if the DevServer goes away first.
void DevServer::close_clients(std::uint16_t code, std::string reason) {
  auto st = state_;
  asio::post(st->ioc, [st, code, reason = std::move(reason)] { st->close_all(code, reason); });
}

void DevServer::drop_clients() {
  auto st = state_;
  asio::post(st->ioc, [st] { st->drop_all(); });
}

void DevServer::send_to_clients(const json::object& message) {
  send_raw_to_clients(json_text::dumps(message));
}

// Sends the text exactly as given, without checking that it is JSON, so malformed messages can be
// sent on purpose. Each connection queues its own copy.
void DevServer::send_raw_to_clients(std::string text) {
  auto st = state_;
  asio::post(st->ioc, [st, text = std::move(text)] {
    for (auto& c : st->conns) c->send(text);
  });
}

// Returns a copy made under the lock, so the caller can go through it while new messages arrive.
std::vector<Received> DevServer::received() const {
  std::lock_guard lock(state_->mu);
  return {state_->received.begin(), state_->received.end()};
}

std::vector<Clock::time_point> DevServer::attempts() const {
  std::lock_guard lock(state_->mu);
  return {state_->attempts.begin(), state_->attempts.end()};
}

std::size_t DevServer::open_connections() const { return state_->open_count.load(); }

void DevServer::clear_records() {
  std::lock_guard lock(state_->mu);
  state_->received.clear();
  state_->attempts.clear();
}

}  // namespace orvalin::devserver
