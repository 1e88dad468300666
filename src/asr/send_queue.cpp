#include "asr/send_queue.hpp"
#include "base/names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalin::asr {

SendQueue::SendQueue(asio::any_io_executor ex, std::size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}

SendQueue::~SendQueue() { wake(); }

bool SendQueue::try_push(std::string frame) {
  if (frames_.size() >= capacity_) return false;
  frames_.push_back(std::move(frame));
  for (auto* t : waiters_) t->cancel();
  return true;
}

std::optional<std::string> SendQueue::try_pop() {
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

asio::awaitable<std::optional<std::string>> SendQueue::pop_for(std::chrono::steady_clock::duration timeout) {
  if (!frames_.empty()) co_return try_pop();
  asio::steady_timer timer(ex_);
  if (timeout == wait_forever) timer.expires_at(asio::steady_timer::time_point::max());
  else timer.expires_after(timeout);
  // The registration ends with this frame, also when the frame is destroyed without resuming
  // (its event loop going away), so `wake` never reaches a timer that is gone.
  struct Registration {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator at;
    ~Registration() { list.erase(at); }
  } registration{waiters_, waiters_.insert(waiters_.end(), &timer)};
  const std::uint64_t woken_before = wakes_;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken to look at its flags: a sender that is being retired must not take a frame.
  if (wakes_ != woken_before) co_return std::nullopt;
  co_return try_pop();
}

void SendQueue::wake() {
  ++wakes_;
  for (auto* t : waiters_) t->cancel();
}

}  // namespace orvalin::asr
