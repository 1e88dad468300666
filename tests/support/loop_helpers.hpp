// Helpers for tests that drive coroutines on a test-owned io_context.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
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

// Keeps the loop turning for a while (lets the system show what it does on its own).
inline void run_for(boost::asio::io_context& ioc, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(2));
  }
}

// Runs one awaitable to its end on the loop and returns its result.
template <class T>
T await(boost::asio::io_context& ioc, boost::asio::awaitable<T> a,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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

inline void await(boost::asio::io_context& ioc, boost::asio::awaitable<void> a,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  if (!run_until(ioc, [&] { return finished; }, timeout)) throw std::runtime_error("awaitable did not finish");
  if (error) std::rethrow_exception(error);
}

// A loopback port with nothing listening on it (bound, then released).
inline unsigned short dead_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

// Lines of captured log text that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// CPU time this process has used so far (user and system).
inline std::chrono::microseconds process_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

}  // namespace orvalin::testing
