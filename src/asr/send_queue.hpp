// The bounded queue between the voice pump and a streaming recognizer's sending task.
//
// The pump must never wait for the network, so `try_push` never waits: a full queue refuses the
// frame and the caller decides what a drop means. The sending task waits for frames with a time
// limit (or none); `wake` ends every wait at once, which is how a stopping recognizer gets its
// sender to look at its flags again.
//
// Threading: one event loop; nothing here takes a lock.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>

namespace orvalin::asr {

class SendQueue {
 public:
  SendQueue(boost::asio::any_io_executor ex, std::size_t capacity);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // False, and the frame is not kept, when `capacity` frames are already waiting.
  bool try_push(std::string frame);
  std::optional<std::string> try_pop();

  // The next frame; nullopt when `timeout` passed or `wake` was called first. `wait_forever`
  // waits without a time limit.
  static constexpr std::chrono::steady_clock::duration wait_forever = std::chrono::steady_clock::duration::max();
  boost::asio::awaitable<std::optional<std::string>> pop_for(std::chrono::steady_clock::duration timeout);

  // Ends every `pop_for` under way; each returns nullopt and takes no frame.
  void wake();

  std::size_t size() const { return frames_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::deque<std::string> frames_;
  std::list<boost::asio::steady_timer*> waiters_;
  std::uint64_t wakes_ = 0;
};

}  // namespace orvalin::asr
