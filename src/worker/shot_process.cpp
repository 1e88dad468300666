#include "worker/shot_process.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/secure_random.hpp"
#include "worker/image_encode.hpp"
#include "worker/screenshot_worker.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <functional>

namespace orvalin::worker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The token line and "go" are all that crosses the connection.
constexpr std::size_t MAX_LINE = 64;
constexpr std::string_view GO_LINE = "go\n";
constexpr std::chrono::milliseconds POLL{50};
constexpr std::chrono::milliseconds END_GRACE{2000};

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::unique_ptr<platform::ChildProcess> start_copy(const std::string& how, std::string& error) {
  const auto exe = platform::executable_path();
  if (exe.empty()) {
    error = "cannot find the program's own file";
    return nullptr;
  }
  platform::SpawnOptions options;
  options.environment = {{SHOT_ENV, how}};
  options.standard_streams_only = true;  // the lock socket and the listening socket stay here
  std::string why;
  auto child = platform::ChildProcess::spawn(exe, {"--screenshot-worker"}, why, options);
  if (!child) error = "cannot start the shot process: " + why;
  return child;
}

// 128 bits from the system's generator; empty if it fails (the copy is then never accepted).
std::string new_token() {
  std::array<unsigned char, 16> raw{};
  if (!platform::secure_random(raw)) return {};
  return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace

struct ShotLauncher::Waiting {
  explicit Waiting(asio::io_context& ioc) : socket(ioc) {}
  std::unique_ptr<platform::ChildProcess> child;
  tcp::socket socket;
  std::string token;
};

ShotLauncher::ShotLauncher(std::chrono::milliseconds ready_timeout, std::chrono::milliseconds shot_timeout)
    : ready_timeout_(ready_timeout), shot_timeout_(shot_timeout) {
  if (!shots_start_ahead()) return;  // nothing will connect back
  boost::system::error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (!ec) acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  if (!ec) acceptor_.listen(4, ec);
  if (ec) {
    listen_error_ = "cannot listen for the shot process: " + ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
}

ShotLauncher::~ShotLauncher() {
  if (!waiting_) return;
  boost::system::error_code ignored;
  waiting_->socket.close(ignored);  // the copy reads the end of the stream and leaves by itself
  platform::_terminate_proc(*waiting_->child, END_GRACE);
}

void ShotLauncher::cancel() { cancelled_ = true; }

bool ShotLauncher::prepare(std::string& error) {
  if (waiting_) {
    if (!waiting_->child->exited()) return true;
    waiting_.reset();  // died while waiting: start another
  }
  if (cancelled_) {
    error = "the worker is stopping";
    return false;
  }
  if (!shots_start_ahead()) {
    error = "shot processes are not started ahead on this system";
    return false;
  }
  if (!acceptor_.is_open()) {
    error = listen_error_;
    return false;
  }
  auto w = std::make_unique<Waiting>(ioc_);
  w->token = new_token();
  if (w->token.empty()) {
    error = "no random token for the shot process";
    return false;
  }
  w->child = start_copy(std::to_string(acceptor_.local_endpoint().port()) + " " + w->token, error);
  if (!w->child) return false;
  if (!wait_ready(*w, error)) {
    platform::_terminate_proc(*w->child, END_GRACE);
    return false;
  }
  waiting_ = std::move(w);
  return true;
}

bool ShotLauncher::wait_ready(Waiting& w, std::string& error) {
  // Accepts connections until one sends this copy's token; anything else on the port is dropped.
  bool done = false;
  std::string line;
  std::function<void()> accept_next = [&] {
    acceptor_.async_accept(w.socket, [&](boost::system::error_code ec) {
      if (ec) return;  // cancelled below
      line.clear();
      asio::async_read_until(w.socket, asio::dynamic_buffer(line, MAX_LINE), '\n',
                             [&](boost::system::error_code ec2, std::size_t n) {
                               if (ec2 == asio::error::operation_aborted) return;
                               if (!ec2 && std::string_view(line).substr(0, n) == w.token + "\n") {
                                 done = true;
                                 return;
                               }
                               boost::system::error_code ignored;
                               w.socket.close(ignored);
                               accept_next();
                             });
    });
  };
  ioc_.restart();
  accept_next();
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout_;
  for (;;) {
    ioc_.run_for(POLL);
    if (done) break;
    if (cancelled_) {
      error = "the worker is stopping";
    } else if (w.child->exited()) {
      error = "the shot process ended before it was ready";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      error = "the shot process was not ready within " + seconds_text(ready_timeout_);
    } else {
      continue;
    }
    break;
  }
  // Nothing may stay pending on the handlers above, which refer to this frame.
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  if (!done) w.socket.close(ignored);
  ioc_.restart();
  ioc_.run();
  return done;
}

bool ShotLauncher::finish(platform::ChildProcess& child, std::string& error) {
  if (!child.wait_for(shot_timeout_)) {
    child.kill();
    child.wait();
    error = "the shot process did not finish within " + seconds_text(shot_timeout_);
    return false;
  }
  const auto status = child.exit_status();
  if (status && status->by_signal) {
    error = "the shot process was ended by signal " + std::to_string(status->code);
    return false;
  }
  if (status && status->code != 0) {
    error = "the shot process ended with status " + std::to_string(status->code);
    return false;
  }
  return true;
}

bool ShotLauncher::shoot(std::string& error) {
  std::string why;
  if (!prepare(why)) {
    if (cancelled_) {
      error = why;
      return false;
    }
    // No copy waits here (not started ahead on this system, no loopback listener, or it failed
    // to report): one that shoots at once, as it is told by its environment, still gets this
    // press its picture.
    auto child = start_copy("1", error);
    return child && finish(*child, error);
  }
  auto w = std::move(waiting_);
  boost::system::error_code ignored;
  // Should the copy have died since prepare() looked, this write may still succeed; its exit
  // status then tells what happened.
  asio::write(w->socket, asio::buffer(GO_LINE), ignored);
  const bool ok = finish(*w->child, error);
  w->socket.close(ignored);
  return ok;
}

int run_shot_role(std::string_view how, const std::string& port) {
  if (how == "1") {
    take_screenshot(port, UPLOAD_TIMEOUT);
    return 0;
  }
  const auto space = how.find(' ');
  unsigned short worker_port = 0;
  const auto digits = how.substr(0, space);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), worker_port);
  if (space == std::string_view::npos || ec != std::errc() || end != digits.data() + digits.size() ||
      worker_port == 0) {
    log::error(std::string("截屏失败: malformed ") + SHOT_ENV);
    return 1;
  }
  const std::string token(how.substr(space + 1));

  preload_image_library();
  asio::io_context ioc{1};
  tcp::socket socket(ioc);
  boost::system::error_code err;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), worker_port}, err);
  if (!err) asio::write(socket, asio::buffer(token + "\n"), err);
  std::string line;
  if (!err) asio::read_until(socket, asio::dynamic_buffer(line, MAX_LINE), '\n', err);
  // The worker ended, or sent something else: no shot.
  if (err || line != GO_LINE) return 0;
  take_screenshot(port, UPLOAD_TIMEOUT);
  return 0;
}

}  // namespace orvalin::worker
