/*
 * Builds the local web server and runs it either on the calling thread or on a detached one. Both
 * ways use the same factory and call `open` before `run`, so a failed start is reported before any
 * serving begins. The blocking way ties stop signals to the server for as long as it runs; the
 * background way keeps them out of its thread and is ended by a stop request and a bounded wait.
 */
#include "launcher/run_modes.hpp"

#include "base/log.hpp"
#include "launcher/signals.hpp"
#include "service/service.hpp"
#include "worker/screenshot_worker.hpp"

#include <thread>

namespace orvalin::launcher {

std::unique_ptr<service::ServiceServer> _make_server(const std::string& host, unsigned short port,
                                                     std::function<void()> on_serving) {
  service::ServiceServer::Options options;
  options.on_serving = std::move(on_serving);
  options.hotkey_label = worker::hotkey_label();
  options.address = host;
  options.port = port;
  // Signals belong to the launcher, which turns them into this server's stop request.
  options.handle_signals = false;
  return std::make_unique<service::ServiceServer>(std::move(options));
}

BlockingOutcome _run_blocking(const RunContext& context) {
  auto server = _make_server(context.bind_host, context.port, context.on_serving);
  std::string error;
  if (!server->open(error)) {
    log::error("❌ Local service failed to start on port " + std::to_string(context.port) + ": " + error);
    return {};
  }
  // Declared after `server`, so it is destroyed first, while the loop it watches still exists.
  ServerSignalWatch watch(server->service()->io(), [&server] { server->request_stop(); });
  server->run();
  return BlockingOutcome{true, watch.received()};
}

bool BackgroundServer::start(const std::string& host, unsigned short port, std::string& error) {
  std::shared_ptr<service::ServiceServer> server = _make_server(host, port);
  if (!server->open(error)) return false;
  // Set only after a successful open: after a failed first start `port` gives 0 and `request_stop`
  // does nothing. The thread's own copy keeps the server alive until `run` returns.
  server_ = server;
  std::promise<void> done;
  finished_ = done.get_future().share();
  std::thread([server, done = std::move(done)]() mutable {
    block_stop_signals_in_this_thread();
    try {
      server->run();
    } catch (const std::exception& e) {
      log::error(std::string("❌ Local service stopped: ") + e.what());
    }
    // Reached after a caught exception too, so `wait` does not sit out its timeout for a server
    // that failed.
    done.set_value();
  }).detach();
  return true;
}

unsigned short BackgroundServer::port() const { return server_ ? server_->port() : 0; }

void BackgroundServer::request_stop() {
  if (server_) server_->request_stop();
}

bool BackgroundServer::wait(std::chrono::milliseconds timeout) {
  if (!finished_.valid()) return true;
  return finished_.wait_for(timeout) == std::future_status::ready;
}

std::filesystem::path tray_icon_path(const Folders& folders) {
  const std::filesystem::path candidates[] = {folders.exe_dir / "Orvalin.ico",
                                              folders.exe_dir / "_internal" / "Orvalin.ico",
                                              folders.res_dir / "Orvalin.ico"};
  std::error_code ec;
  for (const auto& c : candidates) {
    if (std::filesystem::exists(c, ec)) return c;
  }
  return candidates[0];
}

}  // namespace orvalin::launcher
