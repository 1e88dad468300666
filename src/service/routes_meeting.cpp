// Meeting mode: how much audio is buffered, and the answer stream.
#include "base/json_text.hpp"
#include "base/names.hpp"
#include "core/voice_assistant.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/multipart_encode.hpp"
#include "service/json_body.hpp"
#include "service/service.hpp"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace orvalin::service {
namespace fs = std::filesystem;
using net::Exchange;
using net::Response;
using Answer = asio::awaitable<std::optional<Response>>;

namespace {
// Makes an awaited operation return its error code as a value instead of throwing, so a closed
// page socket is an ordinary result checked on the spot.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds the memory spent on a failed reply, whose body is collected only to be logged.
constexpr std::size_t MAX_LOGGED_ERROR_BODY = 64 * 1024;

// One server-sent event: the name line, the data line, and a blank line. The second newline at the
// end is what makes the page deliver the event.
std::string error_event(const std::string& detail) {
  json::object o;
  o["detail"] = detail;
  return "event: error\ndata: " + json_text::dumps(o) + "\n\n";
}

// What the page is told when the server replies with a status other than 200; the next text is for
// a transfer that failed with an exception. The details go to the log only.
const std::string kBackendFailed = "產生回答失敗,請再試一次";
const std::string kUnreachable = "無法連到伺服器,請稍後再試";

// Gives nullopt when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All that the upstream request needs, held by value so that the streaming coroutine owns it for
// as long as it runs.
struct Upload {
  std::string url;  // MEETING_ANSWER_URL
  std::string content_type;
  std::string body;
  // Sent as the X-Meeting-Key header, and the token below as a bearer token; an unset one sends no
  // header.
  std::optional<std::string> meeting_key;
  std::optional<std::string> token;
};

// Posts the upload to the answer server and streams its SSE reply to the page byte for byte, each
// piece as it arrives. `observe` sees every byte of a successful answer stream as it passes to the
// page; `ended` is told at the end whether the answer came whole (false: the page got an error
// event).
asio::awaitable<void> stream_answer(beast::tcp_stream stream, Upload upload, net::HttpTimeouts timeouts,
                                    std::function<void(std::string_view)> observe, std::function<void(bool)> ended) {
  auto executor = stream.get_executor();
  // An answer may pause for long between pieces, so no deadline covers the stream as a whole. Each
  // write sets its own and clears it afterwards.
  stream.expires_never();
  // Status 200 is sent before the answer server is contacted. Any later failure can therefore
  // reach the page only as an error event inside the body.
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache");
  head.set("X-Accel-Buffering", "no");
  head.chunked(true);
  // With an empty body type this writes the header alone; the chunks after it are framed by hand.
  http::response_serializer<http::empty_body> sr{head};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
  if (hec) co_return;

  bool page_gone = false;
  auto write_chunk = [&](std::string_view data) -> asio::awaitable<bool> {
    // An empty piece must not be written, since a chunk of length zero marks the end of a chunked
    // body. After one failed write nothing more is tried, and each call returns false.
    if (page_gone || data.empty()) co_return !page_gone;
    stream.expires_after(timeouts.send);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data.data(), data.size())), use_tuple);
    stream.expires_never();
    if (ec) page_gone = true;
    co_return !page_gone;
  };

  // Split the URL into base and target for the client.
  auto url = boost::urls::parse_uri(upload.url);
  std::string base, target = "/";
  if (url) {
    base = std::string(url->scheme()) + "://" + std::string(url->encoded_authority());
    // The query is joined back on: the path /answer with the query v=1 gives /answer?v=1. An empty
    // path becomes "/", as a request line needs a target.
    target = std::string(url->encoded_path());
    if (target.empty()) target = "/";
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
  }
  // Shared so that the watcher below can hold a weak pointer, which lets it cancel the transfer
  // without keeping the client alive.
  auto client = std::make_shared<net::HttpClient>(executor, base, timeouts);

  // The page going away cancels the upstream transfer at once: a read on the page socket ends
  // with an error when the page closes; whatever the page sends meanwhile is ignored.
  auto watching = std::make_shared<bool>(true);
  // Both flags live on the heap because the watcher is detached: its last read can finish after
  // this coroutine has returned and its locals are gone.
  auto gone_flag = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [&sock = stream.socket(), watching, gone_flag, weak = std::weak_ptr(client)]() -> asio::awaitable<void> {
        std::array<char, 512> buf;
        while (true) {
          // Reads the socket directly, not through the stream, so it sets no deadline and can wait
          // through the whole answer.
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
          // Must be tested before the error: the close at the end of this function also ends the
          // read with an error, and that is not the page going away.
          if (!*watching) co_return;
          if (ec) {
            *gone_flag = true;
            if (auto c = weak.lock()) c->cancel();
            co_return;
          }
        }
      },
      asio::detached);

  net::Request req{http::verb::post, target, 11};
  // The content type carries the multipart boundary, so it has to be the one made together with
  // this body.
  req.set(http::field::content_type, upload.content_type);
  if (upload.meeting_key) req.set("X-Meeting-Key", *upload.meeting_key);
  if (upload.token) req.set(http::field::authorization, "Bearer " + *upload.token);
  req.body() = std::move(upload.body);

  int status = 0;
  std::string error_body;
  std::optional<std::string> failure;
  try {
    co_await client->stream(
        std::move(req),
        [&](const net::HttpReply& h) {
          // The head arrives before the body, so the handler below can sort each piece by this
          // status. It stays 0 when the transfer fails before any head.
          status = h.status;
          return true;
        },
        [&](std::string_view data) -> asio::awaitable<bool> {
          if (status != 200) {
            // Takes only what still fits: with 65000 bytes collected, 536 of the next 1000 are
            // added. The rest is read and dropped, and none of it goes to the page.
            if (error_body.size() < MAX_LOGGED_ERROR_BODY) error_body.append(data.substr(0, MAX_LOGGED_ERROR_BODY - error_body.size()));
            co_return true;
          }
          // Told before the write, so the history and the phones get this piece even when the page
          // fails to take it. A false result from the write then goes back to the client.
          if (observe) observe(data);
          co_return co_await write_chunk(data);
        });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  *watching = false;
  // Runs after the last observed piece. Whole means no exception, status 200 and a page still
  // there; an error body that arrived completely does not count.
  if (ended) ended(!failure && status == 200 && !*gone_flag && !page_gone);
  // The page going away is asked first, because cancelling the transfer can itself surface as a
  // failure. In the other order a closed page would be logged as a server error.
  if (*gone_flag || page_gone) {
    log::info("answer_me: page went away; upstream request cancelled");
  } else if (failure) {
    log::error("answer_me proxy failed: " + *failure);
    co_await write_chunk(error_event(kUnreachable));
  } else if (status != 200) {
    // The size cap can cut a character in half, so invalid bytes are dropped before the text is
    // shortened to 200 code points.
    const std::string readable = utf8::drop_invalid(error_body);
    log::error("answer_me backend " + std::to_string(status) + ": " +
               std::string(utf8::truncate_code_points(readable, 200)));
    co_await write_chunk(error_event(kBackendFailed));
  }
  client->cancel();
  // The final chunk ends the HTTP body properly, also after an error event; the page learns of a
  // failed answer from the event, not from a broken connection.
  if (!page_gone && !*gone_flag) {
    stream.expires_after(timeouts.send);
    co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
  }
  // Errors are ignored since the page may have closed already. The close also releases the
  // watcher's pending read, with which that coroutine ends.
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// A meeting answer as answer events for the pages (not for the history, which keeps the meeting
// answer itself): a start, each piece of the server's stream
// (its events' "delta", "token", "chunk" or "content", or a whole "full_text"/"answer"/"text"),
// and an end or an error.
class MeetingFanOut {
 public:
  // Announces the answer at once, before any text exists. The ids run meeting-1, meeting-2 and so
  // on within one run of the program, and tie the later events to this start.
  MeetingFanOut(PageHub& pages, std::string note) : pages_(pages), id_("meeting-" + std::to_string(++counter_)) {
    pages_.show(json::object{{"type", "meeting_answer_start"}, {"answer_id", id_}, {"model", "chatgpt"},
                                {"question", note.empty() ? std::string("Meeting answer") : note}});
  }
  // Pieces may be cut anywhere, even inside a line, so an unfinished event waits in pending_ for
  // the next call. Dropping carriage returns lets one search for a blank line serve both line
  // endings.
  void data(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\r') pending_.push_back(c);
    }
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
      const std::string block = pending_.substr(0, end);
      // Removes the event and its two newlines: from "data: A\n\ndata: B" the first event is
      // handled and "data: B" stays.
      pending_.erase(0, end + 2);
      event(block);
    }
    // Bounds the memory for an event that never ends: over 1048576 bytes, the text held so far is
    // dropped.
    if (pending_.size() > MAX_PENDING) pending_.clear();
  }
  void end(bool whole) {
    if (whole) {
      pages_.show(json::object{{"type", "meeting_answer_done"}, {"answer_id", id_}});
    } else {
      pages_.show(json::object{{"type", "meeting_answer_error"},
                                  {"answer_id", id_},
                                  {"error", "The meeting answer could not be completed; ask again."}});
    }
  }

 private:
  static constexpr std::size_t MAX_PENDING = 1 << 20;
  void event(const std::string& block) {
    std::string data;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      // The last line has no newline; the minimum turns "not found" into the end of the block, and
      // the next position then lies past it and ends the loop.
      const std::size_t nl = std::min(block.find('\n', pos), block.size());
      std::string_view line(block.data() + pos, nl - pos);
      if (line.starts_with("data:")) {
        // Five characters for "data:", then at most one space, as the event stream format has it;
        // further spaces belong to the text.
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += line;
      }
      pos = nl + 1;
    }
    boost::system::error_code ec;
    const json::value v = json::parse(data, ec);
    // Data that is not a JSON object, such as a bare [DONE] mark or an event without data lines,
    // shows nothing and is no error.
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    // The first of these names that holds a string wins, and a piece goes before a whole text: an
    // event with both "delta" and "answer" sends only the delta.
    for (const char* name : {"delta", "token", "chunk", "content"}) {
      if (const auto* d = o.if_contains(name); d && d->is_string()) {
        pages_.show(json::object{{"type", "meeting_answer_delta"}, {"answer_id", id_}, {"delta", d->get_string()}});
        return;
      }
    }
    for (const char* name : {"full_text", "answer", "text"}) {
      if (const auto* f = o.if_contains(name); f && f->is_string()) {
        // Same event type as a piece, but under "full_text", so the receiver can tell a whole
        // answer from text to append.
        pages_.show(json::object{{"type", "meeting_answer_delta"}, {"answer_id", id_}, {"full_text", f->get_string()}});
        return;
      }
    }
  }

  PageHub& pages_;
  std::string id_;
  std::string pending_;
  static inline unsigned long counter_ = 0;
};

std::optional<fs::path> latest_screenshot(const fs::path& dir) {
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  // A folder that cannot be opened gives an empty loop through the error code, and so no
  // screenshot.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The search for the dot starts at 5, just after "shot-": "shot-12.jpg" is taken, "shot-12" is
    // not.
    if (name.rfind("shot-", 0) != 0 || name.find('.', 5) == std::string::npos) continue;
    if (!entry.is_regular_file(ec)) continue;
    auto t = entry.last_write_time(ec);
    // A file deleted during the scan is skipped; its time would mean nothing.
    if (ec) continue;
    if (!best || t > best_time) {
      best = entry.path();
      best_time = t;
    }
  }
  return best;
}
}  // namespace

void register_meeting_routes(net::Router& router, const MeetingRouteParts& parts) {
  router.add({http::verb::get}, "/api/meeting_buffer", [&session = parts.session](Exchange&) -> Answer {
    const auto* assistant = session.assistant();
    if (!assistant || !assistant->meeting_mode()) {
      co_return net::json_response(http::status::ok, json::object{{"meeting_mode", false}, {"seconds", 0.0}});
    }
    // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    const double seconds = std::round(assistant->meeting_buffer_seconds() * 10.0) / 10.0;
    const auto& src = assistant->current_source();
    co_return net::json_response(http::status::ok,
                                 json::object{{"meeting_mode", true},
                                              {"seconds", seconds},
                                              {"source", src ? json::value(*src) : json::value(nullptr)}});
  });

  router.add({http::verb::post}, "/api/answer_me", [parts](Exchange& ex) -> Answer {
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    // Shared by all three members, so one refusal covers whichever of them has the wrong type.
    bool bad = false;
    auto meeting_id = optional_text(body, "meeting_id", bad);
    auto note = optional_text(body, "note", bad);
    bool include_screenshot = false;
    if (const auto* inc = body.if_contains("include_screenshot"); inc && !inc->is_null()) {
      if (inc->is_bool()) include_screenshot = inc->get_bool();
      else bad = true;
    }
    if (bad) co_return unprocessable("meeting_id and note must be text, include_screenshot a boolean");

    const auto* assistant = parts.session.assistant();
    if (!assistant || !assistant->meeting_mode()) {
      co_return net::detail_response(http::status::bad_request, "Not in meeting mode");
    }
    if (!meeting_id || meeting_id->empty()) co_return net::detail_response(http::status::bad_request, "缺 meeting_id");
    // Taken before the history entry and the phones' start event, so a request without sound
    // leaves neither behind.
    std::string wav = assistant->snapshot_meeting_wav(parts.settings.meeting_lookback_seconds);
    if (wav.empty()) {
      co_return net::detail_response(http::status::bad_request, "還沒收到聲音,請確認麥克風/系統音來源已開啟");
    }

    std::vector<net::MultipartField> fields{{"meeting_id", *meeting_id}, {"stream", "1"}};
    if (note && !note->empty()) fields.push_back({"note", *note});
    std::optional<std::string> image;
    std::string image_name;
    if (include_screenshot) {
      // The screenshot is an extra: when none is found or it cannot be read, the question goes out
      // with the sound alone.
      if (auto shot = latest_screenshot(parts.screenshot_dir)) {
        image = read_small_file(*shot);
        image_name = shot->filename().string();
      }
    }
    std::vector<net::MultipartFile> files{{"audio", "meeting.wav", "audio/wav", wav}};
    if (image) files.push_back({"image", image_name, "image/jpeg", *image});
    auto form = net::encode_multipart(fields, files);

    Upload upload{parts.settings.meeting_answer_url, form.content_type, std::move(form.body), parts.settings.meeting_secret,
                  parts.session.user_token()};
    // Begun before streaming because the observer needs the id. Zero means the answer is not kept,
    // and the calls below are then skipped.
    const std::int64_t kept = parts.history.meeting_answer_begin(*meeting_id, note ? *note : std::string());
    // The answer streams to the paired phones too (the phone is where the user reads unseen), as
    // answer events of their own.
    auto phones = std::make_shared<MeetingFanOut>(parts.pages, note ? *note : std::string());
    std::function<void(std::string_view)> observe = [&history = parts.history, kept, phones](std::string_view data) {
      if (kept) history.meeting_answer_data(kept, data);
      phones->data(data);
    };
    // From here the streaming coroutine writes the whole reply on the connection itself, which is
    // why this handler ends with nullopt and not a Response.
    ex.taken_over = true;
    // A named value: GCC 12 destroys a temporary coroutine argument twice.
    std::function<void(bool)> ended = [phones](bool whole) { phones->end(whole); };
    co_await stream_answer(std::move(ex.stream), std::move(upload), parts.timeouts, std::move(observe), std::move(ended));
    // Reached once the stream is over, so no more data can follow for this entry; it is closed
    // whether or not the answer came whole.
    if (kept) parts.history.meeting_answer_end(kept);
    co_return std::nullopt;
  });
}

}  // namespace orvalin::service
