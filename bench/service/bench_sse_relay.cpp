// Latency the meeting answer relay adds to a server-sent-events stream, on loopback.
//
//   BUILD_DIR/bench/service/bench_sse_relay [--markdown] [--requests N] [--events N] [--interval-ms N]
//
// A scripted upstream stands in for the answer server's meeting endpoint: for each request it
// sends the response head at once, then `--events` events (default 20) `--interval-ms` apart
// (default 2), chunked, each written with one send and time-stamped just before it. A page reads
// the same stream two ways, in alternating requests (`--requests` of each, default 100): directly
// from the upstream, and through the service's POST /api/answer_me (the service in this process
// on its own thread, in meeting mode, with a buffer of generated audio). For each event the time
// from the upstream's send to the page holding the whole event is taken; the first event of a
// stream and the later ones are reported apart, with the time from the page's request to its
// first event. Plain text by default; `--markdown` prints one markdown section (a "###" title, a
// table and a "Method:" line) for the benchmark report. Goal: under 1 ms added at p99.
#include "base/text.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  bool markdown = false;
  int requests = 100;
  int events = 20;
  int interval_ms = 2;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double h = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(h);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (h - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The answer server's meeting endpoint, scripted: one request at a time, the send time of each
// event kept for the page to compare against.
class ScriptedUpstream {
 public:
  ScriptedUpstream(int events, std::chrono::milliseconds interval) : events_(events), interval_(interval) {
    fd_ = listen_loopback(port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  unsigned short port() const { return port_; }
  // Send times of the events of the last finished stream.
  std::vector<Clock::time_point> last_sends() {
    std::lock_guard l(mu_);
    return sends_;
  }
  // When the last stream's request had been read whole.
  Clock::time_point last_request_read() {
    std::lock_guard l(mu_);
    return request_read_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    // The request: head, then Content-Length bytes of body (the form is not looked at).
    std::string got;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (true) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (want == std::string::npos) {
        std::string head = got.substr(0, end);
        head = orvalin::text::ascii_lower(head);
        const auto cl = head.find("content-length:");
        want = end + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10));
      }
      if (got.size() >= want) break;
    }
    const auto request_read = Clock::now();
    if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                     "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
      return;
    std::vector<Clock::time_point> sends;
    const std::string words = "a considered answer arrives here word by word";
    for (int i = 0; i < events_; ++i) {
      std::this_thread::sleep_for(interval_);
      std::ostringstream ev;
      ev << "event: delta\ndata: {\"type\": \"delta\", \"seq\": " << i << ", \"delta\": \"" << words << "\"}\n\n";
      std::ostringstream chunk;
      chunk << std::hex << ev.str().size() << "\r\n" << ev.str() << "\r\n";
      sends.push_back(Clock::now());
      if (!send_all(c, chunk.str())) break;
    }
    {
      // Kept before the stream ends, so a page that has seen the end finds them.
      std::lock_guard l(mu_);
      sends_ = std::move(sends);
      request_read_ = request_read;
    }
    send_all(c, "0\r\n\r\n");
    ::shutdown(c, SHUT_WR);
    // Let the reader finish before the connection goes.
    pollfd p{c, POLLIN, 0};
    ::poll(&p, 1, 1000);
  }

  int events_;
  std::chrono::milliseconds interval_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> sends_;
  Clock::time_point request_read_;
  std::thread thread_;
};

// What a page saw of one stream: when the request went out and when each event was whole.
struct PageRead {
  Clock::time_point requested;
  std::vector<Clock::time_point> events;  // by seq
  bool ok = false;
  std::string error;
};

// Sends `request` and reads the chunked event stream until it ends.
PageRead read_stream(unsigned short port, const std::string& request, int events) {
  PageRead out;
  out.events.assign(static_cast<std::size_t>(events), Clock::time_point{});
  const int fd = connect_loopback(port);
  if (fd < 0) {
    out.error = "connect failed";
    return out;
  }
  out.requested = Clock::now();
  if (!send_all(fd, request)) {
    ::close(fd);
    out.error = "send failed";
    return out;
  }
  std::string raw, body;
  std::size_t pos = 0;  // parse position in raw (after the head)
  bool head_done = false, finished = false;
  std::size_t seen = 0;  // events decoded so far
  char buf[65536];
  while (!finished) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      out.error = "stream stalled";
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto now = Clock::now();
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (!head_done) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (raw.compare(0, 12, "HTTP/1.1 200") != 0) {
        out.error = "status: " + raw.substr(0, raw.find("\r\n"));
        break;
      }
      head_done = true;
      pos = end + 4;
    }
    // Decode whole chunks.
    while (true) {
      const auto eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const std::size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
      if (size == 0) {
        finished = true;
        break;
      }
      if (raw.size() < eol + 2 + size + 2) break;
      body.append(raw, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    // Stamp each event that is now whole.
    std::size_t cut;
    while ((cut = body.find("\n\n")) != std::string::npos) {
      const std::string event = body.substr(0, cut);
      body.erase(0, cut + 2);
      const auto s = event.find("\"seq\": ");
      if (s == std::string::npos) {
        out.error = "unexpected event: " + event;
        finished = true;
        break;
      }
      const auto seq = std::strtoul(event.c_str() + s + 7, nullptr, 10);
      if (seq < out.events.size()) out.events[seq] = now;
      ++seen;
    }
  }
  ::close(fd);
  out.ok = out.error.empty() && seen == static_cast<std::size_t>(events);
  if (out.error.empty() && !out.ok) out.error = "stream ended after " + std::to_string(seen) + " events";
  return out;
}

// A microphone that hands the meeting buffer two seconds of a quiet tone at once, then rests.
class BufferedTone final : public orvalin::audio::CaptureSource {
 public:
  BufferedTone(std::string name, orvalin::audio::FrameQueue& q) : name_(std::move(name)), q_(q) {}
  void start() override {
    for (int f = 0; f < 200; ++f) {
      std::vector<float> s(160);
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.05f * static_cast<float>((static_cast<std::size_t>(f) * 160 + i) % 40) / 40.0f;
      q_.push({name_, std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4)});
    }
  }
  void stop() override {}
  const std::string& source_name() const override { return name_; }

 private:
  std::string name_;
  orvalin::audio::FrameQueue& q_;
};

struct Series {
  std::vector<double> first, later, to_first, to_upstream;
};

struct Row {
  const char* label;
  const std::vector<double>& direct;
  const std::vector<double>& relayed;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int& into) {
      if (i + 1 < argc) into = std::max(1, std::atoi(argv[++i]));
    };
    if (a == "--markdown") opt.markdown = true;
    else if (a == "--requests") next(opt.requests);
    else if (a == "--events") next(opt.events);
    else if (a == "--interval-ms") next(opt.interval_ms);
    else {
      std::cerr << "usage: bench_sse_relay [--markdown] [--requests N] [--events N] [--interval-ms N]\n";
      return 2;
    }
  }
  const std::string title = "### Meeting answer relay: added latency per server-sent event";
  auto fail = [&](const std::string& why) {
    if (opt.markdown) {
      std::cout << title << "\n\n| Result |\n|---|\n| not measured: " << why
                << " |\n\nMethod: see bench/service/bench_sse_relay.cpp.\n";
      return 0;
    }
    std::cerr << "bench_sse_relay: " << why << "\n";
    return 1;
  };

  ScriptedUpstream upstream(opt.events, std::chrono::milliseconds(opt.interval_ms));
  if (!upstream.ok()) return fail("no loopback socket for the upstream");

  orvalin::service::Settings s;
  s.asr_location = "meeting";
  s.meeting_answer_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/api/meeting/answer";
  s.server_http_base = "http://127.0.0.1:" + std::to_string(upstream.port());
  s.meeting_secret = "bench-key";
  auto options = orvalin::testing::test_options(s);
  orvalin::audio::CaptureHooks hooks;
  hooks.get_microphone_cfg = [] {
    orvalin::audio::AudioDeviceConfig c;
    c.device = 0;
    c.name = "Bench tone";
    return std::optional(c);
  };
  hooks.make_capture = [](const std::string& source, const orvalin::audio::AudioDeviceConfig&, orvalin::audio::FrameQueue& q) {
    return std::unique_ptr<orvalin::audio::CaptureSource>(std::make_unique<BufferedTone>(source, q));
  };
  options.capture_hooks = hooks;
  std::unique_ptr<orvalin::testing::ServiceFixture> svc;
  try {
    svc = std::make_unique<orvalin::testing::ServiceFixture>(options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const auto port = svc->port();
  if (!orvalin::testing::eventually([&] {
        return orvalin::testing::http_request(port, "GET", "/api/meeting_buffer").json().at("seconds").to_number<double>() >= 1.9;
      })) {
    return fail("the meeting buffer did not fill");
  }

  const std::string answer_body = R"({"meeting_id":"bench","note":"what should I say?"})";
  const std::string relay_request = "POST /api/answer_me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(answer_body.size()) + "\r\nConnection: close\r\n\r\n" + answer_body;
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"meeting_id\"\r\n\r\nbench\r\n--b--\r\n";
  const std::string direct_request = "POST /api/meeting/answer HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(upstream.port()) +
                                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                     std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;

  std::ifstream loadavg("/proc/loadavg");
  std::string load_before;
  std::getline(loadavg, load_before);

  Series direct, relayed;
  // One warm-up stream each way, then alternate so both see the same machine.
  read_stream(upstream.port(), direct_request, opt.events);
  read_stream(port, relay_request, opt.events);
  for (int r = 0; r < 2 * opt.requests; ++r) {
    const bool through = r % 2 == 1;
    auto read = read_stream(through ? port : upstream.port(), through ? relay_request : direct_request, opt.events);
    if (!read.ok) return fail(std::string(through ? "through the service: " : "direct: ") + read.error);
    const auto sends = upstream.last_sends();
    if (sends.size() != read.events.size()) return fail("upstream and page disagree on the number of events");
    Series& into = through ? relayed : direct;
    for (std::size_t i = 0; i < sends.size(); ++i) (i == 0 ? into.first : into.later).push_back(ms_between(sends[i], read.events[i]));
    into.to_first.push_back(ms_between(read.requested, read.events[0]));
    into.to_upstream.push_back(ms_between(read.requested, upstream.last_request_read()));
  }
  svc.reset();

  std::ifstream loadavg_after("/proc/loadavg");
  std::string load_after;
  std::getline(loadavg_after, load_after);
  auto first_fields = [](const std::string& l) {
    std::istringstream in(l);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
  };

  const Row rows[] = {
      {"First event: upstream send → page", direct.first, relayed.first},
      {"Each later event: upstream send → page", direct.later, relayed.later},
      {"Page request → upstream has read the request", direct.to_upstream, relayed.to_upstream},
      {"Page request → first event at the page", direct.to_first, relayed.to_first},
  };
  const double added_p99_later = percentile(relayed.later, 0.99) - percentile(direct.later, 0.99);
  const double added_p99_first = percentile(relayed.first, 0.99) - percentile(direct.first, 0.99);
  char line[512];
  if (!opt.markdown) {
    for (const auto& row : rows) {
      std::snprintf(line, sizeof line, "%-56s direct p50 %.3f p99 %.3f ms | relayed p50 %.3f p99 %.3f ms\n", row.label,
                    percentile(row.direct, 0.5), percentile(row.direct, 0.99), percentile(row.relayed, 0.5),
                    percentile(row.relayed, 0.99));
      std::cout << line;
    }
    return 0;
  }
  std::cout << title << "\n\n"
            << "| Measure | Direct p50 (ms) | Direct p99 (ms) | Through Orvalin p50 (ms) | Through Orvalin p99 (ms) | "
               "Added p50 (ms) | Added p99 (ms) |\n|---|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    const double d50 = percentile(row.direct, 0.5), d99 = percentile(row.direct, 0.99);
    const double r50 = percentile(row.relayed, 0.5), r99 = percentile(row.relayed, 0.99);
    std::snprintf(line, sizeof line, "| %s | %.3f | %.3f | %.3f | %.3f | %+.3f | %+.3f |\n", row.label, d50, d99, r50, r99,
                  r50 - d50, r99 - d99);
    std::cout << line;
  }
  std::snprintf(line, sizeof line, "| **Goal: < 1 ms added at p99** | | | | | | first %+.3f, later %+.3f: %s |\n",
                added_p99_first, added_p99_later, added_p99_first < 1.0 && added_p99_later < 1.0 ? "met" : "missed");
  std::cout << line << "\n"
            << "Method: a scripted upstream on loopback sent " << opt.events << " chunked events " << opt.interval_ms
            << " ms apart per request (one send each, stamped just before it); a page read " << opt.requests
            << " streams directly from it and " << opt.requests
            << " through POST /api/answer_me (the service in the same process on its own event-loop thread, meeting "
               "mode, 2 s of buffered audio, a new upstream connection per answer as in the program), alternating, "
               "after one warm-up stream each; an event counts once the page holds it whole (chunked framing "
               "decoded); one steady clock for both sides. Load average before: "
            << first_fields(load_before) << ", after: " << first_fields(load_after) << " on "
            << std::thread::hardware_concurrency() << " cores shared with other work.\n";
  return 0;
}
