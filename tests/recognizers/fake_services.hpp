// Loopback stand-ins for the cloud recognition services, speaking their protocols: a WebSocket
// service (DashScope realtime, Deepgram listen) and an HTTP service (OpenAI transcription). They
// record everything a client sends and answer as scripted. Both run on the test's io_context,
// listen on 127.0.0.1 only, and are driven with `run_until`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::testing {

// Runs the loop until `done()` or the time-out; whether `done()` became true.
template <class Pred>
bool run_until(boost::asio::io_context& ioc, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void run_for(boost::asio::io_context& ioc, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(2));
  }
}

// Runs one awaitable to its end on the loop and returns its result (rethrows its exception).
template <class T>
T await(boost::asio::io_context& ioc, boost::asio::awaitable<T> a,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
void await(boost::asio::io_context& ioc, boost::asio::awaitable<void> a,
           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lines of `log` that contain `needle`.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle);

// A loopback port with nothing listening on it.
unsigned short dead_port();

using Clock = std::chrono::steady_clock;

class FakeWsService {
 public:
  struct Received {
    bool binary = false;
    std::string data;
    Clock::time_point at;
  };
  struct Connection {
    int id = 0;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<Received> received;
    bool open = false;
    int pings = 0;
    Clock::time_point opened_at;
    struct Io;
    std::shared_ptr<Io> io;
  };

  explicit FakeWsService(boost::asio::io_context& ioc);
  ~FakeWsService();

  unsigned short port() const { return port_; }
  std::string base(const std::string& scheme = "ws") const;

  // Upgrades are answered with this HTTP status instead of being accepted.
  std::optional<int> reject_status;
  // Called for every message received, after it is recorded.
  std::function<void(Connection&, const Received&)> on_receive;

  const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
  int attempts() const { return attempts_; }
  int open_connections() const;
  Connection& connection(int id) { return *connections_.at(static_cast<std::size_t>(id - 1)); }

  void send_text(int id, std::string text);
  // Closing handshake with `code`.
  void close(int id, unsigned short code = 1000);
  // Drops the TCP connection without a closing handshake.
  void drop(int id);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> c, boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> writer(std::shared_ptr<Connection> c);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  int attempts_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<bool> alive_;
};

class FakeHttpService {
 public:
  struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body = R"({"text": ""})";
  };

  explicit FakeHttpService(boost::asio::io_context& ioc);
  ~FakeHttpService();

  unsigned short port() const { return port_; }
  std::string base() const;

  // The answer to each request; while `hang` is set, requests get no answer at all.
  std::function<Reply(const Request&)> respond;
  bool hang = false;

  const std::vector<Request>& requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(int id, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  int connections_ = 0;
  std::vector<Request> requests_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::shared_ptr<bool> alive_;
};

}  // namespace orvalin::testing

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <stdexcept>

template <class T>
T orvalin::testing::await(boost::asio::io_context& ioc, boost::asio::awaitable<T> a, std::chrono::milliseconds timeout) {
  std::optional<T> result;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result = std::move(v);
    finished = true;
  });
  if (!run_until(ioc, [&] { return finished; }, timeout)) throw std::runtime_error("awaitable did not finish");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
