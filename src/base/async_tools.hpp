// Small coroutine tools for the service's single-threaded event loop.
//
// Both classes are used only from the loop's thread; neither takes a lock.
#pragma once
#include "base/names.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <list>
#include <optional>

namespace orvalin {

// Unbounded FIFO with an awaitable pop (one consumer).
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(asio::any_io_executor ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  void push(T value) {
    items_.push_back(std::move(value));
    timer_.cancel();
  }

  // Waits for the next item; throws on cancellation of the awaiting coroutine.
  asio::awaitable<T> pop() {
    while (items_.empty()) {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    }
    T value = std::move(items_.front());
    items_.pop_front();
    co_return value;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<T> items_;
  asio::steady_timer timer_;
};

// Lets one coroutine at a time through a section that waits (switches, stop).
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (m_) m_->unlock(); }
   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    asio::steady_timer waiter(ex_, std::chrono::steady_clock::time_point::max());
    waiters_.push_back(&waiter);
    auto it = std::prev(waiters_.end());
    co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    if (granted_ != &waiter) {
      // Cancelled before being granted.
      waiters_.erase(it);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    granted_ = nullptr;
    co_return Guard(this);
  }

 private:
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    asio::steady_timer* next = waiters_.front();
    waiters_.pop_front();
    granted_ = next;  // the lock passes straight to the next waiter
    next->cancel();
  }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::list<asio::steady_timer*> waiters_;
  asio::steady_timer* granted_ = nullptr;
};

}  // namespace orvalin
