#include "launcher/launcher.hpp"

#include "audio/helper/mac_permissions.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "launcher/cleanup.hpp"
#include "launcher/console.hpp"
#include "launcher/desktop.hpp"
#include "launcher/folders.hpp"
#include "launcher/instance.hpp"
#include "launcher/popup.hpp"
#include "launcher/run_modes.hpp"
#include "launcher/signals.hpp"
#include "launcher/usage.hpp"
#include "net/http_util.hpp"
#include "net/local_ip.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/sockets.hpp"
#include "service/access_gate.hpp"
#include "service/settings.hpp"
#include "worker/screenshot_worker.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <cstdio>

#ifndef ORVALIN_DEFAULT_SERVER_WS_URL
#error "ORVALIN_DEFAULT_SERVER_WS_URL must be set by the build"
#endif

namespace orvalin::launcher {
namespace {
namespace fs = std::filesystem;

const bool IS_MAC = platform::running_on_mac();

constexpr std::string_view WORKER_ARGUMENT = "--screenshot-worker";

void print_banner(const LauncherSettings& settings, unsigned short port) {
  const std::string bar(60, '=');
  say(bar);
  say("Orvalin starting");
  say("  Server address : " + net::strip_query(settings.server_ws_url));
  say("  Local port     : " + std::to_string(port));
  say(bar);
}

void ask_screen_recording() {
  try {
    const bool granted = audio::request_screen_recording();
    say(std::string("  Screen Recording : ") +
        (granted ? "granted" : "not granted — prompt shown / enable in System Settings"));
  } catch (const std::exception& e) {
    say(std::string("⚠️  screen-recording permission request failed: ") + e.what());
  }
}

// The worker normally lives as long as the client and is ended by the clean-up. One that ends by
// itself (no screen or hotkey facility, another worker already running) is reaped at once by this
// thread, so it does not stay a zombie for the client's whole life, and the client says once that
// screenshots are off. The worker's own warning, on the same stream just before, says why.
void watch_screenshot_worker(std::shared_ptr<platform::ChildProcess> worker) {
  try {
    std::thread([worker] {
      block_stop_signals_in_this_thread();
      worker->wait();
      if (process_cleanup().started()) return;  // ended by the clean-up: nothing to report
      const auto status = worker->exit_status();
      const std::string how = !status            ? "its status is unknown"
                              : status->by_signal ? "ended by signal " + std::to_string(status->code)
                                                  : "exit status " + std::to_string(status->code);
      log::warning("⚠️  Screenshots are off: the screenshot worker ended by itself (" + how +
                   "); its warning above says why (no screen or keyboard hotkey, or another worker already running)");
    }).detach();
  } catch (const std::system_error& e) {
    log::warning(std::string("screenshot worker watcher did not start: ") + e.what());
  }
}

void start_screenshot_worker() {
  std::string error;
  const auto exe = platform::executable_path();
  if (exe.empty()) error = "cannot find the program's own file";
  auto child = exe.empty() ? nullptr : platform::ChildProcess::spawn(exe, {std::string(WORKER_ARGUMENT)}, error);
  if (!child) {
    say("⚠️  Screenshot service failed to start: " + error);
    return;
  }
  auto worker = process_cleanup().track(std::move(child));
  say("✅ Screenshot service started (press " + std::string(worker::hotkey_label()) + " to capture)");
  watch_screenshot_worker(std::move(worker));
}

int run_client(const Folders& folders, const LauncherSettings& settings) {
  const fs::path pid_file = pid_file_path();
  _kill_stale_instance(pid_file);
  const unsigned short port = resolve_port(PortScan{settings.default_port, settings.port_scan_span}, pid_file);
  env::set("CLIENT_PORT", std::to_string(port));
  env::set("MO_CLIENT_PORT", std::to_string(port));

  print_banner(settings, port);
  // The reaction is in place before the pid file exists, so no signal can leave the file behind.
  _install_signal_handlers();
  _write_pidfile(pid_file, port);
  process_cleanup().set_pid_file(pid_file);
  std::atexit(+[] { _cleanup_children(); });
  react_to_pending_signal();

  if (IS_MAC) ask_screen_recording();
  start_screenshot_worker();
  react_to_pending_signal();

  RunContext context;
  context.port = port;
  context.bind_host = settings.bind_host;
  context.ip = net::get_local_ip();
  context.server_ws_url = net::strip_query(settings.server_ws_url);
  context.folders = folders;
  // The key pairs a phone, so it is shown to the person at this computer but never kept in a
  // file: without a console, standard output is the log file, and the line goes there redacted.
  const std::string& key = service::process_pairing_key();
  context.pairing_key = key;
  const std::string phone = "http://" + context.ip + ":" + std::to_string(port) + "/mobile?key=";
  const std::string phone_line =
      "📱 Phone access: " + phone + (output_is_a_file() ? "(hidden here: scan the QR code on the interview page)" : key);
  say("");
  say(phone_line);
  say("🛑 Ctrl+C to stop");
  say("");
  // The service's start-up lines push the address out of sight: it is said again, last, once the
  // service answers.
  context.on_serving = [phone_line, port] {
    say("");
    say("✅ Ready: sign in at http://127.0.0.1:" + std::to_string(port) + "/login");
    say(phone_line);
    say("🛑 Ctrl+C to stop");
  };

  std::thread([ip = context.ip, port, url = context.server_ws_url, key] {
    block_stop_signals_in_this_thread();
    show_info_popup(ip, port, url, {}, key);
  }).detach();

  int status = 0;
  try {
    // A signal that stops the blocking-mode server does its work through the graceful stop; the
    // process then exits normally after "Stopped", like any other end of the server.
    if (!run_desktop_mode(context) && !_run_blocking(context).served) status = 1;
  } catch (const std::exception& e) {
    log::error(std::string("❌ Local service ended with an error: ") + e.what());
    status = 1;
  }

  _cleanup_children();
  say("Stopped");
  react_to_pending_signal();
  return status;
}
}  // namespace

LauncherSettings read_launcher_settings() {
  LauncherSettings s;
  const long port = env::get_int("CLIENT_PORT", 8000);
  if (port < 1 || port > 65535) {
    throw env::SettingError("CLIENT_PORT must be a port number from 1 to 65535, got '" +
                            env::get_or("CLIENT_PORT", "") + "'");
  }
  s.default_port = static_cast<unsigned short>(port);
  s.port_scan_span = env::get_int("MO_PORT_SCAN_SPAN", 10);
  if (s.port_scan_span < 0 || s.port_scan_span > 65535) {
    throw env::SettingError("MO_PORT_SCAN_SPAN must be a whole number from 0 to 65535, got '" +
                            env::get_or("MO_PORT_SCAN_SPAN", "") + "'");
  }
  s.server_ws_url = env::get_or("SERVER_WS_URL", ORVALIN_DEFAULT_SERVER_WS_URL);
  s.bind_host = env::get_or("MO_BIND_HOST", "0.0.0.0");
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(s.bind_host, ec);
  if (ec) throw env::SettingError("MO_BIND_HOST must be an IPv4 address, got '" + s.bind_host + "'");
  return s;
}

int launcher_main(int argc, char** argv) {
  prepare_output_streams();
  platform::init_sockets();
  const Folders folders = this_run_folders();
  std::error_code ec;
  std::filesystem::current_path(folders.exe_dir, ec);

  if (argc > 1) {
    const std::string program = argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "";
    if (const auto answer = informational_answer(argv[1], program, folders)) {
      std::fputs(answer->c_str(), stdout);
      return 0;
    }
  }

  if (argc > 1 && std::string_view(argv[1]) == WORKER_ARGUMENT) {
    env::load_dotenv(folders.exe_dir / ".env");
    worker::run_screenshot_worker();
    return 0;
  }
  if (argc > 1) {
    // An argument the program does not know is most likely a typing mistake: say how it is used.
    const std::string program = argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "";
    std::fputs(("Unknown argument: " + std::string(argv[1]) + "\n\n" + usage_text(program, folders)).c_str(), stderr);
    return 2;
  }

  ignore_broken_pipe_signal();
  env::load_dotenv(folders.exe_dir / ".env");
  LauncherSettings settings;
  try {
    settings = read_launcher_settings();
    // The web service's settings too, before anything is printed or started: a malformed one is
    // said plainly, not after the banner as a failure of the port.
    (void)service::Settings::from_environment();
  } catch (const env::SettingError& e) {
    log::error(std::string("❌ Cannot start: ") + e.what());
    return 2;
  }
  return run_client(folders, settings);
}

}  // namespace orvalin::launcher
