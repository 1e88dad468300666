// `orvalin-service`, the service run on its own: it serves at CLIENT_PORT (here on loopback),
// prints the phone address with the pairing key, and a signal stops it gracefully with status 0.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/processes.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace orvalin::testing;
namespace platform = orvalin::platform;

namespace {

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The child with both of its streams collected on threads of their own, so it never blocks on a
// full pipe. Ending the object kills a child still running and waits for the readers.
struct Collected {
  std::unique_ptr<platform::ChildProcess> child;
  std::string out, err;
  std::thread out_reader, err_reader;

  explicit Collected(std::unique_ptr<platform::ChildProcess> c) : child(std::move(c)) {
    out_reader = std::thread([this] { drain(out, false); });
    err_reader = std::thread([this] { drain(err, true); });
  }
  ~Collected() {
    if (!child->exited()) child->kill();
    join();
  }
  void join() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
  void drain(std::string& into, bool error_stream) {
    char buf[4096];
    for (;;) {
      const auto n = error_stream ? child->read_error(buf, sizeof buf) : child->read_output(buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

TEST(StandaloneService, ServesAtClientPortAndStopsGracefullyOnSignal) {
  const unsigned short port = free_port();
  platform::SpawnOptions options;
  options.capture_output = true;
  options.environment = {{"CLIENT_PORT", std::to_string(port)},
                         {"MO_BIND_HOST", "127.0.0.1"},
                         {"SERVER_WS_URL", "ws://127.0.0.1:9/ws/client"},
                         {"ASR_LOCATION", "meeting"}};
  std::string error;
  auto spawned = platform::ChildProcess::spawn(ORVALIN_SERVICE_EXE, {}, error, options);
  ASSERT_TRUE(spawned) << error;
  Collected run(std::move(spawned));
  auto& child = run.child;

  const auto healthy = [&] {
    try {
      return http_request(port, "GET", "/health").status == 200;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  };
  ASSERT_TRUE(eventually(healthy, 20s));
  EXPECT_EQ(http_request(port, "GET", "/health").json().at("app"), "Orvalin");
  EXPECT_EQ(http_request(port, "GET", "/login").status, 200);

  ASSERT_TRUE(child->terminate());
  ASSERT_TRUE(child->wait_for(20s));
  run.join();
  const std::string& out = run.out;
  const std::string& err = run.err;
  const auto status = child->exit_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->by_signal);
  EXPECT_EQ(status->code, 0);

  EXPECT_NE(out.find(":" + std::to_string(port) + "/mobile?key="), std::string::npos) << out;
  EXPECT_NE(err.find("Serving on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("Orvalin shutting down..."), std::string::npos) << err;
}
