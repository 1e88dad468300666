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

#include "loop_helpers.hpp"

namespace orvalin::testing {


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
