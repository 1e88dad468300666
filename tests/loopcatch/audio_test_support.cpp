/*
 * Runs external programs for the tests and turns captured audio into numbers that can be checked.
 * Child starts a program with its two output streams on pipes, gathers them with poll until they
 * close, and then reports the exit; the one-shot commands go through it by way of run_quiet.
 * PrivatePulse forks its own daemon and sets PULSE_SERVER in this process, so commands started
 * afterwards inherit that address. Raw bytes then pass through as_samples, window_levels and
 * loud_span to find where sound begins and ends.
 */
#include "audio_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace audiotest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Exit codes are 0 to 255 and signals come back negative, so the two can't be confused: a child
// ended by SIGTERM (15) gives -15.
std::optional<int> decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return std::nullopt;
}

// Runs a command to its end with output discarded; returns its exit status.
int run_quiet(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) {
  // The results -1000 (not spawned) and -1001 (no exit seen in time) lie outside what
  // decode_status gives. The timeout applies to reading and to waiting separately, so a call can
  // take about twice as long. A child still running at return is killed by its destructor.
  std::string error;
  auto child = Child::spawn(argv, error);
  if (!child) return -1000;
  child->collect(timeout);
  auto status = child->wait_exit(timeout);
  return status ? *status : -1001;
}

}  // namespace

std::optional<Child> Child::spawn(const std::vector<std::string>& argv, std::string& error) {
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(out_p[0]);
    ::close(out_p[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copies dup2 makes on descriptors 1 and 2 are not, so
  // only those survive into the program.
  posix_spawn_file_actions_adddup2(&actions, out_p[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_p[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must close its write ends: while one stays open, reading the pipe would never reach
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (rc != 0) {
    // posix_spawnp returns its error number, so the text comes from rc and not from errno.
    error = std::strerror(rc);
    ::close(out_p[0]);
    ::close(err_p[0]);
    return std::nullopt;
  }
  Child c;
  c.pid_ = pid;
  c.out_fd_ = out_p[0];
  c.err_fd_ = err_p[0];
  return c;
}

// The source is left with no pid and no descriptors, so its destructor neither closes the pipes
// nor kills the process the new object now owns.
Child::Child(Child&& o) noexcept
    : out(std::move(o.out)), err(std::move(o.err)), pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_),
      reaped_(o.reaped_) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.reaped_ = true;
}

Child::~Child() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool Child::collect(std::chrono::milliseconds timeout) {
  // The largest size_t is a target the output can't reach, which leaves closed streams or the
  // deadline as the only ways to finish.
  return collect_until_out(static_cast<std::size_t>(-1), timeout);
}

// Both pipes are drained even when only `out` is of interest, since a child blocks once a pipe
// nobody reads is full. True can also mean that both streams closed before `bytes` was reached.
// What was read stays in `out` and `err`, so a later call carries on from there.
bool Child::collect_until_out(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (out.size() >= bytes) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    const int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (int i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come with data still in the
      // pipe, and only a read of 0 marks its end.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd_ ? out : err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A reference to the member, so that setting it to -1 drops this pipe from the next poll
        // and from the destructor.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        ::close(fd);
        fd = -1;
      }
    }
  }
  return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout, struct rusage* usage) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the call from blocking, so the deadline is tested between polls. Once the
    // child is reaped, a further call gets an error here and returns nullopt at once.
    const pid_t r = ::wait4(pid_, &status, WNOHANG, usage);
    if (r == pid_) {
      reaped_ = true;
      return decode_status(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::signal(int sig) const {
  // After reaping, the system may give the pid to another process, so no signal is sent then.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

PrivatePulse::~PrivatePulse() {
  kill_server();
  if (previous_server_) {
    ::setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

int recording_streams() {
  FILE* p = ::popen("pactl list short source-outputs 2>/dev/null", "r");
  if (p == nullptr) return -1;
  int lines = 0;
  // Counts newlines, one per listed stream; an empty list gives 0, which differs from the -1 for a
  // failed pactl.
  for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
  return ::pclose(p) == 0 ? lines : -1;
}

std::optional<std::string> PrivatePulse::start() {
  char tmpl[] = "/tmp/orvalin-pulse-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  dir_ = tmpl;
  server_ = "unix:" + dir_ + "/native";
  if (const char* prev = std::getenv("PULSE_SERVER")) previous_server_ = prev;

  // The runtime folder is the daemon's own; the server address makes every client (pactl, paplay,
  // loopcatch) talk to it and to nothing else.
  const std::string log_path = dir_ + "/daemon.log";
  std::vector<std::string> argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--log-target=stderr",
                                   "--load=module-null-sink sink_name=vsink", "--load=module-native-protocol-unix"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited values are left out so that the daemon sees only the runtime path added below.
    if (std::strncmp(*e, "PULSE_RUNTIME_PATH=", 19) != 0 && std::strncmp(*e, "PULSE_SERVER=", 13) != 0) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.push_back("PULSE_RUNTIME_PATH=" + dir_);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  if (::access(args[0], X_OK) != 0) return std::string("pulseaudio is not installed");

  // fork rather than posix_spawn: the daemon must die with this process even when a test aborts,
  // or it would run on for good (it never exits when idle).
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the daemon, so the pid is cleared to keep kill_server from signalling
      // it later.
      pid_ = -1;
      std::ifstream log(log_path);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return "pulseaudio exited at start: " + text;
    }
    // The socket can exist before the server answers, so readiness also needs a successful pactl
    // call.
    if (fs::exists(dir_ + "/native") && run_quiet({"pactl", "info"}) == 0) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  kill_server();
  return std::string("pulseaudio did not answer within 10 s");
}

void PrivatePulse::kill_server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // Allows about 2 s (200 waits of 10 ms) for an orderly exit before SIGKILL. Calling this again
  // does nothing, because pid_ is -1 by then.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<std::string> speak_to_file(const std::string& sentence, const std::string& wav_path) {
  if (run_quiet({"espeak-ng", "-w", wav_path, sentence}) != 0) return std::string("espeak-ng failed");
  return std::nullopt;
}

bool play_into_vsink(const std::string& wav_path) { return run_quiet({"paplay", "-d", "vsink", wav_path}) == 0; }

double wav_seconds(const std::string& wav_path) {
  // espeak-ng writes a canonical 44-byte header: rate at offset 24, byte rate at 28.
  std::ifstream f(wav_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return 0.0;
  std::uint32_t byte_rate;
  std::memcpy(&byte_rate, bytes.data() + 28, 4);
  // Data bytes divided by bytes per second: 88244 bytes at 44100 per second give (88244 - 44) /
  // 44100 = 2.0 s.
  return byte_rate == 0 ? 0.0 : static_cast<double>(bytes.size() - 44) / byte_rate;
}

std::vector<float> as_samples(const std::string& bytes) {
  // Integer division drops a partial sample: 10 bytes give 2 floats.
  std::vector<float> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return s;
}

std::vector<double> window_levels(const std::vector<float>& samples, std::size_t window) {
  std::vector<double> out;
  // Only full windows count: 4000 samples with a window of 1600 give 2 levels, and the last 800
  // samples are ignored. The window must be above zero, as it is also the step.
  for (std::size_t i = 0; i + window <= samples.size(); i += window) {
    double sum = 0;
    for (std::size_t k = i; k < i + window; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

LoudSpan loud_span(const std::vector<double>& levels, double threshold) {
  LoudSpan span;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // A level equal to the threshold is quiet. Quiet windows between loud ones stay inside the
    // span: levels 0, 0.2, 0, 0.3, 0 with threshold 0.01 give first 1 and last 3.
    if (levels[i] <= threshold) continue;
    if (!span.found) span.first = i;
    span.last = i;
    span.found = true;
  }
  return span;
}

}  // namespace audiotest
