// The screenshot worker: the `Orvalin` executable started with "--screenshot-worker".
//
// It waits for the global hotkey, grabs the screen, scales and JPEG-encodes it and uploads it to
// the desktop client's local service (POST /api/screenshot on 127.0.0.1), at most once a second.
// A listening socket on 127.0.0.1:47231 keeps a second worker from running.
//
// Threads: the main thread blocks in the hotkey facility, which only judges the throttle and
// queues an accepted press; the worker's action thread then runs the shots one after another,
// each in a short-lived copy of the program (shot_process.hpp) that grabs, encodes and uploads,
// so a slow upload never holds up the key observation and the waiting worker stays small. The
// action thread also starts each copy ahead of its press.
#pragma once
#include "worker/shot_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvalin::worker {

inline constexpr std::string_view HOTKEY_WIN = "/";
inline constexpr std::string_view HOTKEY_WIN_LABEL = "/";
inline constexpr std::string_view HOTKEY_MAC = "<ctrl>+s";
inline constexpr std::string_view HOTKEY_MAC_LABEL = "Ctrl+S";
// The label of this system's hotkey, as the launcher prints it and the pages show it: the one
// MO_SCREENSHOT_HOTKEY names when this system has that key, else the platform's own.
std::string hotkey_label();

inline constexpr std::chrono::milliseconds MIN_INTERVAL{1000};
inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{15000};
inline constexpr unsigned short SINGLETON_PORT = 47231;
inline constexpr const char* DEFAULT_PORT = "8000";

// MO_CLIENT_PORT if set and not empty, else CLIENT_PORT if set and not empty, else "8000".
std::string resolve_worker_port();

// The single-instance lock: a socket listening on 127.0.0.1:`port` (backlog 1, no address reuse)
// that never accepts. Empty when another process holds the port.
class SingletonLock {
 public:
  static std::unique_ptr<SingletonLock> acquire(unsigned short port = SINGLETON_PORT);
  boost::asio::ip::tcp::acceptor& socket() { return acceptor_; }

 private:
  SingletonLock() : acceptor_(ioc_) {}
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
};

struct UploadOutcome {
  bool ok = false;
  std::string text;  // the service's JSON answer (compact) when ok, else the error text
};

// POSTs the JPEG as the single form part "file" ("screenshot.jpg", "image/jpeg"). A status of
// 400 or above, a body that is not JSON, a refused connection and the time-out are errors.
UploadOutcome upload_screenshot(std::string_view jpeg, const std::string& port,
                                std::chrono::milliseconds timeout = UPLOAD_TIMEOUT);

struct WorkerOptions {
  std::string port = DEFAULT_PORT;
  std::chrono::milliseconds min_interval = MIN_INTERVAL;
};

// The hotkey action and its throttle.
class ScreenshotWorker {
 public:
  explicit ScreenshotWorker(WorkerOptions options);
  // Lets the shot in progress finish and drops those still waiting.
  ~ScreenshotWorker();
  ScreenshotWorker(const ScreenshotWorker&) = delete;
  ScreenshotWorker& operator=(const ScreenshotWorker&) = delete;

  std::string api_base() const;
  std::string upload_url() const;

  // The hotkey callback: ignores a press within `min_interval` of the last accepted one (counted
  // from the moment the press is seen), otherwise queues a shot. Returns at once.
  void on_hotkey();

  // Runs one shot process and logs its failure; never throws.
  void capture_and_upload();

 private:
  void action_loop();
  bool service_answers() const;

  WorkerOptions options_;
  ShotLauncher launcher_;  // used by the action thread only
  // Only the hotkey thread reads and writes this.
  std::optional<std::chrono::steady_clock::time_point> last_shot_time_;

  static constexpr std::size_t MAX_WAITING_SHOTS = 32;
  // How long the first copy waits for the service, and how often it asks.
  static constexpr std::chrono::milliseconds SERVICE_WAIT{10000};
  static constexpr std::chrono::milliseconds SERVICE_POLL{20};
  static constexpr std::chrono::milliseconds SERVICE_POLL_TIMEOUT{1000};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t waiting_shots_ = 0;
  bool stopping_ = false;
  std::thread action_thread_;
};

// One grab, scale and encode, and upload, each step logged; never throws. The body of a shot
// process.
void take_screenshot(const std::string& port, std::chrono::milliseconds upload_timeout = UPLOAD_TIMEOUT);

// Writes the macOS permission guidance (screen recording first, then accessibility).
void print_mac_permission_hint(bool screen = false, bool accessibility = false);

// The worker's whole life; returns 0 when the hotkey loop ends or another worker is running.
int run_screenshot_worker();

}  // namespace orvalin::worker
