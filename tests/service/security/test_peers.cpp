// Careless or hostile peers against the real program: connections that never finish a request,
// one address off loopback holding many, a flood of half-sent connections that would use up a
// lowered open-file limit, and an unpaired device declaring huge bodies. Loopback (and a paired
// phone) must keep being answered through all of it, calmly.
#include "harness.hpp"
#include "netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {
using namespace orvalin::launcher::testing;
using orvalin::security_testing::NetNs;
using Clock = std::chrono::steady_clock;

// A socket to address:port with "GET / HT" sent and nothing more; -1 when connect failed.
// `wait`: false leaves a loopback connect under way (non-blocking) so thousands go out quickly.
int half_sent(const std::string& address, unsigned short port, bool wait = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (wait) (void)::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
  return fd;
}

// Whether the server closed the socket within `limit` (end of stream or reset).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The status line of a request on a new connection, or "" when nothing came within `limit`.
// `source`: the local address to send from (empty: any); `extra`: header lines, each ending "\r\n".
std::string status_line(const std::string& address, unsigned short port, const std::string& target,
                        std::chrono::milliseconds limit, const std::string& source = "", const std::string& extra = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return "";
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const auto end = Clock::now() + limit;
  const auto left = [&] {
    return std::max<int>(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
    pollfd w{fd, POLLOUT, 0};
    if (::poll(&w, 1, left()) == 1) {
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + extra + "Connection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      while (got.find("\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, left()) != 1) break;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// A figure of /proc/PID/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// `count` connections to address:port that each declare a body of `declared` bytes and then send
// all of it but the last byte, as fast as the server takes it, for at most `span`. Returns the
// sockets (still open on this side) and the bytes sent.
std::pair<std::vector<int>, std::uint64_t> body_flood(const std::string& address, unsigned short port, int count,
                                                       std::uint64_t declared, std::chrono::milliseconds span) {
  std::vector<int> fds;
  std::vector<std::uint64_t> left;
  const std::string head = "POST /api/asr_text HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      continue;
    }
    (void)::send(s, head.data(), head.size(), MSG_NOSIGNAL);
    ::fcntl(s, F_SETFL, O_NONBLOCK);
    fds.push_back(s);
    left.push_back(declared - 1);
  }
  const std::string chunk(256 * 1024, 'x');
  std::uint64_t sent = 0;
  const auto end = Clock::now() + span;
  bool busy = true;
  while (busy && Clock::now() < end) {
    busy = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (left[i] == 0) continue;
      const ssize_t n = ::send(fds[i], chunk.data(), std::min<std::uint64_t>(chunk.size(), left[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        left[i] -= static_cast<std::uint64_t>(n);
        sent += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        left[i] = 0;  // refused and closed by the server
        continue;
      }
      busy = true;
    }
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {fds, sent};
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class PeersTest : public ::testing::Test {
 protected:
  void start(ProgramOptions options = {}) {
    port = free_ports();
    program = std::make_unique<Program>(scratch, port, std::move(options));
    ASSERT_TRUE(program->wait_healthy(port)) << program->dump();
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
  }
  std::size_t log_lines_with(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : program->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  Scratch scratch;
  unsigned short port = 0;
  std::unique_ptr<Program> program;
  std::vector<int> held;
};

TEST_F(PeersTest, HalfSentRequestsAreClosedAfterTheHeaderTimeOut) {
  start();
  const auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) held.push_back(half_sent("127.0.0.1", port));
  std::this_thread::sleep_for(7s);
  for (int fd : held) EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(0))) << "closed before its time";
  for (int fd : held) EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(6000))) << "held past the header time-out";
  EXPECT_LT(Clock::now() - t0, 13s);
  EXPECT_EQ(status_line("127.0.0.1", port, "/health", std::chrono::milliseconds(2000)), "HTTP/1.1 200 OK");
}

TEST_F(PeersTest, AnAddressBeyondItsCapIsRefusedAtAcceptWhileLoopbackIsAnswered) {
  std::string why;
  auto ns = NetNs::make(why);
  if (!ns) GTEST_SKIP() << "no second network namespace: " << why;
  ProgramOptions o;
  o.env["MO_BIND_HOST"] = "0.0.0.0";
  start(o);
  const std::string host = ns->host_address;
  int extra = -1;
  ns->inside([&] {
    for (int i = 0; i < 64; ++i) held.push_back(half_sent(host, port));
    extra = half_sent(host, port);
  });
  ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_within(extra, std::chrono::milliseconds(2000))) << "the 65th connection was kept";
  ::close(extra);
  for (int fd : held) EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(0)));
  EXPECT_EQ(status_line("127.0.0.1", port, "/health", std::chrono::milliseconds(2000)), "HTTP/1.1 200 OK");

  // One of the 64 gone: the address may open another, which is served (refused for want of the key).
  ::close(held.back());
  held.pop_back();
  std::string answer;
  ASSERT_TRUE(wait_until(
      [&] {
        ns->inside([&] { answer = status_line(host, port, "/health", std::chrono::milliseconds(2000)); });
        return !answer.empty();
      },
      5s));
  EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden");
  // The line is written as the 65th connection is refused; on a busy machine it may still be on its
  // way through the program's output when the probes are done.
  const std::string refusing = "Refusing connections from " + ns->peer_address;
  EXPECT_TRUE(program->wait_for_line(refusing, std::chrono::milliseconds(5000))) << program->dump();
  EXPECT_EQ(log_lines_with(refusing), 1u) << program->dump();
}

TEST_F(PeersTest, AFloodBeyondTheOpenFileLimitLeavesLoopbackAnsweredAndTheProcessCalm) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2200) GTEST_SKIP() << "this test needs 2,200 open files";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  ProgramOptions o;
  o.open_file_limit = 1024;
  start(o);
  EXPECT_TRUE(program->wait_for_line("Open-file limit: 1024;", std::chrono::milliseconds(0))) << program->dump();
  const std::size_t lines_before = program->lines().size();
  for (int i = 0; i < 1500; ++i) held.push_back(half_sent("127.0.0.1", port, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int fd : held) (void)::send(fd, "GET / HT", 8, MSG_NOSIGNAL);

  const double cpu0 = cpu_seconds(program->pid());
  const auto w0 = Clock::now();
  int answered = 0, probes = 0;
  while (Clock::now() - w0 < 5s) {
    ++probes;
    const auto t = Clock::now();
    const std::string line = status_line("127.0.0.1", port, "/health", std::chrono::milliseconds(1000));
    EXPECT_EQ(line, "HTTP/1.1 200 OK") << "probe " << probes;
    answered += line == "HTTP/1.1 200 OK" && Clock::now() - t < 1s;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double cpu = (cpu_seconds(program->pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
  EXPECT_EQ(answered, probes);
  EXPECT_LT(cpu, 0.25) << "the program spun during the flood";
  // The start-up still logs its own lines meanwhile; the flood itself is worth a line or two.
  std::size_t about_connections = 0;
  const auto lines = program->lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    about_connections += lines[i].find("accept") != std::string::npos || lines[i].find("onnections") != std::string::npos;
  }
  EXPECT_LE(about_connections, 2u) << program->dump();
  EXPECT_LE(lines.size() - lines_before, 40u) << program->dump();
}

// A device off loopback without the key opens 64 connections, each declaring a 16 MiB body and
// sending all of it but the last byte: it is refused from its headers, so the program holds none
// of it, while a paired phone (another device) keeps being answered.
TEST_F(PeersTest, AnUnpairedBodyFloodHoldsNoMemoryAndThePairedPhoneIsServed) {
  std::string why;
  auto ns = NetNs::make(why);
  if (!ns) GTEST_SKIP() << "no second network namespace: " << why;
  ProgramOptions o;
  o.env["MO_BIND_HOST"] = "0.0.0.0";
  start(o);
  const std::string url = orvalin::testing::http_request_at("127.0.0.1", port, "GET", "/api/lan_url").json().at("url").as_string().c_str();
  const std::string key = url.substr(url.find("key=") + 4);
  ASSERT_FALSE(key.empty()) << url;
  const std::string host = ns->host_address;
  const std::string phone_headers = "Cookie: orvalin_key=" + key + "\r\n";
  std::string first;
  ns->inside([&] { first = status_line(host, port, "/health", 2000ms, ns->other_peer_address, phone_headers); });
  ASSERT_EQ(first, "HTTP/1.1 200 OK");

  const std::uint64_t before = status_bytes(program->pid(), "VmRSS");
  std::atomic<bool> flooding{true};
  std::uint64_t sent = 0;
  std::thread flood([&] {
    ns->inside([&] {
      auto [fds, n] = body_flood(host, port, 64, 16u << 20, 8000ms);
      sent = n;
      held.insert(held.end(), fds.begin(), fds.end());
    });
    flooding = false;
  });
  int probes = 0, answered = 0;
  std::uint64_t peak = before;
  ns->inside([&] {
    while (flooding || probes < 4) {
      ++probes;
      answered += status_line(host, port, "/health", 2000ms, ns->other_peer_address, phone_headers) == "HTTP/1.1 200 OK";
      peak = std::max(peak, status_bytes(program->pid(), "VmRSS"));
      std::this_thread::sleep_for(250ms);
    }
  });
  flood.join();
  std::this_thread::sleep_for(500ms);
  peak = std::max({peak, status_bytes(program->pid(), "VmRSS"), status_bytes(program->pid(), "VmHWM")});
  RecordProperty("resident_growth_mib", static_cast<int>((peak - before) >> 20));
  EXPECT_LT(peak - before, 64u << 20) << "resident " << (before >> 20) << " MiB before, " << (peak >> 20)
                                      << " MiB at the peak; " << (sent >> 20) << " MiB were sent";
  EXPECT_EQ(answered, probes) << "the paired phone was refused during the flood";
  EXPECT_EQ(status_line("127.0.0.1", port, "/health", 2000ms), "HTTP/1.1 200 OK");
}

// DNS rebinding through this machine's own name: a page served as http://NAME.local:PORT whose
// name is then pointed at 127.0.0.1 sends Host NAME.local and an Origin equal to it. From loopback
// only addresses and "localhost" are taken as Host, so it learns neither the key nor the history
// and binds nothing.
TEST_F(PeersTest, ThisMachinesOwnNameAsHostFromLoopbackIsRefused) {
  start();
  char own[256] = {};
  ::gethostname(own, sizeof own - 1);
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, target, host;
    int status;
  };
  const std::vector<Case> cases{
      {"GET", "/api/lan_url", std::string(own) + ".local:" + p, 403},
      {"GET", "/api/lan_url", std::string(own) + ":" + p, 403},
      {"GET", "/api/history", std::string(own) + ".local:" + p, 403},
      {"POST", "/api/interview/bind", std::string(own) + ".local:" + p, 403},
      {"GET", "/interview", std::string(own) + ".local:" + p, 403},
      {"GET", "/api/lan_url", "127.0.0.1:" + p, 200},
      {"GET", "/api/lan_url", "localhost:" + p, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    const auto r = orvalin::testing::http_request_at(
        "127.0.0.1", port, c.method, c.target, c.method == "POST" ? R"({"session_id": "s1", "token": "rebound"})" : "",
        {{"Origin", "http://" + c.host}, {"Content-Type", "application/json"}}, c.host);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("key="), std::string::npos) << r.body;
    }
  }
}

}  // namespace
