// The development answer server as a test's peer: bound to a free loopback port and serving on a
// thread of its own (it stops when destroyed, or at `stop`). Header only: a test program that
// uses it links orvalin_devserver.
#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "devserver.hpp"

namespace orvalin::testing {

// Quiet (no line per connection and message), and an answer's pieces follow each other at once.
inline devserver::DevServerOptions quick_answers() {
  devserver::DevServerOptions o;
  o.verbose = false;
  o.answer_delay = std::chrono::milliseconds(0);
  return o;
}

// Throws when no loopback port can be bound (a test's set-up then fails with the reason).
inline std::unique_ptr<devserver::DevServer> start_answer_server(devserver::DevServerOptions options = quick_answers()) {
  auto server = std::make_unique<devserver::DevServer>(std::move(options));
  std::string error;
  if (!server->listen("127.0.0.1", 0, error)) throw std::runtime_error("the answer server could not listen: " + error);
  server->start_thread();
  return server;
}

// Where the program's link connects to it.
inline std::string client_socket_url(const devserver::DevServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/client";
}

}  // namespace orvalin::testing
