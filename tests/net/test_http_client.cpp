// The HTTP client against loopback servers: reuse of kept-alive connections (also by servers that
// drop them), passed-on calls with every reply framing, time-outs and the idle pool's bound, and
// the small header helpers.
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
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using orvalin::net::HttpClient;
using orvalin::testing::await;

// Answers the first request of every connection (kept alive); then, as configured, reads the
// second request and closes without answering, or closes the idle connection on its own.
class DroppingServer {
 public:
  // In both modes the first request is answered and the connection left open. They differ in how
  // it ends: after a second request has been read and counted, or 50 ms after the answer with no
  // further read.
  enum class Mode { drop_second_request, close_when_idle };
  explicit DroppingServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port in the address was left at zero, so bind takes a free one. Reading the address back
    // is the only way to learn which, and base() needs it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known. A client may connect
    // before the thread reaches accept, since the connection waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread blocked in accept, which then fails and ends serve(). It does not
  // wake a read on an accepted connection, so the client's sockets must be gone before this runs
  // or the join would wait on them.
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
    // The caller owns the buffer and passes it in again for the next request on the same
    // connection, so bytes that arrived beyond one request are kept for the following call.
    char chunk[4096];
    for (;;) {
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        // The match must lie before the blank line, so the same words inside a body are not taken
        // for the header. The name, colon and space are 16 characters, and stoul stops at the line
        // break after the digits.
        if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(buffer.substr(at + 16));
        }
        // The 4 is the blank line's "\r\n\r\n". For the upload "audio bytes" the length is 11, so
        // the request is whole once head_end + 15 bytes are there. Without a length header the
        // request ends with its head.
        if (buffer.size() >= head_end + 4 + length) {
          buffer.erase(0, head_end + 4 + length);
          return true;
        }
      }
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // Zero means the peer closed and a negative value means an error. Either way a partly read
      // request is dropped and not counted.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Serves one connection at a time: a client's fresh connection waits in the listen queue until
  // the previous one is closed.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buffer;
      if (read_request(c, buffer)) {
        // Counted before the reply is sent, so a client that has its answer already finds the
        // request in requests().
        ++requests_;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (mode_ == Mode::drop_second_request) {
          // Counted before the close below, so the count is up to date by the time the client sees
          // its call fail.
          if (read_request(c, buffer)) ++requests_;
        } else {
          // Gives the client time to read the answer and put the connection back among its idle
          // ones before it is closed.
          std::this_thread::sleep_for(50ms);
        }
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // This flag and the counter are shared between the server's thread and the test's thread without
  // a lock, hence atomics.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

orvalin::net::Request make(http::verb method) {
  orvalin::net::Request req{method, "/v1/upload", 11};
  if (method == http::verb::post) req.body() = "audio bytes";
  return req;
}

// One call by either path: a whole request, or a passed-on call; whether it got a 200.
bool call(boost::asio::io_context& ioc, HttpClient& client, http::verb method, bool forwarded) {
  // A failed call arrives as a system_error thrown out of await and becomes false here. Other
  // exceptions pass through and fail the test.
  try {
    if (!forwarded) return await(ioc, client.request(make(method))).status == 200;
    orvalin::net::ForwardCall fc;
    fc.method = method;
    fc.target = "/v1/upload";
    if (method == http::verb::post) fc.body = "audio bytes";
    orvalin::net::ForwardReply reply;
    await(ioc, client.forward(fc, reply));
    return reply.status == 200;
  } catch (const boost::system::system_error&) {
    return false;
  }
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
  for (const bool forwarded : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(http::to_string(c.method)) + (forwarded ? " forwarded" : ""));
      // Declared before the loop and the client, so it is destroyed after them. By then their
      // sockets are closed and the server's thread is no longer held in a read.
      DroppingServer server(DroppingServer::Mode::drop_second_request);
      boost::asio::io_context ioc;
      HttpClient client(ioc.get_executor(), server.base());
      // This GET only sets the scene: it leaves a kept-alive connection for the call under test to
      // go out on.
      EXPECT_TRUE(call(ioc, client, http::verb::get, forwarded));
      EXPECT_EQ(call(ioc, client, c.method, forwarded), c.succeeds);
      // Three for the GET: the first call, the one read and dropped, and its repeat on a fresh
      // connection. The POST stops at two.
      EXPECT_EQ(server.requests(), c.requests_seen);
    }
  }
}

TEST(HttpClient, AConnectionTheServerClosedWhileIdleIsNotUsedForTheNextRequest) {
  for (const bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded ? "forwarded" : "whole request");
    DroppingServer server(DroppingServer::Mode::close_when_idle);
    boost::asio::io_context ioc;
    HttpClient client(ioc.get_executor(), server.base());
    EXPECT_TRUE(call(ioc, client, http::verb::get, forwarded));
    std::this_thread::sleep_for(300ms);  // the server has closed the kept-alive connection
    // A POST is the telling choice, as it is not retried after going out on a reused connection.
    // It can succeed only if the client noticed the close before sending.
    EXPECT_TRUE(call(ioc, client, http::verb::post, forwarded));
    EXPECT_EQ(server.requests(), 2);
  }
}

// A loopback server that answers each request of each connection (one thread per connection) with
// what `answer` gives for it: raw reply bytes, sent after a pause, then the connection closed or
// kept. Records each request as received and how many connections it accepted.
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    bool close = false;
  };
  using Script = std::function<Answer(const std::string& request)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The acceptor is joined first, so no connection or thread can be added while the rest is taken
  // down. Shutting down each connection then wakes its blocked read. The lock is released before
  // the joins because a connection's thread takes it to record a request and would otherwise never
  // finish.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_all() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before the connection's thread starts, so a client that has been answered is
      // already included in connections().
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const auto head_end = buffer.find("\r\n\r\n");
      std::size_t length = 0;
      if (head_end != std::string::npos) {
        if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(buffer.substr(at + 16));
        }
      }
      // Without a full head the length is still zero and the first test alone sends the loop back
      // to read more. With a head, the second test waits for the rest of the body.
      if (head_end == std::string::npos || buffer.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string request = buffer.substr(0, head_end + 4 + length);
      buffer.erase(0, request.size());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      // Called without the lock, so connections are answered side by side and their pauses
      // overlap. A script may therefore run on several threads at once and must allow for that.
      const Answer answer = script_(request);
      std::this_thread::sleep_for(answer.pause);
      // Leaving the loop ends the sending side below. For a reply with neither a length nor
      // chunks, that end of stream is what tells the client the body is complete.
      if (::send(c, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0 || answer.close) break;
    }
    ::shutdown(c, SHUT_WR);
  }

  Script script_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  // Guards the recorded requests, which connection threads append to while the test may be copying
  // them. It is mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

orvalin::net::ForwardCall get_call(std::string_view target = "/items?q=a%20b") {
  orvalin::net::ForwardCall fc;
  fc.target = target;
  return fc;
}

// Each piece is preceded by its size in hex, and a zero-size chunk ends the body. 13 characters in
// pieces of 4 give chunks of 4, 4, 4 and 1; a full piece of 70000 is announced as 11170. An empty
// body gives just the final chunk. The piece size must be above zero or the loop would not
// advance.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Forward, RepliesOfEveryFramingComeBackWholeWithOnlyTheirTypeAndTheConnectionIsKeptWhenItMayBe) {
  std::string big(300 * 1024, '\0');
  // A repeating alphabet rather than one letter, so that pieces joined in the wrong order show up
  // in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    bool close;     // the server closes after the reply
    bool kept;      // the client keeps the connection for the next call
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: s=1\r\n";
  const Case cases[] = {
      {"length", head + "Content-Length: 5\r\n\r\nhello", "hello", false, true},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked("hello, chunks", 4), "hello, chunks", false, true},
      {"larger than a read", head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big, false, true},
      {"chunked, larger than a read", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big, 70000), big, false, true},
      {"ended by the close", head + "\r\nuntil the end", "until the end", true, false},
      {"Connection: close", head + "Connection: close\r\nContent-Length: 2\r\n\r\nok", "ok", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string&) { return ScriptedServer::Answer{c.reply, 0ms, c.close}; });
    boost::asio::io_context ioc;
    HttpClient client(ioc.get_executor(), server.base());
    orvalin::net::ForwardReply reply;
    // The second round shows whether the connection was reused, and, as the same reply object is
    // passed again, that its earlier contents are replaced and not added to.
    for (int round = 0; round < 2; ++round) {
      await(ioc, client.forward(get_call(), reply));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.content_type, "text/plain");
      EXPECT_EQ(reply.body.size(), c.body.size());
      // Compared as a plain truth value so that a mismatch does not print two bodies of 300 KiB.
      EXPECT_TRUE(reply.body == c.body);
      EXPECT_EQ(client.idle_connections(), c.kept ? 1u : 0u);
    }
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

TEST(Forward, TheHeadCarriesOnlyTheCallsPartsAndALineBreakInAValueSendsNothing) {
  ScriptedServer server([](const std::string&) {
    return ScriptedServer::Answer{"HTTP/1.1 204 No Content\r\n\r\n"};
  });
  boost::asio::io_context ioc;
  // The base path ends in a slash and the target begins with one; the expected request lines below
  // have a single slash where they meet.
  HttpClient client(ioc.get_executor(), server.base() + "/base/");
  orvalin::net::ForwardCall fc;
  fc.method = http::verb::patch;
  fc.target = "/api/x?y=%2F";
  fc.authorization_prefix = "Bearer ";
  fc.authorization = "T0K";
  fc.content_type = "application/json";
  fc.body = "{}";
  orvalin::net::ForwardReply reply;
  await(ioc, client.forward(fc, reply));
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  // The same call with its optional parts emptied: the expected head then has no Authorization,
  // Content-Type or Content-Length line at all, rather than empty ones.
  fc.method = http::verb::delete_;
  fc.authorization_prefix = "";
  fc.authorization = "";
  fc.content_type = "";
  fc.body = "";
  await(ioc, client.forward(fc, reply));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "PATCH /base/api/x?y=%2F HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Orvalin/1.0\r\n"
                     "Authorization: Bearer T0K\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(reqs[1], "DELETE /base/api/x?y=%2F HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Orvalin/1.0\r\n\r\n");

  // The last value needs its length spelled out, since a view made from the bare literal would
  // stop at the NUL and hold a valid token.
  const std::string_view bad_values[] = {"T0K\r\nX-Injected: 1", "T0K\n", std::string_view("T0K\0", 4)};
  for (std::string_view bad : bad_values) {
    fc.authorization_prefix = "Bearer ";
    fc.authorization = bad;
    EXPECT_THROW(await(ioc, client.forward(fc, reply)), boost::system::system_error) << bad.size();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Forward, AnUpstreamThatDoesNotAnswerInTimeFailsTheCallAndItsConnectionIsNotKept) {
  ScriptedServer server([](const std::string&) {
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1500ms};
  });
  boost::asio::io_context ioc;
  HttpClient client(ioc.get_executor(), server.base(), {1000ms, 1000ms, 200ms});
  orvalin::net::ForwardReply reply;
  const auto began = std::chrono::steady_clock::now();
  try {
    await(ioc, client.forward(get_call(), reply));
    ADD_FAILURE() << "a reply 1.5 s late was taken with a 200 ms read time-out";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::beast::error::timeout) << e.what();
  }
  // Well above the 200 ms limit to allow for a slow machine, yet below the 1500 ms pause, so a
  // call that failed only when the late reply came would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1200ms);
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(Forward, IdleConnectionsArePooledUpToTheBoundAndReused) {
  ScriptedServer server([](const std::string&) {
    // The pause keeps all five calls in flight together. With instant answers an early call could
    // finish and hand its connection to a later one, and fewer than five would be opened.
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 100ms};
  });
  boost::asio::io_context ioc;
  HttpClient client(ioc.get_executor(), server.base());
  client.set_max_idle(2);
  // Five calls at once need five connections; only two stay open for reuse afterwards.
  int done = 0;
  // Sized up front because each running call writes into its own element, so the vector must not
  // reallocate until all are done.
  std::vector<orvalin::net::ForwardReply> replies(5);
  const auto fc = get_call();
  for (auto& r : replies) {
    boost::asio::co_spawn(ioc, client.forward(fc, r), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++done;
    });
  }
  ASSERT_TRUE(orvalin::testing::run_until(ioc, [&] { return done == 5; }));
  EXPECT_EQ(server.connections(), 5);
  EXPECT_EQ(client.idle_connections(), 2u);
  for (int i = 0; i < 3; ++i) await(ioc, client.forward(fc, replies[0]));
  EXPECT_EQ(server.connections(), 5) << "calls one after another reuse a pooled connection";
  EXPECT_EQ(replies[0].body, "ok");
}

TEST(HostHeader, PortIsRemovedAndIpv6LiteralsKeepTheirBrackets) {
  // Cutting at the last colon is not enough: "[::1]" has no port, yet that cut would leave "[:".
  // The bare and bracketed forms without a port must come back unchanged, and so must an empty
  // host.
  const std::pair<const char*, const char*> cases[] = {
      {"example.org:8000", "example.org"}, {"example.org", "example.org"},  {"[::1]:8000", "[::1]"},
      {"[::1]", "[::1]"},                  {"192.168.1.4:8001", "192.168.1.4"}, {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(orvalin::net::host_without_port(host), want) << host;
}

}  // namespace
