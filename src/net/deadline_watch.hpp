// Time-outs for many connections from one timer. Each connection keeps a deadline of its own,
// which costs one clock read to move; the timer is armed for the earliest deadline only, and when
// it fires every connection past its deadline is closed (its pending operation then fails). This
// replaces a timer wait and a cancellation per read and per write on a busy connection.
//
// Threading: a watch and its entries live on one event loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvalin::net {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineWatch(const boost::asio::any_io_executor& ex);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  struct State;

  // One connection's deadline. `on_expiry` closes the connection; it is called once per deadline
  // that passes, on the loop, never from inside `expires_*`.
  class Entry {
   public:
    Entry(DeadlineWatch& watch, std::function<void()> on_expiry);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
    void expires_at(Clock::time_point at);
    void expires_never() { deadline_ = Clock::time_point::max(); }
    // Whether the last deadline passed (and the connection was closed for it); cleared when a
    // new deadline is set.
    bool expired() const { return expired_; }

   private:
    friend struct State;
    std::shared_ptr<State> state_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool expired_ = false;
    std::function<void()> on_expiry_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvalin::net
