// The HTTP client's reuse of kept-alive connections against a loopback server that drops them,
// and the small header helpers.
#include "net/http_client.hpp"
#include "net/http_util.hpp"
#include "loop_helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using orvalin::net::HttpClient;
using orvalin::testing::await;

// Answers the first request of every connection (kept alive); then, as configured, reads the
// second request and closes without answering, or closes the idle connection on its own.
class DroppingServer {
 public:
  enum class Mode { drop_second_request, close_when_idle };
  explicit DroppingServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  // One whole request (head and Content-Length body), false when the peer went away.
  static bool read_request(int c, std::string& buffer) {
    char chunk[4096];
    for (;;) {
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(buffer.substr(at + 16));
        }
        if (buffer.size() >= head_end + 4 + length) {
          buffer.erase(0, head_end + 4 + length);
          return true;
        }
      }
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buffer;
      if (read_request(c, buffer)) {
        ++requests_;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (mode_ == Mode::drop_second_request) {
          if (read_request(c, buffer)) ++requests_;
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

orvalin::net::Request make(http::verb method) {
  orvalin::net::Request req{method, "/v1/upload", 11};
  if (method == http::verb::post) req.body() = "audio bytes";
  return req;
}

TEST(HttpClient, ARequestThatWentOutOnAReusedConnectionIsRetriedOnlyWhenIdempotent) {
  struct Case {
    http::verb method;
    bool succeeds;
    int requests_seen;
  };
  // The second request goes out on the kept-alive connection, which the server reads and drops.
  const Case cases[] = {
      {http::verb::post, false, 2},  // the upload may have been acted on: never sent twice
      {http::verb::get, true, 3},    // a read may be repeated on a fresh connection
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)));
    DroppingServer server(DroppingServer::Mode::drop_second_request);
    boost::asio::io_context ioc;
    HttpClient client(ioc.get_executor(), server.base());
    EXPECT_EQ(await(ioc, client.request(make(http::verb::get))).status, 200);
    bool ok = false;
    try {
      ok = await(ioc, client.request(make(c.method))).status == 200;
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(server.requests(), c.requests_seen);
  }
}

TEST(HttpClient, AConnectionTheServerClosedWhileIdleIsNotUsedForTheNextRequest) {
  DroppingServer server(DroppingServer::Mode::close_when_idle);
  boost::asio::io_context ioc;
  HttpClient client(ioc.get_executor(), server.base());
  EXPECT_EQ(await(ioc, client.request(make(http::verb::get))).status, 200);
  std::this_thread::sleep_for(300ms);  // the server has closed the kept-alive connection
  EXPECT_EQ(await(ioc, client.request(make(http::verb::post))).status, 200);
  EXPECT_EQ(server.requests(), 2);
}

TEST(HostHeader, PortIsRemovedAndIpv6LiteralsKeepTheirBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.org:8000", "example.org"}, {"example.org", "example.org"},  {"[::1]:8000", "[::1]"},
      {"[::1]", "[::1]"},                  {"192.168.1.4:8001", "192.168.1.4"}, {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(orvalin::net::host_without_port(host), want) << host;
}

}  // namespace
