// One background coroutine on the service loop that its owner starts, cancels and waits for.
//
// `start` spawns the body under the task's own cancellation slot; `cancel` marks the task and
// cancels whatever the body awaits, and a body that has not begun yet never runs; `wait` returns
// once the body has ended (at once when nothing runs), `wait_for` gives up at a deadline and
// says whether the end came. The body's end is told to `on_end` with the exception it ended with,
// if any. A task runs one body at a time and can be started again once it has ended.
//
// Used only from the loop's thread; no lock. The body may outlive the `Task` object: what they
// share is kept alive by both, so the owner ends (or waits for) a running body itself.
#pragma once
#include "base/names.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace orvalin {

class Task {
 public:
  using Clock = std::chrono::steady_clock;
  using EndFn = std::function<void(std::exception_ptr)>;

  explicit Task(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;

  // Runs `body()` (a callable returning `asio::awaitable<void>`, kept until the body ends).
  // Refused (false) while a body still runs.
  template <class Body>
  bool start(Body body, EndFn on_end = {}) {
    if (running()) return false;
    auto run = std::make_shared<Run>();
    run_ = run;
    asio::co_spawn(
        ex_,
        [run, body = std::move(body)]() mutable -> asio::awaitable<void> {
          if (run->cancelled) co_return;  // cancelled before it began
          co_await body();
        },
        asio::bind_cancellation_slot(run->signal.slot(), [run, on_end = std::move(on_end)](std::exception_ptr e) {
          run->end();
          if (on_end) on_end(e);
        }));
    return true;
  }

  // Asks the running body to end: `cancelled()` turns true and what it awaits is cancelled with
  // `how`. With `cancellation_type::none` the task is only marked, for a body whose owner
  // interrupts it in its own way (a link closed with a handshake before its reads are dropped).
  void cancel(asio::cancellation_type how = asio::cancellation_type::all) {
    if (!running()) return;
    run_->cancelled = true;
    if (how != asio::cancellation_type::none) run_->signal.emit(how);
  }

  bool running() const { return run_ && !run_->ended; }
  // True once the current (or last) body was cancelled.
  bool cancelled() const { return run_ && run_->cancelled; }

  // Returns once the body has ended. The waiter's own cancellation does not cut the wait short:
  // the end comes because the owner ended the body; `wait_for` is the bounded form.
  asio::awaitable<void> wait() { co_await wait_until(ex_, run_, Clock::time_point::max()); }

  // As `wait`, giving up after `limit`; true when the body has ended.
  asio::awaitable<bool> wait_for(Clock::duration limit) {
    co_return co_await wait_until(ex_, run_, Clock::now() + limit);
  }

 private:
  struct Run {
    asio::cancellation_signal signal;
    std::list<asio::steady_timer*> waiters;
    bool cancelled = false;
    bool ended = false;

    void end() {
      ended = true;
      for (asio::steady_timer* w : waiters) w->cancel();
    }
  };

  static asio::awaitable<bool> wait_until(asio::any_io_executor ex, std::shared_ptr<Run> run,
                                          Clock::time_point deadline) {
    if (!run || run->ended) co_return true;
    asio::steady_timer waiter(ex, deadline);
    run->waiters.push_back(&waiter);
    struct Leave {
      Run& run;
      std::list<asio::steady_timer*>::iterator at;
      ~Leave() { run.waiters.erase(at); }
    } leave{*run, std::prev(run->waiters.end())};
    while (!run->ended && Clock::now() < deadline) {
      co_await waiter.async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    co_return run->ended;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Run> run_;
};

}  // namespace orvalin
