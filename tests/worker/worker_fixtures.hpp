// Fixtures for the screenshot worker's tests and benchmarks: a private Xvfb screen, an X client
// that paints it or stands in for the application in front, child processes with their own
// environment, and a loopback HTTP receiver that records what arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's Display, without its macros (None, Bool, Status) leaking into the tests.
struct _XDisplay;

namespace orvalin::worker::testing {

using namespace std::chrono_literals;

// Xvfb on a free display number (it picks and reports it through -displayfd).
class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& why() const { return why_; }  // the reason when not ok()
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  void kill();

 private:
  int pid_ = -1;
  int width_, height_;
  std::string display_;
  std::string why_;
};

// One X client connection of the test.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  _XDisplay* get() const { return d_; }

  // Covers the screen with an override-redirect window showing `rgb` (width*height*3 bytes).
  void show_picture(const std::vector<std::uint8_t>& rgb, int width, int height);
  // Four quadrants: red, green / blue, white.
  void show_quadrants(int width, int height);

  // A small window that has the input focus and records the key presses it receives.
  void open_focused_window();
  // The key syms of the key presses (modifier keys left out) that reached that window so far (waits up to `timeout` for `count`).
  std::vector<unsigned long> key_presses(std::size_t count, std::chrono::milliseconds timeout = 5s);

 private:
  void wait_mapped(unsigned long window);
  _XDisplay* d_ = nullptr;
  unsigned long picture_window_ = 0;
  unsigned long focus_window_ = 0;
  std::vector<unsigned long> seen_;
};

// Something photo-like and text-like (gradients, noise, sharp blocks), so JPEG timing is honest.
std::vector<std::uint8_t> busy_picture(int width, int height);

// A child process with a changed environment; its standard error goes to a file.
class Child {
 public:
  // `env_set` overrides or adds variables, `env_unset` removes them.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
        const std::vector<std::string>& env_unset = {});
  ~Child();
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The exit status once ended within `timeout` (-1 for a death by signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  std::string output() const;  // stdout and stderr so far
  // Waits for `needle` in the output.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
  std::vector<std::string> lines() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
};

// The live (not zombie) child processes of `pid`, from /proc.
std::vector<int> child_processes(int pid);
// Whether `pid` is a live process (a zombie counts as ended).
bool process_running(int pid);

// Resident memory of a process from /proc/<pid>/smaps_rollup, in MiB; negative when unreadable.
// PSS shares each mapped page among the processes that map it; `private_mb` counts the pages no
// other process maps.
struct Resident {
  double rss_mb = -1;
  double pss_mb = -1;
  double private_mb = -1;
};
Resident resident_memory(int pid);

// Runs a program to its end (xdotool); true when it exited with 0.
bool run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set = {});

struct ReceivedRequest {
  std::chrono::steady_clock::time_point arrived;
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

// A one-request-per-connection HTTP server on 127.0.0.1 with a canned answer.
class Receiver {
 public:
  struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body = R"({"type":"screenshot_preview","id":"shot-1"})";
    bool never = false;  // read the request, then keep silent
  };
  Receiver();
  explicit Receiver(Answer answer);
  ~Receiver();
  unsigned short port() const { return port_; }
  // GET /health is answered apart (200 while `healthy`, else 503) and not counted below.
  void set_healthy(bool healthy) { healthy_ = healthy; }
  std::size_t health_checks() const { return health_checks_; }
  std::size_t count() const;
  std::vector<ReceivedRequest> requests() const;
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  void serve();
  struct Impl;
  Impl* impl_;
  unsigned short port_ = 0;
  Answer answer_;
  std::atomic<bool> healthy_{true};
  std::atomic<std::size_t> health_checks_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> got_;
  std::thread thread_;
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Reads a multipart/form-data body independently of the code under test; nullopt if malformed.
std::optional<std::vector<FormPart>> parse_form(const std::string& content_type, const std::string& body);

// A loopback port nobody listens on (bound and released).
unsigned short unused_port();

// Waits until 127.0.0.1:`port` can be bound, so a worker test does not collide with another
// process briefly holding the worker's lock.
bool wait_port_free(unsigned short port, std::chrono::milliseconds timeout);

// A decoded JPEG: size, bands, the value at a point, and what the file says of its coding.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;  // width*height*bands
  std::pair<int, int> luma_sampling;  // horizontal, vertical: (2, 2) when chroma is halved both ways
  int luma_quant_dc = 0;              // first entry of the luminance quantisation table
  bool progressive = false;
  std::uint8_t at(int x, int y, int band) const { return pixels[(static_cast<std::size_t>(y) * width + x) * bands + band]; }
};
std::optional<Decoded> decode_image(const std::string& file);
// A baseline JPEG of `pixels` (1 band: grey, 3: RGB); empty on failure.
std::string make_jpeg(int width, int height, int bands, const std::vector<std::uint8_t>& pixels, int quality = 90);

}  // namespace orvalin::worker::testing

namespace orvalin::worker::testing {
// Polls `pred` until true or `timeout`.
template <class P>
bool eventually_true(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
}  // namespace orvalin::worker::testing
