// Windows installs no signal reaction; in blocking mode the console's Ctrl+C and Ctrl+Break stop
// the server gracefully, as the signals do elsewhere.
#include "launcher/signals.hpp"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvalin::launcher {
namespace {
std::mutex g_watch_mutex;
ServerSignalWatch::Impl* g_watch = nullptr;
}  // namespace

struct ServerSignalWatch::Impl {
  boost::asio::io_context& ioc;
  std::function<void()> on_signal;
  std::atomic<int> first{0};
};

namespace {
BOOL WINAPI on_console_event(DWORD event) {
  const bool ends_process = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !ends_process) return FALSE;
  {
    std::lock_guard lock(g_watch_mutex);
    if (!g_watch) return FALSE;
    int expected = 0;
    g_watch->first.compare_exchange_strong(expected, SIGINT);
    auto* watch = g_watch;
    // The console runs this on a thread of its own; the stop request goes through the loop.
    boost::asio::post(watch->ioc, [watch] { watch->on_signal(); });
  }
  // Windows ends the process as soon as this returns from a close, log-off or shut-down event;
  // the main thread's exit after its clean-up and "Stopped" ends it instead.
  if (ends_process) Sleep(INFINITE);
  return TRUE;
}
}  // namespace

void ignore_broken_pipe_signal() {}
void _install_signal_handlers() {}
void react_to_pending_signal() {}
void block_stop_signals_in_this_thread() {}

void end_by_signal(int) {
  std::fflush(nullptr);
  std::_Exit(0);
}

ServerSignalWatch::ServerSignalWatch(boost::asio::io_context& ioc, std::function<void()> on_signal)
    : impl_(new Impl{ioc, std::move(on_signal), {}}) {
  std::lock_guard lock(g_watch_mutex);
  g_watch = impl_.get();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

ServerSignalWatch::~ServerSignalWatch() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(g_watch_mutex);
  g_watch = nullptr;
}

std::optional<int> ServerSignalWatch::received() const {
  // On Windows the launcher does not end itself by a signal: a console interrupt is swallowed.
  return std::nullopt;
}

}  // namespace orvalin::launcher
