// A second network namespace joined to this one by a veth pair, so a test can be a peer that is
// not on loopback: the host end has `host_address`, the namespace end `peer_address`, on a /30
// of their own. Needs root (CAP_NET_ADMIN); `make` says why when it cannot build one.
//
// `inside` runs a function on a thread that has entered the namespace: sockets it opens belong to
// the namespace, while the rest of the process (and the service under test) stays outside.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace orvalin::security_testing {

class NetNs {
 public:
  // nullptr with `why` filled when the namespace cannot be made (not root, no `ip`, ...).
  static std::unique_ptr<NetNs> make(std::string& why);
  ~NetNs();  // deletes the namespace and the veth pair

  const std::string& name() const { return name_; }
  std::string host_address;  // this side, reachable from the namespace
  std::string peer_address;  // the namespace side
  std::string other_peer_address;  // a second address of the namespace side: another device

  // Runs `fn` on a thread inside the namespace and waits for it; exceptions come back.
  void inside(const std::function<void()>& fn) const;

 private:
  NetNs() = default;
  std::string name_, host_link_;
};

// The answer to one HTTP request.
using Reply = testing::HttpResult;

// One HTTP/1.1 request to address:port, sent with `host` as Host (empty: "address:port").
Reply http_call(const std::string& address, unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = "", std::map<std::string, std::string> headers = {},
                const std::string& host = "");

// A WebSocket opening handshake; the first text frame on success, else nullopt with the
// status of the refusal in `status`.
std::optional<std::string> ws_open(const std::string& address, unsigned short port, const std::string& target,
                                   std::map<std::string, std::string> headers, int& status);

}  // namespace orvalin::security_testing
