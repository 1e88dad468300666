/*
 * Assembles the local service and runs it from opening to shut-down. One object owns the session,
 * pages, history, pairing key and routes; a second wraps it with the HTTP server and the event
 * loop. `open()` must come first: it builds the service, listens and sets up the gate. `run()`
 * then turns the loop, and the server starts serving once the session's start-up is through. A
 * request head passes `admit()`, which can refuse it or take the pairing key out of its target.
 * Stops from signals and from other code meet in `graceful_stop()`, which does its work once.
 */
#include "service/service.hpp"
#include "base/names.hpp"

#include "asr/recognizers.hpp"
#include "base/log.hpp"
#include "core/server_bridge.hpp"
#include "net/local_ip.hpp"
#include "platform/open_files.hpp"
#include "platform/paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>

#ifndef ORVALIN_SOURCE_STATIC_DIR
// Used when the build does not define the macro, so that the code still compiles.
#define ORVALIN_SOURCE_STATIC_DIR ""
#endif

namespace orvalin::service {
namespace fs = std::filesystem;

// Packaged resources come first: the pages are then served from them, while screenshots go to the
// user's own folder. Without a package, both come from the source tree.
Folders default_folders() {
  Folders f;
  const fs::path exe = platform::executable_path();
  if (exe.empty()) log::warning("⚠️ Cannot find the program's own file; serving the pages of the source tree");
  // An unknown program path gives an empty resource path, which leads to the same branch as a
  // program that is not packaged.
  const fs::path resources = exe.empty() ? fs::path() : platform::packaged_resource_dir(exe.parent_path());
  f.data_dir = platform::user_app_dir();
  if (!resources.empty()) {
    f.static_dir = resources / "static";
    f.screenshot_dir = platform::user_app_dir() / "screenshots";
  } else {
    f.static_dir = fs::path(ORVALIN_SOURCE_STATIC_DIR);
    f.screenshot_dir = f.static_dir / "screenshots";
  }
  return f;
}

// C++ builds the members in the order the class declares them, not in the order of this list. `s`
// and `f` are moved from here, so later entries read `settings` and `folders_` instead.
Service::Service(asio::io_context& ioc, Settings s, Folders f, ServiceOptions given)
    : settings(std::move(s)),
      session(ioc.get_executor(), settings, pages_),
      folders_(std::move(f)),
      history_(ioc.get_executor(), folders_.data_dir, device_choice_),
      pages_(ioc.get_executor(), history_.recorder()),
      hotkey_label_(std::move(given.hotkey_label)),
      capture_hooks_(std::move(given.capture_hooks)),
      recognizers_(std::move(given.recognizers)),
      meeting_timeouts_(given.meeting_timeouts),
      ioc_(ioc) {
  // Answers being written on a lost link end as cut off, on every page and in the history.
  session.on_link_lost = [this] {
    const std::string reason = "The connection to the answer server was lost; ask again.";
    history_.recorder().cut_off(reason);
    pages_.show(json::object{{"type", "server_link_lost"}, {"reason", reason}});
  };
  // Without a data folder there is nowhere to keep a key, so each run makes a new one.
  if (folders_.data_dir.empty()) {
    pairing_key_ = make_pairing_key();
  } else {
    std::string error;
    // The returned key is used whether or not `error` was filled; an error only adds the warning.
    pairing_key_ = PairingKeyStore(pairing_key_file(folders_.data_dir)).load_or_create(error);
    if (!error.empty()) log::warning("⚠️ The pairing key lasts this run only (" + error + ")");
  }
  // A key given in the options replaces the one loaded or made above. Only single members of
  // `given` were moved out before, so this one and the time-outs below are still intact.
  if (given.pairing_key) pairing_key_ = std::move(*given.pairing_key);
  std::error_code ec;
  // A failure here is a warning and not a reason to stop: the rest of the service works without
  // the folder.
  fs::create_directories(folders_.screenshot_dir, ec);
  if (ec) log::warning("⚠️ Cannot create screenshot folder " + folders_.screenshot_dir.string() + ": " + ec.message());
  history_.load();
  register_routes(given.proxy_timeouts);
}

Service::~Service() = default;

void Service::register_routes(const net::HttpTimeouts& proxy_timeouts) {
  register_status_routes(router_, session, pages_, hotkey_label_);
  register_static_routes(router_, folders_);
  register_page_routes(router_, folders_.static_dir);
  register_pairing_routes(router_, *this);
  register_session_routes(router_, SessionRouteParts{session, history_, device_choice_, capture_hooks_, settings});
  register_relay_routes(router_, session, history_.recorder(), pages_, folders_.screenshot_dir);
  register_meeting_routes(router_, MeetingRouteParts{session, settings, folders_.screenshot_dir, history_.recorder(),
                                                     pages_, meeting_timeouts_});
  register_history_routes(router_, history_);
  // The pass-through claims the whole "/api/" prefix, which also covers local paths such as
  // "/api/asr_text"; it is added after those.
  register_proxy_routes(router_, *this, proxy_timeouts);
  register_mobile_socket(router_, pages_, session);
}

std::string Service::lan_url(std::string_view request_host, bool with_key) const {
  std::string ip = net::get_local_ip();
  // A loopback result means that no network address was found. The host name the request used is
  // then the better guess, and "localhost" is left for when both are empty.
  if (ip == "127.0.0.1" && !request_host.empty()) ip = std::string(request_host);
  if (ip.empty()) ip = "localhost";
  std::string url = "http://" + ip + ":" + std::to_string(settings.client_port) + "/mobile";
  // `admit()` takes this member out of the target again when the phone opens the address.
  if (with_key) url += "?" + std::string(PAIRING_QUERY_MEMBER) + "=" + pairing_key_;
  return url;
}

// The order matters: the gate gets the new key before the remote pages are dropped, so a phone
// that reconnects at once is already measured against the new key.
void Service::forget_paired_phones() {
  std::string error;
  pairing_key_ = folders_.data_dir.empty() ? make_pairing_key()
                                           : PairingKeyStore(pairing_key_file(folders_.data_dir)).renew(error);
  if (!error.empty()) log::warning("⚠️ The new pairing key lasts this run only (" + error + ")");
  // There is no gate until `configure_gate` has run; it will then take the key stored above.
  if (gate_) gate_->set_key(pairing_key_);
  // Phones on the network lose their live view now; this computer's own pages stay.
  pages_.drop_remote_pages();
  log::info("📱 Paired phones forgotten: each phone must scan the new QR code");
}

// Called once the server listens, since the origins contain the bound port. The gate copies the
// current key, so a later key must be handed over with `set_key`.
void Service::configure_gate(std::vector<std::string> own_origins, std::vector<std::string> own_names) {
  gate_.emplace(pairing_key_, std::move(own_origins), std::move(own_names));
}

net::Admission Service::admit(net::RequestHead& head, const net::tcp::endpoint& remote) const {
  net::Admission out;
  // Without a gate the result is empty: no refusal and no cookie. `open()` sets the gate up before
  // `run()` lets the server start.
  if (!gate_) return out;
  const std::string_view target = head.target();
  const std::size_t q = target.find('?');
  // Copies, because `target` is a view into the head and the head's target may be rewritten below.
  // "/mobile?a=1" splits at 7 into "/mobile" and "a=1"; without a "?" the whole target is the
  // path.
  const std::string path(target.substr(0, q));
  const std::string query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  AccessGate::Verdict verdict = gate_->check(head, remote.address(), path, query);
  if (verdict.refusal) {
    out.refusal = std::move(verdict.refusal);
    out.delay = verdict.delay;
    return out;
  }
  if (verdict.strip_key) {
    // The key stops here: no route, log line or pass-through sees it.
    const std::string rest = query_without_key(query);
    // When the key was the only member, the bare path remains, without a trailing "?".
    head.target(rest.empty() ? path : path + "?" + rest);
  }
  if (verdict.set_cookie) out.set_cookie = gate_->cookie();
  return out;
}

asio::awaitable<void> Service::startup() {
  const std::string bar(60, '=');
  log::info(bar);
  log::info("🚀 Orvalin starting");
  log::info("   Recognition mode : " + settings.recognition_mode.upper());
  log::info("   ASR location     : " + settings.asr_location.text + "  (" +
            (settings.asr_location.is(asr::Location::server) ? "send PCM to server" : "local") + ")");
  log::info("   Server address   : " + net::strip_query(settings.server_ws_url));
  log::info("   Local port       : " + std::to_string(settings.client_port));
  log::info(bar);
  // The key matters only where meeting answers are uploaded, and a development answer server on
  // this computer does not ask for it.
  const auto on_this_computer = [](const std::string& url) {
    // Compares only the text after "://" and looks nothing up. The result decides nothing but
    // whether the warning below is logged.
    const auto host_start = url.find("://");
    const std::string rest = host_start == std::string::npos ? url : url.substr(host_start + 3);
    return rest.starts_with("127.") || rest.starts_with("localhost") || rest.starts_with("[::1]");
  };
  if (!settings.meeting_secret && settings.asr_location.is(asr::Location::meeting) &&
      !on_this_computer(settings.meeting_answer_url)) {
    log::warning("⚠️ MEETING_SECRET is not set: meeting answers are uploaded without X-Meeting-Key");
  }
  // A named value: GCC 12 destroys a temporary coroutine argument twice.
  audio::CaptureHooks hooks = device_choice_.wrap(capture_hooks_);
  // An exception from here reaches `lifecycle()`, which logs it and stops the loop.
  co_await session.start(std::move(hooks), recognizers_);
}

// The session ends first, while the pages are still connected; then the history is finished, and
// the pages are closed last.
asio::awaitable<void> Service::shutdown() {
  log::info("Orvalin shutting down...");
  co_await session.shutdown();
  history_.recorder().finish();
  co_await pages_.close_all();
}

// ---------------------------------------------------------------------------------------------

ServiceServer::ServiceServer(Options options) : options_(std::move(options)) {}

ServiceServer::~ServiceServer() = default;

// On failure returns false with the reason in `error`; `run()` may follow only after true.
bool ServiceServer::open(std::string& error) {
  try {
    // Settings and folders given in the options replace the defaults, so the environment is not
    // read when settings are supplied.
    Settings settings = options_.settings ? *options_.settings : Settings::from_environment();
    Folders folders = options_.folders ? *options_.folders : default_folders();
    ServiceOptions given;
    given.pairing_key = options_.pairing_key;
    given.hotkey_label = options_.hotkey_label;
    if (options_.capture_hooks) given.capture_hooks = *options_.capture_hooks;
    given.recognizers =
        options_.recognizers ? *options_.recognizers : asr::default_recognizer_factory(ioc_.get_executor());
    given.meeting_timeouts = options_.meeting_timeouts;
    given.proxy_timeouts = options_.proxy_timeouts;
    service_ = std::make_unique<Service>(ioc_, std::move(settings), std::move(folders), std::move(given));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  const platform::OpenFileLimit files = platform::raise_open_file_limit();
  server_ = std::make_unique<net::HttpServer>(ioc_, service_->router());
  // The callback holds a plain pointer, so the service must live as long as the server can call
  // it.
  server_->set_admission([svc = service_.get()](net::RequestHead& head, const net::tcp::endpoint& remote) {
    return svc->admit(head, remote);
  });
  if (!server_->listen(options_.address, options_.port, error)) return false;
  // A limit of 0 is treated as unknown, and the line is left out.
  if (files.now != 0) {
    const auto count = [](std::uint64_t n) { return n == UINT64_MAX ? std::string("unlimited") : std::to_string(n); };
    log::info("Open-file limit: " + count(files.now) +
              (files.now != files.before ? " (raised from " + count(files.before) + ")" : std::string()) +
              "; up to " + count(server_->capacity()) + " connections at once");
  }
  // The port is read from the server because it may differ from the requested one: asking for port
  // 0 lets the system choose.
  const std::string p = std::to_string(server_->port());
  // Browsers send the origin as the user typed the host, so each spelling of this computer needs
  // its own entry.
  std::vector<std::string> origins{"http://127.0.0.1:" + p, "http://localhost:" + p, "http://[::1]:" + p};
  const std::string ip = net::get_local_ip();
  if (ip != "127.0.0.1") origins.push_back("http://" + ip + ":" + p);
  // The wildcard addresses mean "listen everywhere" and are no host a page is opened from; the
  // other two are in the list already.
  if (options_.address != "0.0.0.0" && options_.address != "::" && options_.address != ip &&
      options_.address != "127.0.0.1") {
    origins.push_back("http://" + options_.address + ":" + p);
  }
  // Passed by name here because the next line moves the list away.
  server_->set_allowed_origins(origins);
  service_->configure_gate(std::move(origins), own_host_names());
  return true;
}

// Gives 0 until `open()` has made the server.
unsigned short ServiceServer::port() const { return server_ ? server_->port() : 0; }

void ServiceServer::run() {
  std::optional<asio::signal_set> signals;
  if (options_.handle_signals) {
    signals.emplace(ioc_, SIGINT, SIGTERM);
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      // A cancelled wait arrives with an error and must not begin a stop.
      if (!ec) asio::co_spawn(ioc_, graceful_stop(), asio::detached);
    });
  }
  asio::co_spawn(ioc_, lifecycle(), asio::detached);
  log::info("Serving on http://" + options_.address + ":" + std::to_string(port()));
  // After the shut-down hook the loop drains: closed connections, the stopped pump and the
  // cancelled link finish their coroutines. A straggler gets two seconds.
  while (true) {
    // Runs in short slices so that the conditions below are looked at about ten times a second
    // even when the loop is idle.
    ioc_.run_for(std::chrono::milliseconds(100));
    if (ioc_.stopped()) break;
    if (shutdown_done_ && std::chrono::steady_clock::now() - shutdown_done_at_ > std::chrono::seconds(2)) break;
    // A waiting signal set counts as work, so without this the loop would not run dry before the
    // two seconds are over.
    if (shutdown_done_ && signals) signals->cancel();
  }
  if (signals) signals->cancel();
  ioc_.stop();
}

asio::awaitable<void> ServiceServer::lifecycle() {
  try {
    co_await service_->startup();
  } catch (const std::exception& e) {
    log::error(std::string("Start-up failed: ") + e.what());
    ioc_.stop();
    co_return;
  }
  // A stop may have come while start-up was suspended; the server must not begin serving after it.
  if (stopping_) co_return;
  server_->start();
  if (options_.on_serving) options_.on_serving();
}

// Posting moves the work onto the loop, so this may be called from another thread and `stopping_`
// is still touched only there.
void ServiceServer::request_stop() {
  asio::post(ioc_, [this] { asio::co_spawn(ioc_, graceful_stop(), asio::detached); });
}

asio::awaitable<void> ServiceServer::graceful_stop() {
  if (stopping_) co_return;
  // Set before the first suspension, so a second stop, such as Ctrl-C pressed twice, returns at
  // the check above.
  stopping_ = true;
  server_->stop();
  try {
    co_await service_->shutdown();
  } catch (const std::exception& e) {
    log::error(std::string("Shut-down error: ") + e.what());
  }
  // Reached after a failed shut-down too; otherwise `run()` would have no start for its two-second
  // limit.
  shutdown_done_ = true;
  shutdown_done_at_ = std::chrono::steady_clock::now();
}

}  // namespace orvalin::service
