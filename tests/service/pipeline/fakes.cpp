/*
 * Generates microphone audio and serves canned HTTP replies, each from a background thread owned
 * by its object. A capture pushes tone frames into the queue it was given, at real-time pace; the
 * hooks hand such captures to whoever opens a device. The upstream handles one connection at a
 * time: read a request, record it under a mutex, send the fixed reply, close. Both threads watch
 * an atomic stop flag and are joined before their object is gone.
 */
#include "fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace orvalin::testing {

FakeCapture::FakeCapture(std::string name, audio::FrameQueue& q, CaptureCounters& counters, float amplitude, int samples)
    : name_(std::move(name)), q_(q), counters_(counters), amplitude_(amplitude), samples_(samples) {}

FakeCapture::~FakeCapture() { stop(); }

void FakeCapture::start() {
  // Counted before the thread exists, so the numbers are right as soon as start() returns.
  counters_.running++;
  counters_.started++;
  thread_ = std::thread([this] {
    // Sleeping until a running deadline, not for 10 ms each time, keeps the time spent generating
    // from adding up as drift.
    auto next = std::chrono::steady_clock::now();
    // Runs on across frames, so the tone has no phase jump at frame borders.
    std::size_t n = 0;
    while (!stop_) {
      std::vector<float> s(static_cast<std::size_t>(samples_));
      for (auto& v : s) v = amplitude_ * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(n++) / 16000.0));
      q_.push({name_, std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4)});
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
}

void FakeCapture::stop() {
  // Only the first call joins and counts down, so an explicit stop() followed by the destructor
  // lowers `running` once.
  if (stop_.exchange(true)) return;
  if (thread_.joinable()) {
    thread_.join();
    counters_.running--;
  }
}

audio::CaptureHooks fake_hooks(CaptureCounters& counters, bool with_system, float amplitude) {
  audio::CaptureHooks h;
  h.get_microphone_cfg = [] {
    audio::AudioDeviceConfig c;
    c.device = 0;
    c.name = "Test Microphone";
    return std::optional(c);
  };
  h.get_system_audio_cfg = [with_system]() -> std::optional<audio::AudioDeviceConfig> {
    if (!with_system) return std::nullopt;
    audio::AudioDeviceConfig c;
    c.device = 1;
    c.name = "Test Loopback";
    return c;
  };
  h.make_capture = [&counters, amplitude](const std::string& source, const audio::AudioDeviceConfig&, audio::FrameQueue& q) {
    return std::make_unique<FakeCapture>(source, q, counters, amplitude);
  };
  return h;
}

CannedUpstream::CannedUpstream(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The zeroed address asked for port 0, so the kernel chose one; read it back for port().
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CannedUpstream::~CannedUpstream() {
  // Set before the join: serve() rechecks it at least every 100 ms while idle. The descriptor is
  // closed only after the join, as the thread still uses it.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> CannedUpstream::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void CannedUpstream::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string got;
    char buf[4096];
    // Read the head, then Content-Length bytes of body.
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t want = 0;
      auto cl = got.find("Content-Length: ");
      if (cl == std::string::npos) cl = got.find("content-length: ");
      // The header name with colon and space is 16 characters, and stoul stops at the line end. A
      // match past the head is body text and is ignored.
      if (cl != std::string::npos && cl < end) want = std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + want) break;
    }
    {
      std::lock_guard l(mu_);
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // in requests().
      requests_.push_back(got);
    }
    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace orvalin::testing
