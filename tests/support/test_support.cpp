/*
 * Runs a real service inside the test process and talks to it over loopback as a client would.
 * ServiceFixture opens the server, runs it on its own thread and returns once /health answers;
 * from then on the HTTP helpers and WsPage work from the test's thread with io_contexts of their
 * own. StderrCapture and TempDir tie log output and files to a scope and undo their effect on
 * destruction. A capture that should see start-up or shutdown lines has to enclose the fixture's
 * lifetime.
 */
#include "test_support.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace orvalin::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {
// Only makes a name; the caller creates the file or folder. The pid keeps test processes running
// at once apart, the random number keeps calls within one process apart.
fs::path unique_temp(const std::string& stem) {
  static std::mt19937_64 rng{std::random_device{}()};
  return fs::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
}
}  // namespace

StderrCapture::StderrCapture() : path_(unique_temp("orvalin-stderr")) {
  // Text still buffered belongs to the old stderr and must leave before descriptor 2 is
  // redirected.
  std::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushed while descriptor 2 still points to the file, so the last lines are part of the
  // captured text. The file is read and removed only after the real stderr is back.
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  // Echo what was captured so a failing test still shows its log.
  std::string t = text();
  if (::testing::Test::HasFailure()) ::write(STDERR_FILENO, t.data(), t.size());
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove(path_, ec);
}

// Opens the file anew on each call, so it can be used while capture is still going on and sees
// what has been written by then.
std::string StderrCapture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return text().find(needle) != std::string::npos; }, timeout);
}

TempDir::TempDir() : path(unique_temp("orvalin-test")) { fs::create_directories(path); }
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

service::ServiceServer::Options test_options(service::Settings settings, std::optional<service::Folders> folders) {
  service::ServiceServer::Options o;
  o.address = "127.0.0.1";
  o.port = 0;
  // A test that names no server gets loopback addresses, so its connection attempts stay on this
  // machine.
  if (settings.server_ws_url.empty()) settings.server_ws_url = "ws://127.0.0.1:9/ws/client";
  if (settings.server_http_base.empty()) settings.server_http_base = "http://127.0.0.1:9";
  o.settings = settings;
  o.folders = folders;
  // No devices unless a test gives some.
  audio::CaptureHooks none;
  // The null source stands for "no device", whatever device or configuration is asked for. A test
  // that needs audio replaces capture_hooks in the returned options.
  none.make_capture = [](const std::string&, const audio::AudioDeviceConfig&, audio::FrameQueue&) {
    return std::unique_ptr<audio::CaptureSource>();
  };
  o.capture_hooks = none;
  return o;
}

ServiceFixture::ServiceFixture(service::ServiceServer::Options options) {
  if (!options.folders) {
    // Static, so fixtures without folders of their own share one folder until the process ends.
    static TempDir shots;  // screenshots of tests never land in the source tree
    options.folders = service::Folders{service::default_folders().static_dir, shots.path};
  }
  server_ = std::make_unique<service::ServiceServer>(std::move(options));
  std::string error;
  // Opened on the caller's thread, so a failure throws here before any thread exists, and the
  // assigned port is known before run() starts.
  if (!server_->open(error)) throw std::runtime_error("service failed to open: " + error);
  port_ = server_->port();
  thread_ = std::thread([this] { server_->run(); });
  // Wait until the start-up hook ran and the server answers.
  for (int i = 0; i < 500; ++i) {
    // A refused connection throws and counts as "not yet". 500 tries with 10 ms between them allow
    // about 5 s plus the time of the requests.
    try {
      if (http_request(port_, "GET", "/health").status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("service did not answer /health");
}

ServiceFixture::~ServiceFixture() { stop(); }

void ServiceFixture::stop() {
  // After the join the thread is no longer joinable, so a test may call stop() itself and the
  // destructor's call then does nothing.
  if (thread_.joinable()) {
    server_->request_stop();
    thread_.join();
  }
}

boost::json::value HttpResult::json() const { return boost::json::parse(body); }

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, std::map<std::string, std::string> headers) {
  return http_request_at("127.0.0.1", port, method, target, body, std::move(headers));
}

HttpResult http_request_at(const std::string& address, unsigned short port, const std::string& method,
                           const std::string& target, const std::string& body,
                           std::map<std::string, std::string> headers, const std::string& host) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address(address), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host.empty() ? address + ":" + std::to_string(port) : host);
  // Set after Host, so a "Host" entry in `headers` replaces it.
  for (auto& [k, v] : headers) req.set(k, v);
  // A POST without a body comes in here too, so that prepare_payload gives it a Content-Length of
  // 0.
  if (!body.empty() || method == "POST") {
    if (!headers.count("Content-Type") && !headers.count("content-type")) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  // The write error is not looked at; if the connection really failed, the read below throws.
  beast::error_code wec;
  http::write(stream, req, wec);  // a refusal may come before the whole body was taken
  beast::flat_buffer buffer;
  // A parser is used because it lets the body limit be set; a response over 64 MiB makes the read
  // throw.
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // "Content-Type" becomes "content-type", the form tests look up. When a header is repeated,
    // the last value stays.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// `ioc` comes before `ws` because the stream is built on it and must be destroyed first.
struct WsPage::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

WsPage::WsPage(unsigned short port, const std::string& target, std::map<std::string, std::string> headers)
    : impl_(std::make_unique<Impl>()) {
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The decorator is called during the handshake, so it has to be set before it.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  // Without this the connect deadline would stay in force and end a later read.
  lowest.expires_never();
}

WsPage::~WsPage() = default;

std::optional<std::string> WsPage::read_text(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so a frame that has already arrived can still be read when the time is used
    // up.
    auto text = read_frame(std::max(left, std::chrono::milliseconds(1)));
    if (!text || !skip_runtime_state) return text;
    boost::system::error_code ec;
    // Parsed with an error code, so text that is not JSON is returned to the caller instead of
    // throwing.
    const boost::json::value v = boost::json::parse(*text, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* type = o ? o->if_contains("type") : nullptr;
    if (!(type && type->is_string() && type->get_string() == "runtime_state")) return text;
  }
}

// Turns one asynchronous read into a blocking one by running the loop on the caller's thread. A
// closed connection gives nullopt just as a time-out does.
std::optional<std::string> WsPage::read_frame(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  std::optional<std::string> result;
  bool done = false;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) result = beast::buffers_to_string(buffer.data());
  });
  // A loop that ran out of work stays stopped until restarted, as it does after each earlier read.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Abandon the read: the connection is unusable afterwards, which is fine for a test page.
    beast::get_lowest_layer(impl_->ws).cancel();
    // Lets the cancelled handler run now, while the locals it refers to still exist.
    impl_->ioc.restart();
    impl_->ioc.run_for(std::chrono::milliseconds(200));
  }
  return result;
}

std::optional<boost::json::value> WsPage::read_json(std::chrono::milliseconds timeout) {
  // The live level ("audio_level", ten a second while capture runs) is skipped: a test that
  // waits for quiet waits for the quiet of every other event.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The deadline covers all skipped frames together. With a 500 ms timeout and a level every 100
    // ms, a timeout begun anew for each frame would never pass.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto t = read_text(left);
    if (!t) return std::nullopt;
    boost::json::value v = boost::json::parse(*t);
    const auto* o = v.if_object();
    const auto* type = o ? o->if_contains("type") : nullptr;
    if (type && type->is_string() && type->get_string() == "audio_level") continue;
    return v;
  }
}

void WsPage::close() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(2));
  impl_->ws.close(websocket::close_code::normal, ec);
}

// Closes the socket directly, so the service gets no WebSocket close frame, as when a phone loses
// its connection.
void WsPage::vanish() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace orvalin::testing
