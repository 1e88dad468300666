// Test fixtures shared by the service-level tests.
#pragma once
#include "service/service.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <boost/asio/post.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orvalin::testing {

// Redirects file descriptor 2 into a temporary file for its lifetime; `text()` reads it so far.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;
  // Waits up to `timeout` for `needle` to appear.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int saved_fd_ = -1;
  std::filesystem::path path_;
};

// A temporary folder removed on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// The service on 127.0.0.1 with an OS-assigned port, run on its own thread.
class ServiceFixture {
 public:
  explicit ServiceFixture(service::ServiceServer::Options options);
  ~ServiceFixture();
  unsigned short port() const { return port_; }
  // Runs `fn` on the service's loop and waits for it.
  template <class F>
  auto on_loop(F fn) -> decltype(fn(std::declval<service::Service&>()));
  service::Service& service() { return *server_->service(); }
  void stop();

 private:
  std::unique_ptr<service::ServiceServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Default options for a test service: no real devices, the given settings.
service::ServiceServer::Options test_options(service::Settings settings = {},
                                             std::optional<service::Folders> folders = std::nullopt);

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  boost::json::value json() const;
};

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", std::map<std::string, std::string> headers = {});
// The same to address:port, sent with `host` as Host (empty: "address:port").
HttpResult http_request_at(const std::string& address, unsigned short port, const std::string& method,
                           const std::string& target, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}, const std::string& host = "");

// A blocking WebSocket client for /ws/mobile.
class WsPage {
 public:
  WsPage(unsigned short port, const std::string& target = "/ws/mobile",
         std::map<std::string, std::string> headers = {});
  ~WsPage();
  // The voice runtime's state ("runtime_state", told on connect and on every change) is skipped
  // unless a test follows it.
  bool skip_runtime_state = true;
  // The next text frame, or nullopt after `timeout`.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next event other than a live level ("audio_level"), or nullopt after `timeout`.
  std::optional<boost::json::value> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  // Drops the TCP connection without a closing handshake.
  void vanish();

 private:
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class F>
auto ServiceFixture::on_loop(F fn) -> decltype(fn(std::declval<service::Service&>())) {
  using R = decltype(fn(std::declval<service::Service&>()));
  std::promise<std::conditional_t<std::is_void_v<R>, int, R>> p;
  auto fut = p.get_future();
  boost::asio::post(server_->service()->io(), [&] {
    if constexpr (std::is_void_v<R>) {
      fn(service());
      p.set_value(0);
    } else {
      p.set_value(fn(service()));
    }
  });
  if constexpr (std::is_void_v<R>) {
    fut.get();
  } else {
    return fut.get();
  }
}

// Polls `pred` until true or `timeout`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace orvalin::testing
