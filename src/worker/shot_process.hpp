// Each shot runs in a copy of this program of its own: "--screenshot-worker" with SHOT_ENV set in
// its environment, which grabs, encodes and uploads once and ends. The waiting worker thus never
// holds a frame or the encoder's working memory and stays small however many shots it takes
// (the allocator keeps freed memory), and a fault in grabbing or decoding cannot take the hotkey
// down with it. The copy logs to the worker's own streams.
//
// Starting a copy costs a good part of a shot, so the next copy is started ahead of time, right
// after the previous shot: it warms its encoder, connects back to the worker over loopback,
// proves it is the worker's own child with a one-time token, and waits there for "go". A key
// press then costs only the grab, the scaling and encoding and the upload. When the waiting copy
// has died, or cannot be started ahead, the press starts one and sends "go" as soon as it is ready.
//
// Threading: a ShotLauncher is used by the worker's action thread; only cancel() may be called
// from another thread.
#pragma once
#include "platform/processes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::worker {

// "1": shoot at once and end. "<port> <token>": warm the encoder, connect to the worker on
// 127.0.0.1:<port>, send the token line and wait for "go".
inline constexpr const char* SHOT_ENV = "ORVALIN_WORKER_SHOT";
// The grab may take 10 s and the upload 15 s; the rest is starting and encoding.
inline constexpr std::chrono::seconds SHOT_PROCESS_TIMEOUT{45};
// From starting a copy to its token line, which takes well under a second.
inline constexpr std::chrono::seconds SHOT_READY_TIMEOUT{20};

// Whether copies are started ahead on this platform (per-platform file). Not on Windows: there a
// running program's file cannot be deleted or replaced, so a copy left waiting by a worker that
// ended abruptly would keep the program from being uninstalled or updated. Each press starts its
// own copy there, as `shoot` does when none is waiting.
bool shots_start_ahead();

class ShotLauncher {
 public:
  explicit ShotLauncher(std::chrono::milliseconds ready_timeout = SHOT_READY_TIMEOUT,
                        std::chrono::milliseconds shot_timeout = SHOT_PROCESS_TIMEOUT);
  // Ends the waiting copy, if any.
  ~ShotLauncher();
  ShotLauncher(const ShotLauncher&) = delete;
  ShotLauncher& operator=(const ShotLauncher&) = delete;

  // Starts the next copy and waits until it is ready. False with `error` when it cannot start,
  // does not report in time, or is no longer alive. A ready copy is kept; calling again is free.
  bool prepare(std::string& error);
  // Takes one shot: through the waiting copy when it is still alive, else through a new one.
  // Waits for the copy's end. False with `error` when no copy could start or it did not end
  // normally (its own failures it logs itself and ends with 0).
  bool shoot(std::string& error);
  // Makes a prepare() in progress give up, and every later one; any thread.
  void cancel();

 private:
  struct Waiting;
  bool wait_ready(Waiting& w, std::string& error);
  bool finish(platform::ChildProcess& child, std::string& error);

  std::chrono::milliseconds ready_timeout_;
  std::chrono::milliseconds shot_timeout_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::string listen_error_;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<Waiting> waiting_;
};

// The copy's side, for run_screenshot_worker: `how` is SHOT_ENV's value, `port` the local
// service's. Returns the process's exit status.
int run_shot_role(std::string_view how, const std::string& port);

}  // namespace orvalin::worker
