/*
 * Builds a second network namespace with `ip` commands and sends HTTP and WebSocket requests that
 * can originate there. A caller obtains a NetNs from make, hands a function to inside, and calls
 * http_call or ws_open within it, so their sockets are created on the thread that has joined the
 * namespace. Names derived from the process id tie setup, entry and removal together.
 */
#include "netns.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <thread>

namespace orvalin::security_testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Runs a shell command; its exit status, with its merged output in `out`.
int run(const std::string& command, std::string* out = nullptr) {
  // popen connects only standard output, so the redirect is needed to get error messages into the
  // text that make reports.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string text;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // The output has been read to its end, so the command cannot block on a full pipe while it is
  // waited for. The result is a wait status: exit code 1 reads as 256 on Linux, so callers only
  // compare with 0.
  const int status = ::pclose(p);
  if (out) *out = text;
  return status;
}
}  // namespace

std::unique_ptr<NetNs> NetNs::make(std::string& why) {
  if (::geteuid() != 0) {
    why = "a network namespace needs root";
    return nullptr;
  }
  // Owned from the start, so an early return runs the destructor. make_unique cannot be used
  // because the constructor is private.
  std::unique_ptr<NetNs> ns(new NetNs);
  // Per process, so parallel test runs do not share names or addresses.
  const long pid = ::getpid();
  ns->name_ = "orvsec" + std::to_string(pid);
  // Linux limits interface names to 15 characters; four letters and at most eight digits make 12.
  ns->host_link_ = "orvh" + std::to_string(pid % 100000000);
  const std::string peer_link = "orvp" + std::to_string(pid % 100000000);
  const std::string net = "10.213." + std::to_string((pid >> 6) & 255) + ".";
  // Gives the process a block of four addresses. For pid 5000 the third octet is 5000 >> 6 = 78
  // and base is 8 * 4 = 32, so the host ends in 33 and the peer in 34. The largest base, 252,
  // still fits in an octet.
  const int base = static_cast<int>(pid & 63) * 4;
  ns->host_address = net + std::to_string(base + 1);
  ns->peer_address = net + std::to_string(base + 2);
  ns->other_peer_address = "10.214." + std::to_string((pid >> 6) & 255) + "." + std::to_string(base + 2);
  // Clears leftovers of an earlier process with the same pid. Failure is normal when there are
  // none, so the result is ignored.
  run("ip netns del " + ns->name_);
  run("ip link del " + ns->host_link_);
  // Order matters: the peer link is moved before it gets its address, since the move drops
  // addresses. The route comes last because it needs the host link up; the second peer address
  // lies outside the /30 and is unreachable without it.
  const std::string steps[] = {
      "ip netns add " + ns->name_,
      "ip link add " + ns->host_link_ + " type veth peer name " + peer_link,
      "ip link set " + peer_link + " netns " + ns->name_,
      "ip addr add " + ns->host_address + "/30 dev " + ns->host_link_,
      "ip link set " + ns->host_link_ + " up",
      "ip netns exec " + ns->name_ + " ip addr add " + ns->peer_address + "/30 dev " + peer_link,
      "ip netns exec " + ns->name_ + " ip link set " + peer_link + " up",
      "ip netns exec " + ns->name_ + " ip link set lo up",
      "ip netns exec " + ns->name_ + " ip addr add " + ns->other_peer_address + "/32 dev " + peer_link,
      "ip route add " + ns->other_peer_address + "/32 dev " + ns->host_link_,
  };
  for (const auto& step : steps) {
    std::string out;
    if (run(step, &out) != 0) {
      why = "'" + step + "' failed: " + out;
      return nullptr;  // the destructor removes what was made
    }
  }
  return ns;
}

NetNs::~NetNs() {
  if (!name_.empty()) run("ip netns del " + name_);
  if (!host_link_.empty()) run("ip link del " + host_link_);
}

void NetNs::inside(const std::function<void()>& fn) const {
  // An exception that left the thread function would terminate the process, so it is stored here
  // and thrown again in the caller after the join.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open the namespace " + name_);
      // Only this thread moves: a network namespace is a per-thread attribute.
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("setns failed");
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

Reply http_call(const std::string& address, unsigned short port, const std::string& method, const std::string& target,
                const std::string& body, std::map<std::string, std::string> headers, const std::string& host) {
  return testing::http_request_at(address, port, method, target, body, std::move(headers), host);
}

std::optional<std::string> ws_open(const std::string& address, unsigned short port, const std::string& target,
                                   std::map<std::string, std::string> headers, int& status) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(tcp::endpoint(asio::ip::make_address(address), port));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, address + ":" + std::to_string(port), target, ec);
  // Copied before the error check, so a refused handshake still reports its HTTP status. If the
  // handshake succeeds but no frame can be read, the result is nullopt with status 101.
  status = static_cast<int>(res.result_int());
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) return std::nullopt;
  std::string first = beast::buffers_to_string(buffer.data());
  ws.close(websocket::close_code::normal, ec);
  return first;
}

}  // namespace orvalin::security_testing
