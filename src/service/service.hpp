// The local web service: its shared state, start-up and shut-down hooks, and the server that runs
// it on one event loop.
//
// Usage:
//   ServiceServer server({.address = "0.0.0.0", .port = 8000, .handle_signals = true});
//   std::string error;
//   if (!server.open(error)) { ... }   // reads the settings, binds the port
//   server.run();                      // start-up hook, serve, shut-down hook; blocks
//   // from another thread: server.request_stop();
//
// Each route group is given only what it uses: the interview session (bind, runtime, switches),
// the page hub, the history keeper, the folders, the settings.
//
// Threading: all state below lives on the service's io_context, which runs on exactly one thread
// (the main thread in blocking mode, a background thread in tray/menu-bar mode). Only
// `ServiceServer::request_stop` may be called from another thread.
#pragma once
#include "base/names.hpp"
#include "asr/recognizer.hpp"
#include "audio/capture_hooks.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "service/access_gate.hpp"
#include "service/device_choice.hpp"
#include "service/history_keeper.hpp"
#include "service/page_hub.hpp"
#include "service/pairing_key.hpp"
#include "service/session_controller.hpp"
#include "service/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::service {

struct Folders {
  Folders() = default;
  Folders(std::filesystem::path static_folder, std::filesystem::path screenshot_folder,
          std::filesystem::path data_folder = {})
      : static_dir(std::move(static_folder)),
        screenshot_dir(std::move(screenshot_folder)),
        data_dir(std::move(data_folder)) {}

  std::filesystem::path static_dir;
  std::filesystem::path screenshot_dir;
  // The per-user folder for the history database and the preferences; empty: neither is kept.
  std::filesystem::path data_dir;
};

// The folders of this run: packaged (the "static" folder of platform::packaged_resource_dir;
// screenshots in the per-user folder) or development (the source tree's "static").
Folders default_folders();

// Per-phase time-outs of the meeting answer upload.
inline const net::HttpTimeouts MEETING_UPLOAD_TIMEOUTS{std::chrono::seconds(60), std::chrono::seconds(60),
                                                       std::chrono::seconds(60)};

// What a service is given besides its settings and folders (ServiceServer passes on its options).
struct ServiceOptions {
  std::optional<std::string> pairing_key;  // replaces the kept one
  std::string hotkey_label;  // the screenshot hotkey as the pages show it ("" when no worker runs)
  // How the voice assistant finds devices and makes recognizers (tests give their own).
  audio::CaptureHooks capture_hooks = audio::CaptureHooks::platform_default();
  asr::RecognizerFactory recognizers;
  net::HttpTimeouts meeting_timeouts = MEETING_UPLOAD_TIMEOUTS;
  net::HttpTimeouts proxy_timeouts;  // each phase of an /api pass-through call (30 s)
};

class Service {
 public:
  Service(asio::io_context& ioc, Settings settings, Folders folders, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The routes the HTTP server serves, in registration order.
  net::Router& router() { return router_; }
  // Installs the gate; until then every request is let in unchecked.
  void configure_gate(std::vector<std::string> own_origins, std::vector<std::string> own_names);
  // The access gate's verdict on a request, from its line and headers alone (the server asks
  // before it reads any of the body). Removes the pairing key from the target.
  net::Admission admit(net::RequestHead& head, const net::tcp::endpoint& remote) const;
  asio::io_context& io() { return ioc_; }

  asio::awaitable<void> startup();
  asio::awaitable<void> shutdown();

  // The pages: their sockets, what they all are sent, what a page is shown as it joins.
  PageHub& pages() { return pages_; }

  // The phone address for this run: "http://{ip}:{port}/mobile", with "?key=" and the pairing key
  // when `with_key` (loopback callers only: a LAN caller is paired already).
  std::string lan_url(std::string_view request_host, bool with_key = false) const;

  // The pairing key: the one kept in `folders().data_dir` (a new one each run without that folder),
  // unless the server's options give one.
  const std::string& pairing_key() const { return pairing_key_; }
  // Makes a new pairing key and keeps it: every paired phone must scan the code again, and the
  // page sockets of phones are closed.
  void forget_paired_phones();
  const std::string& hotkey_label() const { return hotkey_label_; }

  Settings settings;
  const Folders& folders() const { return folders_; }
  // The user's choices (preferences.json in data_dir) and the history (history.db there).
  HistoryKeeper& history() { return history_; }
  // The chosen microphone and output (from the preferences), consulted by device selection.
  const DeviceChoice& device_choice() const { return device_choice_; }
  // The bound session, the answer-server link and the voice assistant.
  SessionController session;

  // How the voice assistant finds devices (the device list of the sources route too).
  const audio::CaptureHooks& capture_hooks() const { return capture_hooks_; }
  // Per-phase time-outs of the meeting answer upload.
  const net::HttpTimeouts& meeting_timeouts() const { return meeting_timeouts_; }

 private:
  void register_routes(const net::HttpTimeouts& proxy_timeouts);

  Folders folders_;
  DeviceChoice device_choice_;
  HistoryKeeper history_;
  PageHub pages_;
  std::string pairing_key_;
  std::string hotkey_label_;
  audio::CaptureHooks capture_hooks_;
  asr::RecognizerFactory recognizers_;
  net::HttpTimeouts meeting_timeouts_;
  asio::io_context& ioc_;
  net::Router router_;
  std::optional<AccessGate> gate_;
};

// What the session routes use.
struct SessionRouteParts {
  SessionController& session;
  HistoryKeeper& history;                    // the bound interview's title, the device choice kept
  const DeviceChoice& devices;               // the choice, and why it is not in use
  const audio::CaptureHooks& capture_hooks;  // the device list
  const Settings& settings;                  // where recognition runs
};

// What the meeting routes use.
struct MeetingRouteParts {
  const SessionController& session;  // the meeting buffer, the bound token
  const Settings& settings;          // the upload's address, key and look-back
  std::filesystem::path screenshot_dir;
  HistoryRecorder& history;
  PageHub& pages;
  net::HttpTimeouts timeouts;
};

// Route groups, registered in this order by the service.
void register_status_routes(net::Router& router, const SessionController& session, const PageHub& pages,
                            std::string hotkey_label);                            // "/", "/health", "/api/hotkey"
void register_static_routes(net::Router& router, const Folders& folders);        // "/static/screenshots", "/static"
void register_page_routes(net::Router& router, const std::filesystem::path& static_dir);  // "/login" ... "/mobile"
void register_pairing_routes(net::Router& router, Service& service);              // "/api/lan_url", "/api/pairing/forget"
void register_session_routes(net::Router& router, const SessionRouteParts& parts);  // interview, runtime, sources, modes
void register_relay_routes(net::Router& router, SessionController& session, HistoryRecorder& history, PageHub& pages,
                           const std::filesystem::path& screenshot_dir);          // text and screenshot relays
void register_meeting_routes(net::Router& router, const MeetingRouteParts& parts);  // meeting buffer, answer stream
void register_history_routes(net::Router& router, HistoryKeeper& history);        // "/api/history..."
// Every other "/api/...": the pass-through, with its own client (made on first use) and time-outs.
void register_proxy_routes(net::Router& router, Service& service, const net::HttpTimeouts& timeouts);
void register_mobile_socket(net::Router& router, PageHub& pages, const SessionController& session);  // "/ws/mobile"

// The HTTP server hosting the service on one event loop.
class ServiceServer {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    unsigned short port = 8000;
    bool handle_signals = false;  // SIGINT/SIGTERM start a graceful stop (main-thread blocking run)
    std::optional<Folders> folders;  // default_folders() when absent
    std::optional<Settings> settings;  // Settings::from_environment() when absent
    std::optional<audio::CaptureHooks> capture_hooks;
    std::optional<asr::RecognizerFactory> recognizers;
    std::optional<std::string> pairing_key;  // the kept key (Service::pairing_key()) when absent
    std::function<void()> on_serving;        // called on the loop once requests are served
    std::string hotkey_label;                // the screenshot worker's hotkey, for the pages ("" unknown)
    net::HttpTimeouts meeting_timeouts = MEETING_UPLOAD_TIMEOUTS;
    net::HttpTimeouts proxy_timeouts;
  };

  explicit ServiceServer(Options options);
  ~ServiceServer();

  // Initialises the service (reads settings) and binds. False with `error` on failure.
  bool open(std::string& error);
  // Runs the start-up hook, serves until stopped, runs the shut-down hook. Blocks.
  void run();
  // Thread-safe graceful stop request.
  void request_stop();
  unsigned short port() const;
  Service* service() { return service_.get(); }

 private:
  asio::awaitable<void> lifecycle();
  asio::awaitable<void> graceful_stop();

  Options options_;
  asio::io_context ioc_{1};
  std::unique_ptr<Service> service_;
  std::unique_ptr<net::HttpServer> server_;
  bool stopping_ = false;
  bool shutdown_done_ = false;
  std::chrono::steady_clock::time_point shutdown_done_at_;
};

}  // namespace orvalin::service
