// Who may talk to the local service: pairing key for peers off loopback, own origins only for
// writes, page sockets and /api reads, Host by address from loopback, and the size bounds, over real HTTP
// and WebSocket. The peer off loopback is a second network namespace.
#include "answer_server.hpp"
#include "netns.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace orvalin::testing;
using namespace orvalin::security_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Keeps only the asr_text messages, in arrival order, so other traffic on the link does not
// disturb the exact comparisons in the tests.
std::vector<std::string> asr_texts(const orvalin::devserver::DevServer& answers) {
  std::vector<std::string> out;
  for (const auto& r : answers.received()) {
    if (r.type == "asr_text") out.push_back(json::parse(r.text).at("text").as_string().c_str());
  }
  return out;
}

// The service on every interface of this machine (so that the namespace can reach it), linked to a
// development answer server on loopback.
class GateTest : public ::testing::Test {
 protected:
  // The answer server starts first because its address goes into the service's settings. The wait
  // at the end matters to tests that post text: they expect it to be relayed, which needs the link
  // to be up.
  void SetUp() override {
    answers = start_answer_server();
    orvalin::service::Settings s;
    s.server_ws_url = client_socket_url(*answers);
    // The second folder is the temporary one, so a test can tell from its contents whether an
    // upload left a file.
    auto options = test_options(s, orvalin::service::Folders{orvalin::service::default_folders().static_dir, shots.path});
    options.address = "0.0.0.0";
    svc = std::make_unique<ServiceFixture>(options);
    key = svc->service().pairing_key();
    ASSERT_TRUE(eventually([&] { return http_request(svc->port(), "GET", "/health").json().at("server_connected") == true; }, 10s));
  }
  // The service goes first, while the server it is linked to still runs. `answers` is null when a
  // derived SetUp skipped early, because GoogleTest still calls TearDown then.
  void TearDown() override {
    svc.reset();
    if (answers) answers->stop();
  }
  std::string own() const { return "http://127.0.0.1:" + std::to_string(svc->port()); }

  TempDir shots;
  std::unique_ptr<orvalin::devserver::DevServer> answers;
  std::unique_ptr<ServiceFixture> svc;
  std::string key;
};

TEST_F(GateTest, KeyIsLongRandomAndUrlSafe) {
  // Each base64url character carries six bits: 42 characters would hold 252 bits, so 256 bits need
  // 43.
  EXPECT_GE(key.size(), 43u);  // 256 bits in base64url
  // These characters need no escaping in a query string or a cookie, and the key travels in both.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(orvalin::service::make_pairing_key(), orvalin::service::make_pairing_key());
  // Only a loopback caller is told the key; it rides in the phone address and so in the QR code.
  const std::string url = http_request(svc->port(), "GET", "/api/lan_url").json().at("url").as_string().c_str();
  EXPECT_TRUE(url.ends_with("/mobile?key=" + key)) << url;
}

// Runs a table of single-header requests against the gate, all from loopback. The rows vary
// Origin, Host and Sec-Fetch-Site one at a time, so a wrong status points to one rule.
TEST_F(GateTest, LoopbackWritesNeedAnOwnOriginAndEveryRequestAnOwnHost) {
  const std::string p = std::to_string(svc->port());
  // Zero-filled, and gethostname is given one byte less than the size, so the name stays
  // terminated even if it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  struct Case {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::string text = R"({"text": "from a foreign site"})";
  // Several rows are near misses: the right host on the next port, a foreign name that begins with
  // localhost, a DNS name that begins like an address, and a port with a letter after it. They
  // fail only if the whole value is compared, not a prefix. A plain address as Host passes, since
  // DNS cannot redirect it.
  const std::vector<Case> cases{
      {"POST", "/api/asr_text", text, {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/asr_text", text, {{"Origin", "null"}}, 403},
      {"POST", "/api/asr_text", text, {{"Origin", "http://127.0.0.1:" + std::to_string(svc->port() + 1)}}, 403},
      {"POST", "/api/claude_text", text, {{"Origin", "http://localhost.evil.example:" + p}}, 403},
      {"DELETE", "/api/auth/me", "", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/health", "", {{"Origin", "https://evil.example"}}, 200},  // reads carry no CORS grant
      {"GET", "/health", "", {{"Host", "evil.example:" + p}}, 403},
      {"GET", "/health", "", {{"Host", "evil.example"}}, 403},
      {"GET", "/health", "", {{"Host", "127.0.0.1.nip.io:" + p}}, 403},
      {"GET", "/health", "", {{"Host", "localhost:" + p + "x"}}, 403},
      {"GET", "/health", "", {{"Host", "localhost:" + p}}, 200},
      {"GET", "/health", "", {{"Host", "[::1]:" + p}}, 200},
      {"GET", "/health", "", {{"Host", "192.168.1.20"}}, 200},
      // This machine's own names can be pointed at 127.0.0.1 by whoever answers for them.
      {"GET", "/health", "", {{"Host", std::string(name) + ".local:" + p}}, 403},
      {"GET", "/api/lan_url", "", {{"Host", std::string(name) + ":" + p}}, 403},
      {"GET", "/interview", "", {{"Host", "evil.example"}}, 403},
      // Reads another site made: refused, so no token is added to them on the way out.
      {"GET", "/api/auth/me", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/auth/me", "", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/auth/me", "", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/api/history", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/meeting_buffer", "", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/api/meeting_buffer", "", {{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    // Reads the first header of the row, so each case must have at least one; begin() of an empty
    // map must not be dereferenced.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers.begin()->first + ": " + c.headers.begin()->second);
    auto r = http_request(svc->port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      // Refusals have two forms: JSON with `detail` below /api/, where scripts read it, and an
      // HTML page elsewhere, where a person sees it.
      if (c.target.starts_with("/api/")) {
        EXPECT_TRUE(r.json().as_object().contains("detail")) << r.body;
      } else {
        EXPECT_NE(r.headers["content-type"].find("text/html"), std::string::npos);
      }
    }
  }
  // The same write from the service's own page goes through: the refusals above were the gate.
  auto mine = http_request(svc->port(), "POST", "/api/asr_text", R"({"text": "from my own page"})", {{"Origin", own()}});
  EXPECT_EQ(mine.status, 200) << mine.body;
  ASSERT_TRUE(eventually([&] { return !asr_texts(*answers).empty(); }));
  // Requires exactly one text, so it also proves that none of the refused writes above was relayed
  // before its 403 was sent.
  EXPECT_EQ(asr_texts(*answers), std::vector<std::string>{"from my own page"});

  // A refused handshake makes the WsPage constructor throw. The same path with the service's own
  // origin opens next, so the origin is what made the difference.
  EXPECT_THROW(WsPage(svc->port(), "/ws/mobile", {{"Origin", "https://evil.example"}}), std::exception);
  WsPage page(svc->port(), "/ws/mobile", {{"Origin", own()}});
  EXPECT_EQ(page.read_json()->at("type"), "system_status");
}

// Fills the page slots to the limit, checks that one more is refused and that a closed page frees
// its slot, then sends a message one byte too long on a separate socket.
TEST_F(GateTest, PageSocketsAreCappedAndAnOversizeMessageClosesWith1009) {
  namespace websocket = boost::beast::websocket;
  std::vector<std::unique_ptr<WsPage>> pages;
  for (std::size_t i = 0; i < orvalin::service::MAX_PAGE_CONNECTIONS; ++i) {
    pages.push_back(std::make_unique<WsPage>(svc->port()));
    // Receiving the greeting shows that this page was accepted before the next one is opened.
    ASSERT_TRUE(pages.back()->read_json()) << "page " << i;
  }
  int status = 0;
  // ws_open is used here because it hands back the status of the refusal, while WsPage only
  // throws.
  EXPECT_FALSE(ws_open("127.0.0.1", svc->port(), "/ws/mobile", {}, status));
  EXPECT_EQ(status, 503);
  pages.back()->close();
  pages.pop_back();
  // The service notices a closed page with some delay. Opening the next socket before the count
  // has dropped could still meet the full limit.
  ASSERT_TRUE(eventually([&] {
    return http_request(svc->port(), "GET", "/health").json().at("mobile_clients").as_int64() ==
           static_cast<std::int64_t>(orvalin::service::MAX_PAGE_CONNECTIONS - 1);
  }));
  EXPECT_TRUE(ws_open("127.0.0.1", svc->port(), "/ws/mobile", {}, status)) << status;
  // Frees the slots held by the pages, so the limit does not get in the way of the socket opened
  // below.
  pages.clear();

  boost::asio::io_context ioc;
  // A plain stream is used because the test needs the close code, which is read from the stream
  // itself at the end.
  websocket::stream<boost::beast::tcp_stream> ws(ioc);
  boost::beast::get_lowest_layer(ws).expires_after(10s);
  boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), svc->port()});
  ws.handshake("127.0.0.1:" + std::to_string(svc->port()), "/ws/mobile");
  boost::beast::flat_buffer buffer;
  ws.read(buffer);  // greeting
  // One byte over the limit is the smallest message that must be refused. It consists of plain
  // letters, so its size is the only ground for closing.
  ws.write(boost::asio::buffer(std::string(orvalin::core::MAX_PAGE_MESSAGE_BYTES + 1, 'x')));
  // The loop reads past messages already on their way until a read fails. error::closed means a
  // proper close frame arrived and not just a dropped connection; only then does reason() hold the
  // code checked below.
  boost::beast::error_code ec;
  while (!ec) ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
}

// Adds a peer outside loopback to the gate fixture. Its helpers run each request on a thread
// inside the namespace, so the service sees the peer's address as the source.
class PhoneNetworkTest : public GateTest {
 protected:
  // The namespace is tried first: without it the macro returns from SetUp, and neither the answer
  // server nor the service is started for a test that cannot run.
  void SetUp() override {
    std::string why;
    ns = NetNs::make(why);
    if (!ns) GTEST_SKIP() << "no second network namespace: " << why;
    GateTest::SetUp();
  }
  // A request from the namespace to the service's address on the veth pair.
  Reply call(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
             const std::string& body = "") {
    // Filled by reference from the other thread. That is sound because inside() joins the thread
    // before it returns.
    Reply r;
    ns->inside([&] { r = http_call(ns->host_address, svc->port(), method, target, body, headers); });
    return r;
  }
  std::optional<std::string> open_socket(std::map<std::string, std::string> headers, int& status) {
    std::optional<std::string> first;
    ns->inside([&] { first = ws_open(ns->host_address, svc->port(), "/ws/mobile", headers, status); });
    return first;
  }
  std::string cookie() const { return "orvalin_key=" + key; }
  // The origin a browser on the phone would send: the service's address on the veth pair, not
  // loopback.
  std::string lan_origin() const { return "http://" + ns->host_address + ":" + std::to_string(svc->port()); }

  std::unique_ptr<NetNs> ns;
};

TEST_F(PhoneNetworkTest, WithoutTheKeyEveryKindOfRouteIsRefused) {
  struct Case { std::string target; std::map<std::string, std::string> headers; bool page; };
  // The last four rows are near misses: a wrong key, the key without its first character, the key
  // with one character added, and the right key under another cookie name. Each must fail just
  // like no key at all.
  const std::vector<Case> cases{
      {"/mobile", {}, true},
      {"/interview", {}, true},
      {"/static/screenshots/shot-1.jpg", {}, true},
      {"/api/meeting_buffer", {}, false},     // local route
      {"/api/auth/me", {}, false},            // passed through with the bound token
      {"/api/lan_url", {}, false},
      {"/mobile?key=wrong", {}, true},
      {"/mobile?key=" + key.substr(1), {}, true},
      {"/api/meeting_buffer", {{"Cookie", "orvalin_key=" + key + "x"}}, false},
      {"/api/meeting_buffer", {{"Cookie", "other=" + key}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = call("GET", c.target, c.headers);
    EXPECT_EQ(r.status, 403);
    // A refusal must not pair the caller by setting the cookie, nor reveal the key in its text.
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_EQ(r.body.find(key), std::string::npos);
    if (c.page) {
      EXPECT_NE(r.headers["content-type"].find("text/html"), std::string::npos);
      EXPECT_NE(r.body.find("not paired"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(json::parse(r.body).at("detail"), "Pairing key required: open the phone address shown by Orvalin");
    }
  }
  int status = 0;
  EXPECT_FALSE(open_socket({}, status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(open_socket({{"Cookie", "orvalin_key=nope"}}, status));
  EXPECT_EQ(status, 403);
  // The link has been up since SetUp, so an empty list means that none of the refused requests
  // caused a message to the answer server.
  EXPECT_EQ(answers->received().size(), 0u);
}

// Guessing the key: each address's wrong tries are logged once (then once a minute) and their
// refusals spaced out, while the right key is answered at once.
TEST_F(PhoneNetworkTest, WrongKeysAreLoggedOnceAndSlowed) {
  ::testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int tries = 9;
  for (int i = 0; i < tries; ++i) {
    Reply r = call("GET", "/api/meeting_buffer?key=guess" + std::to_string(i));
    EXPECT_EQ(r.status, 403);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto t1 = std::chrono::steady_clock::now();
  // Sent straight after the wrong tries and from the same address, so a delay meant for wrong keys
  // would show here if it also held back the right one.
  Reply right = call("GET", "/api/meeting_buffer", {{"Cookie", cookie()}});
  const auto right_took = std::chrono::steady_clock::now() - t1;
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Nine tries have eight gaps between them, and the first may be answered at once, so the lower
  // bound is eight times the spacing.
  EXPECT_GE(took, (tries - 1) * orvalin::service::WRONG_KEY_SPACING) << "wrong keys were answered at full speed";
  EXPECT_EQ(right.status, 200);
  EXPECT_LT(right_took, 1s);
  std::size_t lines = 0;
  // The first search asks for the peer's address, the later ones only for the common beginning, so
  // a second line naming another address would be counted too.
  for (auto at = log.find("Wrong pairing key from " + ns->peer_address); at != std::string::npos;
       at = log.find("Wrong pairing key from", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  // Each tried key begins with this word, so one search covers all nine.
  EXPECT_EQ(log.find("guess"), std::string::npos) << "a tried key reached the log";
}

TEST_F(PhoneNetworkTest, TheKeyOnceThenTheCookieOpensPagesApiAndSocket) {
  Reply first = call("GET", "/mobile?key=" + key);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string set = first.headers["set-cookie"];
  // The semicolon after the value makes the comparison exact: a longer value that merely begins
  // with the key would not match.
  EXPECT_TRUE(set.starts_with(cookie() + ";")) << set;
  // HttpOnly hides the key from page scripts, SameSite=Strict keeps it off requests started by
  // other sites, and Path=/ makes one cookie serve pages, API and socket alike.
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) EXPECT_NE(set.find(attr), std::string::npos) << attr;

  for (const char* target : {"/mobile", "/api/meeting_buffer", "/static/assets/orvalin.css"}) {
    SCOPED_TRACE(target);
    // Another cookie stands in front, so the service has to find its own by name within the header
    // and cannot rely on its position.
    Reply r = call("GET", target, {{"Cookie", "theme=dark; " + cookie()}});
    // Only the pairing gate is tested here, so a status other than 403 is enough, whatever the
    // route itself answers.
    EXPECT_NE(r.status, 403) << r.body;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  }
  // A paired phone is not handed the key again: it has it.
  Reply lan = call("GET", "/api/lan_url", {{"Cookie", cookie()}});
  EXPECT_EQ(json::parse(lan.body).at("url").as_string().find("key="), std::string::npos) << lan.body;

  int status = 0;
  auto greeting = open_socket({{"Cookie", cookie()}, {"Origin", lan_origin()}}, status);
  ASSERT_TRUE(greeting) << status;
  EXPECT_EQ(json::parse(*greeting).at("type"), "system_status");
  // Paired but opened from a foreign page: still refused.
  EXPECT_FALSE(open_socket({{"Cookie", cookie()}, {"Origin", "http://evil.example"}}, status));
  EXPECT_EQ(status, 403);
}

// Shows that the pairing cookie does not replace the origin and host checks, and that the right
// origin does not replace the cookie. Only the request that satisfies both rules may reach the
// answer server.
TEST_F(PhoneNetworkTest, ForeignOriginOrHostIsRefusedEvenWhenPairedAndNothingIsSent) {
  struct Case { std::map<std::string, std::string> headers; int status; };
  // The second row uses the phone's own address with the service's port. That is not an origin of
  // the service, so being on the same network does not help.
  const std::vector<Case> cases{
      {{{"Cookie", cookie()}, {"Origin", "https://evil.example"}}, 403},
      {{{"Cookie", cookie()}, {"Origin", "http://" + ns->peer_address + ":" + std::to_string(svc->port())}}, 403},
      {{{"Cookie", cookie()}, {"Host", "evil.example:" + std::to_string(svc->port())}}, 403},
      {{{"Origin", lan_origin()}}, 403},  // own origin, not paired
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/asr_text", c.headers, R"({"text": "must not leave"})");
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  Reply ok = call("POST", "/api/asr_text", {{"Cookie", cookie()}, {"Origin", lan_origin()}}, R"({"text": "from the phone"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(eventually([&] { return !asr_texts(*answers).empty(); }));
  // The accepted text stands alone in the list, so "must not leave" was not relayed by any of the
  // refused rows.
  EXPECT_EQ(asr_texts(*answers), std::vector<std::string>{"from the phone"});
}

// Sends its requests with a valid cookie, so the refusals come from the size and path rules and
// not from the pairing gate.
TEST_F(PhoneNetworkTest, OversizeRequestsAreRefusedAndLeaveNoFile) {
  const std::string boundary = "XyZb0undary";
  // The form is complete and well formed, closing boundary included, so its 17 MiB of content is
  // the only reason left to refuse it.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.jpg\"\r\n"
                     "Content-Type: image/jpeg\r\n\r\n" + std::string(17u * 1024 * 1024, 'j') + "\r\n--" + boundary + "--\r\n";
  Reply big = call("POST", "/api/screenshot",
                   {{"Cookie", cookie()}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  EXPECT_EQ(big.status, 413);
  // A refused upload must leave nothing behind, not even a partly written file.
  EXPECT_TRUE(fs::is_empty(shots.path));
  Reply header = call("GET", "/mobile", {{"Cookie", cookie()}, {"X-Filler", std::string(17 * 1024, 'h')}});
  EXPECT_EQ(header.status, 431);
  // Traversal from a paired phone: the folder is all it can read.
  for (const char* bad : {"/static/screenshots/../app.css", "/static/screenshots/%2e%2e/%2e%2e/CMakeLists.txt",
                          "/static/%2e%2e/CMakeLists.txt", "/static/..%2fCMakeLists.txt"}) {
    // The paths mix plain and percent-encoded steps upward: %2e is a dot and %2f a slash. Checking
    // only the undecoded text would let the encoded ones through.
    EXPECT_EQ(call("GET", bad, {{"Cookie", cookie()}}).status, 404) << bad;
  }
}

}  // namespace
