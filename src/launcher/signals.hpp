// The client's reaction to SIGTERM and SIGINT (not on Windows, where nothing is installed).
//
// The handler itself only notes the signal (one byte on a self-pipe); the reaction runs as
// ordinary code on the main thread: during start-up `react_to_pending_signal` runs the clean-up
// and ends the process by that signal; while the blocking server runs on the main thread, a
// `ServerSignalWatch` turns the signal into the server's graceful stop, and the launcher ends the
// process by the signal after its own clean-up and "Stopped".
#pragma once
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace orvalin::launcher {

// The client writes to its streams and sockets knowing they may be gone: a closed pipe must give
// an error to ignore, not end the process before its clean-up (children get the default back).
void ignore_broken_pipe_signal();

// `_install_signal_handlers`: once, on the main thread. A handler that cannot be installed is skipped.
void _install_signal_handlers();

// Main thread: when a signal has arrived and nobody took it yet, runs the clean-up and ends the
// process by that signal. Returns when none is pending.
void react_to_pending_signal();

// Keeps SIGTERM and SIGINT away from the calling background thread, so that they reach the thread
// that reacts to them (nothing on Windows).
void block_stop_signals_in_this_thread();

// Ends the process as the default action of `sig` does (the streams flushed first). If the signal
// cannot be restored or sent, ends at once with status 0, skipping further exit processing.
[[noreturn]] void end_by_signal(int sig);

// While it lives, every SIGTERM or SIGINT calls `on_signal` on the thread running `ioc` (the
// main thread in blocking mode). On Windows the console's Ctrl+C and Ctrl+Break do the same.
class ServerSignalWatch {
 public:
  ServerSignalWatch(boost::asio::io_context& ioc, std::function<void()> on_signal);
  ~ServerSignalWatch();
  ServerSignalWatch(const ServerSignalWatch&) = delete;
  ServerSignalWatch& operator=(const ServerSignalWatch&) = delete;

  // The first signal that arrived during the watch, if any (POSIX signal number).
  std::optional<int> received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalin::launcher
