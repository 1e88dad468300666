// The meeting answer stream and the /api pass-through, against loopback upstreams.
#include "devserver.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

using namespace orvalin::testing;
namespace json = boost::json;
using orvalin::devserver::DevServer;

namespace {
// A service in meeting mode with a generated microphone, wired to an in-process answer server.
// Tests wait for buffered audio first, then post to /api/answer_me, and can change how the server
// answers through `dev` or the upload time-outs through the constructor.
struct Meeting {
  static orvalin::devserver::DevServerOptions dev_options() {
    orvalin::devserver::DevServerOptions o;
    // The service gets the same string as its meeting_secret below; keep the two equal.
    o.meeting_key = "mk-SECRET";
    o.answer_delay = std::chrono::milliseconds(5);
    o.verbose = false;
    return o;
  }
  DevServer dev{dev_options()};
  CaptureCounters counters;
  TempDir shots;
  std::unique_ptr<ServiceFixture> svc;

  // An empty `upload_url` means the in-process server's own answer endpoint; another URL redirects
  // just the upload, while the remaining server addresses still point at `dev`.
  explicit Meeting(float amplitude = 0.3f, std::string upload_url = "",
                   orvalin::net::HttpTimeouts upload_timeouts = orvalin::service::MEETING_UPLOAD_TIMEOUTS) {
    std::string error;
    if (!dev.listen("127.0.0.1", 0, error)) throw std::runtime_error(error);
    dev.start_thread();
    orvalin::service::Settings s;
    s.asr_location = "meeting";
    s.server_ws_url = "ws://127.0.0.1:" + std::to_string(dev.port()) + "/ws/client";
    s.server_http_base = "http://127.0.0.1:" + std::to_string(dev.port());
    s.meeting_answer_url = upload_url.empty() ? s.server_http_base + "/api/meeting/answer" : upload_url;
    s.meeting_secret = "mk-SECRET";
    s.meeting_lookback_seconds = 40;
    // The temporary directory replaces the default second folder, so the screenshots found are
    // those a test writes into `shots`.
    auto options = test_options(s, orvalin::service::Folders{orvalin::service::default_folders().static_dir, shots.path});
    options.capture_hooks = fake_hooks(counters, false, amplitude);
    options.meeting_timeouts = upload_timeouts;
    svc = std::make_unique<ServiceFixture>(options);
  }
  ~Meeting() {
    // The service goes first: its captures hold a reference to `counters`, and it talks to `dev`
    // while it lives.
    svc.reset();
    dev.stop();
  }
  void wait_for_audio(double seconds) {
    // A failed ASSERT returns from this helper only; the calling test goes on and its later checks
    // run too.
    ASSERT_TRUE(eventually([&] {
      return http_request(svc->port(), "GET", "/api/meeting_buffer").json().at("seconds").to_number<double>() >= seconds;
    }));
  }
};

// The data lines of each event of an SSE body, by event name.
std::vector<std::pair<std::string, json::value>> events(const std::string& body) {
  // Expects one data line per event. For "event: start\ndata: {}\n\n" the name starts 7 characters
  // after the match and the JSON 6 after "data: ", ending at the blank line. With no closing blank
  // line the rest of the body is parsed and the loop ends.
  std::vector<std::pair<std::string, json::value>> out;
  std::size_t pos = 0;
  while ((pos = body.find("event: ", pos)) != std::string::npos) {
    auto eol = body.find('\n', pos);
    std::string name = body.substr(pos + 7, eol - pos - 7);
    auto data = body.find("data: ", eol);
    auto end = body.find("\n\n", data);
    out.emplace_back(name, json::parse(body.substr(data + 6, end - data - 6)));
    pos = end;
  }
  return out;
}
}  // namespace

// Each request breaks the rule under test while satisfying the ones checked before it, which pins
// the order: mode, then meeting_id, then audio. The empty id is posted with nothing buffered as
// well, yet the missing id is what gets reported.
TEST(MeetingAnswer, RefusalsInOrder) {
  {
    orvalin::service::Settings s;
    s.asr_location = "server";
    ServiceFixture svc(test_options(s));
    auto r = http_request(svc.port(), "POST", "/api/answer_me", R"({"meeting_id":"m"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().at("detail"), "Not in meeting mode");
    EXPECT_EQ(http_request(svc.port(), "GET", "/api/meeting_buffer").json(),
              (json::object{{"meeting_mode", false}, {"seconds", 0.0}}));
  }
  orvalin::service::Settings s;
  s.asr_location = "meeting";
  ServiceFixture svc(test_options(s));  // no devices: nothing is ever buffered
  EXPECT_EQ(http_request(svc.port(), "POST", "/api/answer_me", R"({"meeting_id":""})").json().at("detail"), "缺 meeting_id");
  EXPECT_EQ(http_request(svc.port(), "POST", "/api/answer_me", R"({"meeting_id":"m"})").json().at("detail"),
            "還沒收到聲音,請確認麥克風/系統音來源已開啟");
}

TEST(MeetingAnswer, StreamsTheAnswerWithTheFormAndTheNewestScreenshot) {
  Meeting m;
  // One second held leaves room for the check below that more than 0.5 s was uploaded.
  m.wait_for_audio(1.0);
  auto plain = http_request(m.svc->port(), "POST", "/api/answer_me", R"({"meeting_id":"m-1","note":""})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // rfind with position 0 is a prefix test, so a charset after the media type is accepted.
  EXPECT_EQ(plain.headers["content-type"].rfind("text/event-stream", 0), 0u);
  auto ev = events(plain.body);
  ASSERT_GE(ev.size(), 3u) << plain.body;
  EXPECT_EQ(ev.front().first, "start");
  EXPECT_EQ(ev.front().second.at("meeting_id"), "m-1");
  EXPECT_EQ(ev.front().second.at("stream"), "1");
  EXPECT_EQ(ev.front().second.at("note"), nullptr) << "an empty note sends no note part";
  EXPECT_EQ(ev.front().second.at("has_image"), false);
  EXPECT_GT(ev.front().second.at("audio_seconds").to_number<double>(), 0.5);
  EXPECT_EQ(ev.back().first, "done");

  std::ofstream(m.shots.path / "shot-1.png") << "old";
  // Gives the second file a later modification time than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(m.shots.path / "shot-2.jpg") << "newest-picture";
  auto with = http_request(m.svc->port(), "POST", "/api/answer_me",
                           R"({"meeting_id":"m-2","note":"会议","include_screenshot":true})");
  auto ev2 = events(with.body);
  ASSERT_FALSE(ev2.empty()) << with.body;
  EXPECT_EQ(ev2.front().second.at("has_image"), true);
  // "newest-picture" is 14 bytes and "old" is 3, so the size alone tells which file was uploaded.
  EXPECT_EQ(ev2.front().second.at("image_bytes"), 14);
  EXPECT_EQ(ev2.front().second.at("note"), "会议");
}

// By the time an upload fails the page may already have a 200 and part of the stream, so failures
// are reported as an event and not as a status. The two halves differ in when it fails: before
// anything was streamed, or after the start event.
TEST(MeetingAnswer, FailuresBecomeOneErrorEvent) {
  Meeting m;
  m.wait_for_audio(0.5);
  {
    StderrCapture err;
    m.dev.set_sse_fault({.status = 401});
    auto r = http_request(m.svc->port(), "POST", "/api/answer_me", R"({"meeting_id":"m"})");
    EXPECT_EQ(r.status, 200);
    // The whole body is compared: the page gets a general message and no start event, while the
    // backend's 401 shows up on stderr only.
    EXPECT_EQ(r.body, "event: error\ndata: {\"detail\": \"產生回答失敗,請再試一次\"}\n\n");
    EXPECT_TRUE(err.wait_for("answer_me backend 401: "));
  }
  {
    // An upload whose answer stalls past the read time-out.
    orvalin::net::HttpTimeouts short_read = orvalin::service::MEETING_UPLOAD_TIMEOUTS;
    // Well below the 1500 ms stall, so the read time-out is what ends the upload.
    short_read.read = std::chrono::milliseconds(400);
    // A second service is needed because the time-outs are handed over in the options when it is
    // built.
    Meeting stalled(0.3f, "", short_read);
    stalled.wait_for_audio(0.5);
    stalled.dev.set_sse_fault({.stall = std::chrono::milliseconds(1500)});
    auto r = http_request(stalled.svc->port(), "POST", "/api/answer_me", R"({"meeting_id":"m"})");
    auto ev = events(r.body);
    ASSERT_EQ(ev.size(), 2u) << r.body;
    EXPECT_EQ(ev[0].first, "start") << "what was streamed stays streamed";
    EXPECT_EQ(ev[1].first, "error");
    EXPECT_EQ(ev[1].second.at("detail"), "無法連到伺服器,請稍後再試");
    stalled.dev.set_sse_fault({});
  }
}

TEST(MeetingAnswer, UnreachableServerGivesTheSecondErrorEvent) {
  // Nothing is expected to listen on loopback port 9, so the connection fails before any event can
  // be streamed.
  Meeting m(0.3f, "http://127.0.0.1:9/api/meeting/answer");
  m.wait_for_audio(0.5);
  auto r = http_request(m.svc->port(), "POST", "/api/answer_me", R"({"meeting_id":"m"})");
  EXPECT_EQ(r.body, "event: error\ndata: {\"detail\": \"無法連到伺服器,請稍後再試\"}\n\n");
}

TEST(MeetingAnswer, PageLeavingCancelsTheUpstreamRequest) {
  // Declared before the service so that it outlives it and also catches what is logged during
  // shutdown.
  StderrCapture err;
  Meeting m;
  m.wait_for_audio(0.5);
  // Ten times the 3 s allowed for the log line below, so the stall running out cannot be what ends
  // the request.
  m.dev.set_sse_fault({.stall = std::chrono::seconds(30)});
  {
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    // A hand-driven connection, because the test has to leave in the middle of a response that is
    // still open.
    beast::tcp_stream s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), m.svc->port()});
    beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/api/answer_me", 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = R"({"meeting_id":"m"})";
    req.prepare_payload();
    beast::http::write(s, req);
    beast::flat_buffer buf;
    // Only the header is read through this parser; the endless part of the body is never waited
    // for.
    beast::http::response_parser<beast::http::empty_body> head;
    beast::http::read_header(s, buf, head);  // the stream has begun; the upstream is stalled
    EXPECT_EQ(head.get().result_int(), 200u);
  }  // the page goes away mid-answer
  EXPECT_TRUE(err.wait_for("answer_me: page went away; upstream request cancelled", std::chrono::seconds(3)))
      << "no orphan transfer to the answer server";
}

namespace {
// Compresses in a single deflate call, which suits the short texts used here: the output buffer
// must hold the whole result at once.
std::string gzip(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The 64 spare bytes cover the 18 bytes of gzip header and trailer and the slight growth of text
  // too short to shrink.
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the number of bytes really written; the unused tail is cut off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
}  // namespace

TEST(PassThrough, ForwardsPathQueryTokenAndBodyAndReturnsOnlyStatusBodyType) {
  const std::string payload = "{\"items\": [1, 2, 3]}";
  const std::string zipped = gzip(payload);
  // The length is that of the compressed bytes, as they travel. This same reply answers all the
  // requests of the test.
  CannedUpstream up("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                    "Set-Cookie: s=1\r\nContent-Length: " + std::to_string(zipped.size()) + "\r\n\r\n" + zipped);
  orvalin::service::Settings s;
  s.server_http_base = "http://127.0.0.1:" + std::to_string(up.port());
  ServiceFixture svc(test_options(s));

  // The query mixes "%20" and "+" so that decoding and encoding it again on the way would show in
  // the request line checked below.
  auto r = http_request(svc.port(), "POST", "/api/a/b/c?x=%20y&z=1+2", R"({"q":1})", {{"X-Other", "dropped"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, payload) << "content encoding undone";
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  ASSERT_EQ(up.requests().size(), 1u);
  const std::string first = up.requests()[0];
  EXPECT_EQ(first.rfind("POST /api/a/b/c?x=%20y&z=1+2 HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_EQ(first.find("Authorization"), std::string::npos) << "no token bound, none given";
  EXPECT_EQ(first.find("X-Other"), std::string::npos);
  EXPECT_NE(first.find("{\"q\":1}"), std::string::npos);

  // A bound token is added; the request's own Authorization wins over it.
  ASSERT_EQ(http_request(svc.port(), "POST", "/api/interview/bind", R"({"session_id":"s","user_token":"BOUND"})").status, 200);
  http_request(svc.port(), "GET", "/api/interview/bind");  // GET is not a local route: passed through
  http_request(svc.port(), "DELETE", "/api/x", "", {{"Authorization", "Bearer OWN"}});
  auto reqs = up.requests();
  // Three, not four: the POST that binds the token is answered by the service itself and never
  // reaches the upstream.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].rfind("GET /api/interview/bind HTTP/1.1", 0), 0u);
  EXPECT_NE(reqs[1].find("Bearer BOUND"), std::string::npos);
  EXPECT_NE(reqs[2].find("Bearer OWN"), std::string::npos);
  EXPECT_EQ(reqs[2].find("BOUND"), std::string::npos);
}

// Getting the 302 itself back shows that the service did not follow the redirect.
TEST(PassThrough, RedirectsComeBackWithoutLocationAndNoReplyIs502) {
  CannedUpstream up("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n");
  orvalin::service::Settings s;
  s.server_http_base = "http://127.0.0.1:" + std::to_string(up.port());
  ServiceFixture svc(test_options(s));
  auto r = http_request(svc.port(), "GET", "/api/old");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.count("location"), 0u);

  orvalin::service::Settings dead;
  dead.server_http_base = "http://127.0.0.1:9";
  ServiceFixture svc2(test_options(dead));
  auto bad = http_request(svc2.port(), "GET", "/api/anything");
  EXPECT_EQ(bad.status, 502);
  const std::string detail(bad.json().at("detail").as_string());
  // "proxy error: " is 13 characters long, including the space at its end.
  EXPECT_EQ(detail.substr(0, 13), "proxy error: ");
  // Written for the user: what happened and what to do, none of the library's own text.
  EXPECT_NE(detail.find("not reachable"), std::string::npos) << detail;
  // Pieces of library error text, and the upstream's address, that must not leak into the message.
  for (const char* internal : {"system:", "boost", ".hpp", "127.0.0.1:9", "Connection refused"}) {
    EXPECT_EQ(detail.find(internal), std::string::npos) << internal << " in " << detail;
  }
}

TEST(PassThrough, AnAnswerServerThatDoesNotAnswerInTimeIs502WithinTheServicesTimeOut) {
  // Connections are taken (the kernel's backlog completes them) and the call sent, but nothing
  // ever answers.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose. The acceptor listens once constructed, and accept is never
  // called on it.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  orvalin::service::Settings s;
  s.server_http_base = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto options = test_options(s);
  options.proxy_timeouts.read = std::chrono::milliseconds(300);
  ServiceFixture svc(options);
  StderrCapture err;
  // Both methods are tried, as a call with a body and one without must end in the same time-out.
  for (const char* method : {"GET", "POST"}) {
    const auto began = std::chrono::steady_clock::now();
    auto r = http_request(svc.port(), method, "/api/slow", method[0] == 'P' ? "{}" : "");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 502) << method;
    EXPECT_NE(r.json().at("detail").as_string().find("did not answer in time"), std::string::npos) << r.body;
    // Fifty milliseconds under the 300 ms set above, to allow for timer slack while still proving
    // that the service waited and did not fail at once.
    EXPECT_GE(took, std::chrono::milliseconds(250)) << method;
    EXPECT_LT(took, std::chrono::seconds(10)) << method << ": the service's own time-out, not the default 30 s";
  }
  EXPECT_TRUE(err.wait_for("proxy error: /api/slow: "));
}
