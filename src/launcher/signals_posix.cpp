/*
 * Carries each stop signal from the handler to ordinary code as one byte holding the signal
 * number. The pipe's read end has two users, and a byte goes to whichever reads it first:
 * `react_to_pending_signal` looks once and returns, while `ServerSignalWatch` waits through Asio.
 * The watch only borrows the descriptor, so the direct look works again after it. Both find
 * nothing until `_install_signal_handlers` has made the pipe.
 */
#include "launcher/signals.hpp"
#include "launcher/cleanup.hpp"
#include "platform/spawn_descriptors.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace orvalin::launcher {
namespace {
int g_pipe[2] = {-1, -1};

// Limited to `write`, which is allowed in a signal handler. `errno` is restored because the
// interrupted code may be about to read it. On a full pipe the byte is dropped, but earlier ones
// are still waiting to be read.
extern "C" void note_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

std::optional<int> take_pending_signal() {
  if (g_pipe[0] < 0) return std::nullopt;
  unsigned char byte = 0;
  while (true) {
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// The handler's pipe: closed on exec (no child inherits it), and non-blocking at both ends, so a
// handler never waits on a full pipe and a look for a pending signal never waits on an empty one.
bool make_signal_pipe(int fds[2]) {
  if (!platform::make_cloexec_pipe(fds)) return false;
  for (int i = 0; i < 2; ++i) {
    const int flags = ::fcntl(fds[i], F_GETFL);
    if (flags < 0 || ::fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      return false;
    }
  }
  return true;
}
}  // namespace

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void _install_signal_handlers() {
  // The pipe must exist before the handlers that write to it; a repeated call keeps the one
  // already made.
  if (g_pipe[0] < 0 && !make_signal_pipe(g_pipe)) return;
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void react_to_pending_signal() {
  if (auto sig = take_pending_signal()) {
    _cleanup_children();
    end_by_signal(*sig);
  }
}

void block_stop_signals_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_by_signal(int sig) {
  std::fflush(nullptr);
  if (::signal(sig, SIG_DFL) != SIG_ERR) {
    // A blocked signal would stay pending and `raise` would return, so it is unblocked first.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------------

struct ServerSignalWatch::Impl {
  boost::asio::posix::stream_descriptor pipe;
  std::function<void()> on_signal;
  // 0 stands for none, as no signal has that number. With SIGINT (2) followed by SIGTERM (15) the
  // exchange succeeds only once: `first` stays 2, yet `on_signal` runs for both.
  std::atomic<int> first{0};
  unsigned char byte = 0;

  Impl(boost::asio::io_context& ioc, std::function<void()> cb) : pipe(ioc), on_signal(std::move(cb)) {}

  void arm() {
    pipe.async_read_some(boost::asio::buffer(&byte, 1), [this](const boost::system::error_code& ec, std::size_t n) {
      // Leaves without touching a member: the watch's destructor cancels the read, and `Impl` may
      // be gone when this runs.
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec && n == 1) {
        int expected = 0;
        first.compare_exchange_strong(expected, static_cast<int>(byte));
        on_signal();
      }
      if (!ec || ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) arm();
    });
  }
};

ServerSignalWatch::ServerSignalWatch(boost::asio::io_context& ioc, std::function<void()> on_signal)
    : impl_(std::make_unique<Impl>(ioc, std::move(on_signal))) {
  if (g_pipe[0] < 0) return;  // handlers not installed: nothing to watch
  boost::system::error_code ec;
  impl_->pipe.assign(g_pipe[0], ec);
  if (!ec) impl_->arm();
}

ServerSignalWatch::~ServerSignalWatch() {
  // The pipe outlives the watch: signals after the server has stopped still reach the reaction.
  if (impl_->pipe.is_open()) {
    boost::system::error_code ignored;
    impl_->pipe.cancel(ignored);
    // Hands the descriptor back unclosed; otherwise destroying `pipe` would close `g_pipe[0]`.
    impl_->pipe.release();
  }
}

std::optional<int> ServerSignalWatch::received() const {
  const int sig = impl_->first.load();
  return sig ? std::optional<int>(sig) : std::nullopt;
}

}  // namespace orvalin::launcher
