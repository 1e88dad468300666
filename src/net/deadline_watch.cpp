#include "net/deadline_watch.hpp"

#include <algorithm>

namespace orvalin::net {

struct DeadlineWatch::State : std::enable_shared_from_this<DeadlineWatch::State> {
  explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}

  boost::asio::steady_timer timer;
  Entry* first = nullptr;
  Clock::time_point armed_at = Clock::time_point::max();
  std::uint64_t turn = 0;  // which arming the pending wait belongs to

  void arm(Clock::time_point at) {
    armed_at = at;
    const std::uint64_t mine = ++turn;
    timer.expires_at(at);  // a wait armed for later ends as cancelled and is ignored
    timer.async_wait([weak = weak_from_this(), mine](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || mine != self->turn) return;
      self->fire();
    });
  }

  // Closes what is past its deadline and arms the timer for the earliest deadline left.
  void fire() {
    armed_at = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Entry* e = first; e != nullptr;) {
      Entry* after = e->next_;
      if (e->deadline_ <= now) {
        e->deadline_ = Clock::time_point::max();
        e->expired_ = true;
        if (e->on_expiry_) e->on_expiry_();
      } else {
        next = std::min(next, e->deadline_);
      }
      e = after;
    }
    if (next != Clock::time_point::max()) arm(next);
  }
};

DeadlineWatch::DeadlineWatch(const boost::asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

DeadlineWatch::~DeadlineWatch() {
  // Entries that outlive the watch keep their deadlines but are no longer closed for them.
  state_->armed_at = Clock::time_point::min();
  state_->turn++;
  state_->timer.cancel();
}

DeadlineWatch::Entry::Entry(DeadlineWatch& watch, std::function<void()> on_expiry)
    : state_(watch.state_), on_expiry_(std::move(on_expiry)) {
  next_ = state_->first;
  if (next_ != nullptr) next_->prev_ = this;
  state_->first = this;
}

DeadlineWatch::Entry::~Entry() {
  if (prev_ != nullptr) prev_->next_ = next_;
  else state_->first = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  // The last connection gone: a pending wait would keep the loop from running out of work (a
  // server stopping would wait for it, up to the longest time-out).
  if (state_->first == nullptr && state_->armed_at != Clock::time_point::max() &&
      state_->armed_at != Clock::time_point::min()) {
    state_->armed_at = Clock::time_point::max();
    state_->turn++;
    state_->timer.cancel();
  }
}

void DeadlineWatch::Entry::expires_at(Clock::time_point at) {
  deadline_ = at;
  expired_ = false;
  // Deadlines that move later leave the timer as it is: when it fires it finds them not due and
  // arms itself for the earliest one.
  if (at < state_->armed_at) state_->arm(at);
}

}  // namespace orvalin::net
