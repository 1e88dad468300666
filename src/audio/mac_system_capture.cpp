#include "audio/mac_system_capture.hpp"

#include <cctype>
#include <system_error>

#include "base/env.hpp"
#include "base/log.hpp"

namespace orvalin::audio {

namespace fs = std::filesystem;

namespace {

bool exists_any(const fs::path& p) {
  std::error_code ec;
  // symlink_status: a dangling link is still an entry, like any other kind of file.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Copies well-formed UTF-8 sequences and drops every byte that is not part of one.
std::string drop_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = s[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pick_helper(const std::optional<std::string>& setting,
                                       const std::vector<fs::path>& candidates) {
  if (setting && !setting->empty() && exists_any(*setting)) return *setting;
  for (const auto& c : candidates) {
    if (exists_any(c)) return c.string();
  }
  return std::nullopt;
}

std::optional<std::string> helper_path() {
  return pick_helper(env::get("MO_MAC_AUDIO_HELPER"), helper_candidates());
}

std::optional<StatusLine> scan_status_line(std::string_view raw) {
  std::string text = drop_invalid_utf8(raw);
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  text = text.substr(b, e - b);

  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  StatusLine line;
  line.permission = lower.find("permission") != std::string::npos ||
                    lower.find("declined") != std::string::npos || lower.find("tcc") != std::string::npos;
  line.text = std::move(text);
  return line;
}

}  // namespace orvalin::audio

// The supervisor proper needs POSIX processes and pipes; Windows has no helper program.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvalin::audio {

struct MacSystemCapture::Shared {
  std::string name;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> permission{false};
  HelperLocator locate;

  // Frames go through this gate so that none is pushed once stop() has returned.
  std::mutex push_mutex;
  audio::FrameQueue* out_q = nullptr;  // null once stopped

  // The helper process. Only this state reaps it, always under the mutex, so a signal never
  // reaches a process id that has been handed to another process.
  mutable std::mutex proc_mutex;
  std::optional<pid_t> pid;
  mutable bool reaped = false;

  void push(std::string frame) {
    std::lock_guard lock(push_mutex);
    if (out_q != nullptr) out_q->push(audio::CaptureFrame{name, std::move(frame)});
  }

  // Reaps the helper if it has ended. Caller holds proc_mutex.
  void poll_locked() const {
    if (!pid || reaped) return;
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    // ECHILD: somebody else reaped it (or SIGCHLD is ignored); either way it is gone.
    if (r == *pid || (r < 0 && errno == ECHILD)) reaped = true;
  }

  bool exited() const {
    std::lock_guard lock(proc_mutex);
    poll_locked();
    return pid.has_value() && reaped;
  }

  void terminate() {
    std::lock_guard lock(proc_mutex);
    poll_locked();
    if (pid && !reaped) ::kill(*pid, SIGTERM);  // errors ignored: the helper may be ending anyway
  }

  // Waits until the helper has ended, then reaps it. WNOWAIT leaves the zombie in place until the
  // reaping under the mutex, so terminate() cannot race with the pid being recycled.
  void wait_and_reap() {
    pid_t p;
    {
      std::lock_guard lock(proc_mutex);
      if (!pid || reaped) return;
      p = *pid;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(proc_mutex);
    poll_locked();
  }
};

namespace {

bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs the helper with its standard output and error on the write ends of the two pipes and
// standard input inherited. The child gets no other descriptor of ours (a listening socket would
// otherwise outlive the service in the helper), an empty signal mask and default dispositions for
// the signals a parent commonly blocks or ignores, so that SIGTERM ends it and a closed pipe does
// too. Returns 0 or the error number.
int spawn_helper(const std::string& path, int out_w, int err_w, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_w, STDERR_FILENO);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (rc == 0) rc = posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

void drain_stderr(std::shared_ptr<MacSystemCapture::Shared> shared, int fd);

void run_reader(std::shared_ptr<MacSystemCapture::Shared> shared) {
  const auto path = shared->locate();
  if (!path) {
    log::error("loopcatch helper 不存在");
    return;
  }

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  if (!make_pipe(out_p) || !make_pipe(err_p)) {
    const int e = errno;
    close_fd(out_p[0]), close_fd(out_p[1]);
    log::error(std::string("spawn loopcatch 失败: ") + std::strerror(e));
    return;
  }
  pid_t pid = -1;
  const int rc = spawn_helper(*path, out_p[1], err_p[1], pid);
  close_fd(out_p[1]);
  close_fd(err_p[1]);
  if (rc != 0) {
    close_fd(out_p[0]);
    close_fd(err_p[0]);
    log::error(std::string("spawn loopcatch 失败: ") + std::strerror(rc));
    return;
  }
  {
    std::lock_guard lock(shared->proc_mutex);
    shared->pid = pid;
  }

  try {
    std::thread(drain_stderr, shared, err_p[0]).detach();
  } catch (const std::system_error& e) {
    close_fd(err_p[0]);
    log::error(std::string("loopcatch status reader did not start: ") + e.what());
  }

  int fd = out_p[0];
  FrameCutter cutter;
  char buf[FRAME_BYTES];
  while (!shared->stop_flag.load()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(std::string("读 loopcatch stdout 失败: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;  // end of stream: the helper ended or closed its output
    cutter.append(std::string_view(buf, static_cast<std::size_t>(n)),
                  [&](std::string frame) { shared->push(std::move(frame)); });
  }
  // Bytes short of a frame are dropped with the cutter.
  close_fd(fd);
  shared->terminate();
  shared->wait_and_reap();
}

void drain_stderr(std::shared_ptr<MacSystemCapture::Shared> shared, int fd) {
  StatusLineSplitter splitter;
  const auto on_line = [&](std::string_view raw) {
    auto line = scan_status_line(raw);
    if (!line) return;
    if (line->permission) shared->permission = true;
    log::info("[loopcatch] " + line->text);
  };
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.append(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  splitter.finish(on_line);
  ::close(fd);
}

}  // namespace

MacSystemCapture::MacSystemCapture(std::string name, std::optional<audio::AudioDeviceConfig> config,
                                   audio::FrameQueue& out_q, HelperLocator locate)
    : name_(std::move(name)), config_(config.value_or(audio::AudioDeviceConfig{})),
      shared_(std::make_shared<Shared>()) {
  shared_->name = name_;
  shared_->out_q = &out_q;
  shared_->locate = locate ? std::move(locate) : HelperLocator(helper_path);
}

MacSystemCapture::~MacSystemCapture() { stop(); }

void MacSystemCapture::start() {
  if (started_) return;
  started_ = true;
  try {
    std::thread(run_reader, shared_).detach();
  } catch (const std::system_error& e) {
    log::error(std::string("spawn loopcatch 失败: ") + e.what());
  }
}

void MacSystemCapture::stop() {
  shared_->stop_flag = true;
  {
    std::lock_guard lock(shared_->push_mutex);
    shared_->out_q = nullptr;
  }
  _kill();
}

void MacSystemCapture::_kill() { shared_->terminate(); }

std::optional<std::string> MacSystemCapture::last_error() const {
  if (shared_->permission.load()) return std::string(SCREEN_RECORDING_PERMISSION);
  return std::nullopt;
}

bool MacSystemCapture::helper_started() const {
  std::lock_guard lock(shared_->proc_mutex);
  return shared_->pid.has_value();
}

bool MacSystemCapture::exited() const { return shared_->exited(); }

std::optional<int> MacSystemCapture::helper_pid() const {
  std::lock_guard lock(shared_->proc_mutex);
  return shared_->pid;
}

bool MacSystemCapture::permission_blocked() const { return last_error().has_value() || exited(); }

}  // namespace orvalin::audio
#endif  // !_WIN32
