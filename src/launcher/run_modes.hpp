// The run modes that host the local web service until the user quits: blocking mode (the server
// on the main thread) and the desktop modes (tray on Windows, menu bar on macOS), which run the
// server on a background thread while the main thread runs the tray or menu loop.
#pragma once
#include "launcher/folders.hpp"

#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::service {
class ServiceServer;
}

namespace orvalin::launcher {

inline constexpr std::chrono::milliseconds QUIT_SERVER_WAIT{10000};

struct RunContext {
  unsigned short port = 8000;
  std::string bind_host = "0.0.0.0";
  std::string ip;             // LAN address for the phone
  std::string server_ws_url;  // for display only (query part already removed)
  std::string pairing_key;    // this run's key; the phone address handed to the user carries it
  Folders folders;
  std::function<void()> on_serving;  // once the service answers (blocking mode)
};

// `_make_server(port)`: the HTTP server for the local web service on `host`:`port`. The service
// itself is initialised (and reads its settings) only when the server is opened.
std::unique_ptr<service::ServiceServer> _make_server(const std::string& host, unsigned short port,
                                                     std::function<void()> on_serving = {});

struct BlockingOutcome {
  bool served = false;             // false: the server could not start (bind or settings error)
  std::optional<int> stop_signal;  // the signal that stopped it, if one did
};

// `_run_blocking`: the server on the calling (main) thread until it stops; SIGTERM and SIGINT
// stop it gracefully (shut-down hook included).
BlockingOutcome _run_blocking(const RunContext& context);

// The server of a desktop mode, on a background thread that never keeps the process alive.
class BackgroundServer {
 public:
  // Makes, opens and starts the server; false with `error` when it cannot.
  bool start(const std::string& host, unsigned short port, std::string& error);
  unsigned short port() const;
  // Thread-safe graceful stop request.
  void request_stop();
  // Waits up to `timeout` for the server thread to end; true when it did.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<service::ServiceServer> server_;
  std::shared_future<void> finished_;
};

// The tray icon image file: the first existing of "Orvalin.ico" in `exe_dir`, in `exe_dir`/_internal
// and in `res_dir`; the first candidate when none exists (loading it then fails into the fallback).
std::filesystem::path tray_icon_path(const Folders& folders);

}  // namespace orvalin::launcher
