// The local server's time-outs and its room for new connections, against raw sockets: a request
// that stalls anywhere is closed once its bound runs out, a slow but steady body is not, one that
// trickles below the minimum rate is; a full server closes its oldest idle connection for a
// newcomer; bodies past their total bound close the oldest off loopback; and a request refused
// from its headers has none of its body read. And answers go on the wire exactly as Beast would write
// them.
#include "net/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using orvalin::net::Exchange;
using orvalin::net::HttpServer;
using orvalin::net::Response;
using orvalin::net::Router;
using orvalin::net::ServerLimits;
using Clock = std::chrono::steady_clock;

// Answers of several shapes, one per "/answer?N".
std::vector<Response> answer_shapes() {
  std::vector<Response> out;
  out.push_back(orvalin::net::text_response(http::status::ok, "ok", "text/plain"));
  Response teapot{http::status::too_many_requests, 11};
  teapot.set(http::field::set_cookie, "a=b");
  teapot.prepare_payload();
  out.push_back(teapot);
  Response unknown{static_cast<http::status>(299), 11};  // passed through from a server: no reason of its own
  unknown.body() = std::string(70000, 'x');
  unknown.prepare_payload();
  out.push_back(unknown);
  Response empty{http::status::no_content, 11};
  out.push_back(empty);
  Response chunked{http::status::ok, 11};
  chunked.body() = "in chunks";
  chunked.chunked(true);
  out.push_back(chunked);
  return out;
}

// The server on its own loop thread, answering "ok" to GET /ok and the body's size to POST /size.
class ServerFixture {
 public:
  explicit ServerFixture(ServerLimits limits, const std::string& address = "127.0.0.1") : server_(ioc_, router_, limits) {
    router_.add({http::verb::get}, "/ok", [](Exchange&) -> asio::awaitable<std::optional<Response>> {
      co_return orvalin::net::text_response(http::status::ok, "ok", "text/plain");
    });
    router_.add({http::verb::post}, "/size", [](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      co_return orvalin::net::text_response(http::status::ok, std::to_string(ex.req.body().size()), "text/plain");
    });
    router_.add({http::verb::get}, "/answer", [](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      co_return answer_shapes().at(std::stoul(ex.query));
    });
    // Takes the connection over and echoes one line that may come long after the request.
    router_.add({http::verb::get}, "/echo", [](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
      boost::beast::tcp_stream stream(std::move(ex.stream));
      ex.taken_over = true;
      std::string line;
      auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(line), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await asio::async_write(stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      co_return std::nullopt;
    });
    std::string error;
    if (!server_.listen(address, 0, error)) throw std::runtime_error(error);
    server_.start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ServerFixture() {
    asio::post(ioc_, [this] { server_.stop(); });
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }
  HttpServer& server() { return server_; }

 private:
  asio::io_context ioc_;
  Router router_;
  HttpServer server_;
  std::thread thread_;
};

class Client {
 public:
  explicit Client(unsigned short port, const std::string& address = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes; nullopt when it is still open after `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
    std::string got;
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // What arrives within `span` (the connection may stay open).
  std::string read_for(std::chrono::milliseconds span) {
    std::string got;
    const auto end = Clock::now() + span;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the server has closed the connection (without waiting).
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_;
};

ServerLimits short_limits() {
  ServerLimits l;
  l.header_timeout = 400ms;
  l.body_progress_timeout = 400ms;
  l.keepalive_timeout = 600ms;
  l.body_rate_grace = 400ms;
  l.body_min_rate = 5;  // bytes a second
  return l;
}

// An IPv4 address of this machine that is not loopback ("" when it has none): a connection to it
// from here reaches the server from off loopback.
std::string own_address_off_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(HttpServerLimits, EachStallIsClosedWhenItsBoundRunsOutAndSteadyProgressIsNot) {
  ServerFixture server(short_limits());
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 150 ms apart
    std::chrono::milliseconds closed_after;  // from the first piece; 0: answered, not closed
    const char* answer;                      // expected in what arrives before the close
  };
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n";
  const std::vector<Case> cases{
      {"nothing sent", {}, 400ms, ""},
      {"half a request line", {"GET /o"}, 400ms, ""},
      // Bytes keep coming, but the headers are not done within their bound.
      {"headers trickling", {"GET ", "/ok ", "HTTP", "/1.1", "\r\nHo", "st: "}, 400ms, ""},
      {"body stalls", {head + "ab"}, 400ms, ""},
      {"answered, then idle", {"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"}, 600ms, "200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    const auto t0 = Clock::now();
    for (const auto& p : c.pieces) {
      client.send(p);
      std::this_thread::sleep_for(150ms);
    }
    const auto got = client.until_closed(3s);
    ASSERT_TRUE(got) << "still open after 3 s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_GE(took, c.closed_after - 50ms);
    EXPECT_LT(took, c.closed_after + 150ms * c.pieces.size() + 700ms);
    EXPECT_NE(got->find(c.answer), std::string::npos) << *got;
  }

  // A body that arrives a byte at a time, each well within the bound, is read whole although it
  // takes longer than the bound in all.
  Client slow(server.port());
  slow.send(head);
  for (char ch : std::string("abcdef")) {
    std::this_thread::sleep_for(150ms);
    slow.send(std::string(1, ch));
  }
  slow.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto got = slow.until_closed(3s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\r\n\r\n6"), std::string::npos) << *got;

  // A byte every 350 ms keeps inside the gap bound but falls below five bytes a second: closed
  // once the grace and the bytes' allowance are spent (400 ms + 200 ms a byte), not kept for ever.
  Client trickle(server.port());
  trickle.send(head);
  const auto t0 = Clock::now();
  bool closed = false;
  for (char ch : std::string("abcde")) {
    std::this_thread::sleep_for(350ms);
    if ((closed = trickle.closed())) break;
    trickle.send(std::string(1, ch));
  }
  if (!closed) closed = trickle.until_closed(1s).has_value();
  EXPECT_TRUE(closed) << "a body below the minimum rate was kept";
  EXPECT_LT(Clock::now() - t0, 1600ms);
}

TEST(HttpServerLimits, PastTheirTotalBoundTheOldestBodyOffLoopbackIsClosedAndLoopbackIsKept) {
  const std::string own = own_address_off_loopback();
  if (own.empty()) GTEST_SKIP() << "this machine has no address off loopback";
  ServerLimits limits;
  limits.max_body_bytes_in_flight = 3u << 20;
  ServerFixture server(limits, "0.0.0.0");
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(2u << 20) + "\r\n\r\n";
  const std::string mib(1u << 20, 'b');
  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<Client>> far;  // oldest first
  for (int i = 0; i < 3; ++i) {
    far.push_back(std::make_unique<Client>(server.port(), own));
    far.back()->send(head + mib);
    std::this_thread::sleep_for(200ms);  // read by the server in this order
  }
  Client near(server.port());
  near.send(head + mib + mib);
  std::this_thread::sleep_for(200ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(far[0]->until_closed(1s).has_value()) << "the oldest body was kept past the bound";
  far[2]->send(mib);
  const auto newest = far[2]->until_closed(3s);
  ASSERT_TRUE(newest);
  EXPECT_NE(newest->find("\r\n\r\n" + std::to_string(2u << 20)), std::string::npos) << *newest << log;
  const auto mine = near.until_closed(3s);
  ASSERT_TRUE(mine);
  EXPECT_NE(mine->find("\r\n\r\n" + std::to_string(2u << 20)), std::string::npos) << *mine;
  std::size_t warnings = 0;
  for (auto at = log.find("Request bodies"); at != std::string::npos; at = log.find("Request bodies", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

TEST(HttpServerLimits, ARequestRefusedFromItsHeadersHasNoneOfItsBodyRead) {
  ServerFixture server(ServerLimits{});
  std::atomic<int> admitted{0};
  server.server().set_admission([&](orvalin::net::RequestHead& head, const boost::asio::ip::tcp::endpoint&) {
    orvalin::net::Admission a;
    ++admitted;
    if (head.target() == "/size?deny") a.refusal = orvalin::net::detail_response(http::status::forbidden, "no");
    if (head.target() == "/size?cookie") a.set_cookie = "c=1";
    return a;
  });
  // The refusal comes while the declared 16 MiB have not been sent at all.
  Client denied(server.port());
  denied.send("POST /size?deny HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(16u << 20) + "\r\n\r\nabc");
  const auto got = denied.until_closed(2s);
  ASSERT_TRUE(got) << "the server waited for the body";
  EXPECT_NE(got->find("403 Forbidden"), std::string::npos) << *got;
  Client let_in(server.port());
  let_in.send("POST /size?cookie HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
  const auto ok = let_in.until_closed(2s);
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find("Set-Cookie: c=1"), std::string::npos) << *ok;
  EXPECT_NE(ok->find("\r\n\r\n3"), std::string::npos) << *ok;
  EXPECT_EQ(admitted, 2);
}

TEST(HttpServerLimits, AConnectionTakenOverKeepsNoneOfTheRequestsDeadlines) {
  ServerFixture server(short_limits());
  Client client(server.port());
  client.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1000ms);  // well past the header and body bounds
  client.send("still here\n");
  const auto got = client.until_closed(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "still here\n");
}

TEST(HttpServerLimits, AFullServerClosesItsOldestIdleConnectionForANewcomer) {
  ServerLimits limits;
  limits.max_connections = 4;
  ServerFixture server(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    idle.back()->send("GET /o");
    std::this_thread::sleep_for(50ms);  // accepted in this order
  }
  // Two newcomers, kept alive: the two oldest idle connections made room, the others are untouched.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int round = 0; round < 2; ++round) {
    newcomers.push_back(std::make_unique<Client>(server.port()));
    newcomers.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(newcomers.back()->read_for(500ms).find("200 OK"), std::string::npos);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(idle[0]->closed());
  EXPECT_TRUE(idle[1]->closed());
  EXPECT_FALSE(idle[2]->closed());
  EXPECT_FALSE(idle[3]->closed());
}

// With no descriptor to spare, accept fails: the server closes the oldest idle connection for each
// newcomer and says so once, not once per failure.
TEST(HttpServerLimits, OutOfDescriptorsTheServerMakesRoomAndWarnsOnce) {
  ServerLimits limits;
  limits.descriptor_reserve = 0;  // nothing kept back: accept itself runs out
  ServerFixture server(limits);
  // The peers live in a child process, whose descriptors are its own; it leaves a mark once they
  // are all connected.
  const auto mark = std::filesystem::temp_directory_path() / ("orvalin-peers-" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  const std::string script =
      "import socket, sys\n"
      "sys.stdin.readline()\n"
      "held = [socket.create_connection(('127.0.0.1', " + std::to_string(server.port()) + ")) for _ in range(30)]\n"
      "for s in held: s.send(b'GET / HT')\n"
      "open('" + mark.string() + "', 'w').close()\n"
      "sys.stdin.read()\n";
  FILE* peers = ::popen(("python3 -c \"" + script + "\"").c_str(), "w");
  ASSERT_NE(peers, nullptr);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = open_now + 6;
  ::testing::internal::CaptureStderr();
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::fputs("go\n", peers);
  std::fflush(peers);
  for (int i = 0; i < 200 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // the server's turn to accept them
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(std::filesystem::remove(mark)) << "the peers did not all connect";
  const std::string log = ::testing::internal::GetCapturedStderr();
  Client newcomer(server.port());
  newcomer.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto got = newcomer.until_closed(3s);
  ::pclose(peers);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("200 OK"), std::string::npos);
  std::size_t warnings = 0;
  for (auto at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

TEST(HttpServerAnswers, EachShapeGoesOutAsBeastWouldWriteIt) {
  ServerFixture fixture(short_limits());
  const auto shapes = answer_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    for (const int version : {10, 11}) {
      SCOPED_TRACE(std::to_string(i) + " HTTP/" + (version == 10 ? "1.0" : "1.1"));
      Client client(fixture.port());
      client.send("GET /answer?" + std::to_string(i) + (version == 10 ? " HTTP/1.0" : " HTTP/1.1") +
                  "\r\nHost: x\r\nConnection: close\r\n\r\n");
      const auto got = client.until_closed(3s);
      ASSERT_TRUE(got);
      Response want = shapes[i];
      want.version(version);
      want.keep_alive(false);
      std::ostringstream expected;
      expected << want;
      EXPECT_TRUE(*got == expected.str()) << got->substr(0, 300) << "\n--- against ---\n" << expected.str().substr(0, 300);
    }
  }
}

}  // namespace
