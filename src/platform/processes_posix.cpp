// POSIX process primitives (Linux and macOS).
#include "platform/processes.hpp"
#include "base/text.hpp"
#include "platform/spawn_descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvalin::platform {
namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `name` with a slash is taken as it is; otherwise the first executable match along PATH.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  // Without a PATH the two usual system folders are searched.
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry in PATH means the current folder, so "/bin::/usr/bin" searches "." between
    // the two.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged until the
// spawn or exec call has used them. The closing null pointer is what ends the list for the system.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Children start with an empty signal mask and default dispositions for the signals a parent
// commonly blocks or ignores, whatever this process does at the moment (menu-bar mode blocks
// SIGTERM and SIGINT in every thread), so that SIGTERM ends them and a closed pipe does too.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(short extra_flags = 0) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Setting the flags replaces the whole set, so a caller's extra flags have to be merged here;
    // a later call with those alone would drop the mask and the default dispositions.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// A value of -1 marks an end that was never opened or is already closed, so calling this on a
// half-made pair, or twice, does no harm.
void close_both(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// Collects the status of our own child `pid` if it has ended; harmless for any other pid.
void reap_if_child(Pid pid) {
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
}

void write_all_ignoring_sigpipe(int fd, std::string_view data) {
  // The reader may be gone; block SIGPIPE for this thread and swallow the one the write raises.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, such as EPIPE from a closed reader, ends the write quietly; the rest of
    // the data is dropped.
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Only a SIGPIPE that is pending is taken, so sigwait returns at once.
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    int taken = 0;
    sigwait(&pipe_set, &taken);
  }
  // The old mask returns only after the pending signal was taken; unblocking first would deliver
  // it and, by default, end this process.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
}  // namespace

Pid current_pid() { return ::getpid(); }

// Spawns the program with its output on a pipe, feeds it the input, collects output until the
// stream ends or the deadline passes, and then reaps it. Both the output and a clean exit status
// are needed for a result; a time-out discards what was read so far.
std::optional<std::string> run_command(const std::vector<std::string>& args_in, milliseconds timeout,
                                       std::string_view input) {
  if (args_in.empty()) return std::nullopt;
  std::vector<std::string> args = args_in;
  const std::string program = find_program(args[0]);
  if (program.empty()) return std::nullopt;

  // The -1 values in `in` stand for "no input pipe"; the clean-up below tests them, and the child
  // then reads from the null device.
  int out[2], in[2] = {-1, -1};
  if (!make_cloexec_pipe(out)) return std::nullopt;
  if (!input.empty() && !make_cloexec_pipe(in)) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate made by dup2 does not carry close-on-exec, so the child keeps its standard
  // streams across the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), environ);
  // The child's pipe ends are closed here right after the spawn. As long as this process held
  // out[1] open, the read loop below would never see the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    return std::nullopt;
  }
  // Closing the pipe after the write tells the child that its input is complete; a program that
  // reads to the end would otherwise keep waiting.
  if (in[1] >= 0) {
    write_all_ignoring_sigpipe(in[1], input);
    ::close(in[1]);
  }

  // One deadline covers both loops below, the reading and the wait for the exit, so a slow reader
  // phase leaves less time for the second.
  const auto deadline = Clock::now() + timeout;
  std::string output;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
    // as timed out.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends the loop
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: every holder of the write end has closed it. That alone does
    // not mean the child has exited, hence the wait below.
    if (n <= 0) break;
    // Reading goes on past the bound so that the child does not block on a full pipe; the surplus
    // is thrown away. With 1,048,000 bytes held and 4,096 read, only 576 are added.
    if (output.size() < MAX_COMMAND_OUTPUT) output.append(buf, std::min<size_t>(n, MAX_COMMAND_OUTPUT - output.size()));
  }
  ::close(out[0]);

  int status = 0;
  while (!timed_out) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // Without a status (someone else may have reaped the child) success cannot be shown, so the
    // answer is nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) timed_out = true;
    else std::this_thread::sleep_for(milliseconds(5));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // After SIGKILL the blocking wait collects the child, so that a time-out leaves no zombie
    // behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// Forks twice: the middle process exits at once, so the grandchild that runs the program is
// adopted by the system and this process never has to reap it. The middle process leads a new
// session, which takes the grandchild away from our terminal.
bool spawn_detached(const std::vector<std::string>& args_in) {
  if (args_in.empty()) return false;
  std::vector<std::string> args = args_in;
  const std::string program = find_program(args[0]);
  if (program.empty()) return false;
  auto argv = argv_of(args);
  // Everything the children touch is prepared here: between fork and exec only async-signal-safe
  // calls are made.
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // The exit status of the middle process carries the result of the second fork back: 1 when it
    // failed, 0 when it worked.
    if (grandchild < 0) ::_exit(1);
    if (grandchild == 0) {
      // The signal mask and ignored signals survive an exec, so both are reset here by hand; there
      // are no spawn attributes on this path.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, 0);
      // What an opener says (a browser's start-up chatter, "no display") is not the program's.
      const int null_out = ::open("/dev/null", O_WRONLY);
      if (null_out >= 0) {
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
      }
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  // This wait is short, since the middle process does nothing but fork and exit; it also keeps
  // that process from staying as a zombie.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------------------------

struct ChildProcess::Impl {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::mutex mutex;  // guards reaping, so a signal never reaches a recycled pid
  // Once true, the system may give `pid` to another process, so no signal or wait may use it any
  // more.
  bool reaped = false;
  // Stays empty while the child runs, and also when its status was collected elsewhere.
  std::optional<ExitStatus> status;

  ~Impl() {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }

  // Reaps the child if it has ended. Caller holds `mutex`.
  void poll_locked() {
    if (reaped) return;
    int st = 0;
    // The call returns 0 while the child still runs, which leaves both fields as they are.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      // An exit with status 3 becomes {false, 3}; an end by SIGKILL becomes {true, 9}.
      status = WIFSIGNALED(st) ? ExitStatus{true, WTERMSIG(st)} : ExitStatus{false, WEXITSTATUS(st)};
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;  // someone else collected it already; either way it is gone
    }
  }
};

namespace {
// The child's environment: ours with `extra` set in it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      // The '=' must follow the name directly, so setting "PATH" does not remove "PATH_INFO=x".
      // The size test comes first because it keeps the index within the entry.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}
}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because the unique_ptr can only destroy Impl where that type
// is complete.
ChildProcess::~ChildProcess() = default;

// Builds the argument list and environment, opens the pipes if output is captured, spawns, and
// hands the read ends to the new object. On each failure the descriptors opened so far are closed
// before nullptr is returned.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args_in, std::string& error,
                                                  const SpawnOptions& options) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), args_in.begin(), args_in.end());
  auto argv = argv_of(args);
  // `env` and `args` own the text that the pointer lists refer to, so both must live until
  // posix_spawn has returned.
  std::vector<std::string> env = environment_with(options.environment);
  auto envp = argv_of(env);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.capture_output && (!make_cloexec_pipe(out) || !make_cloexec_pipe(err))) {
    // The message is made before the closes, since close may overwrite errno.
    error = std::strerror(errno);
    close_both(out);
    close_both(err);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  short flags = 0;
  // File actions run in the order they were added, so this comes after the dup2 actions that still
  // need the pipe ends. It also comes before `attributes`, whose constructor reads `flags`.
  if (options.standard_streams_only) close_other_descriptors(actions, flags);
  SpawnAttributes attributes(flags);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With our copies of the write ends gone, the readers can see the end of the stream once the
  // child side closes it.
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    error = std::strerror(rc);
    if (out[0] >= 0) ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->out_fd = out[0];
  impl->err_fd = err[0];
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Pid ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::exited() {
  std::lock_guard lock(impl_->mutex);
  impl_->poll_locked();
  return impl_->reaped;
}

// The lock is held from the check to the signal. A child that ends in between stays a zombie, and
// so keeps its pid, until poll_locked reaps it under this same lock.
bool ChildProcess::terminate() {
  std::lock_guard lock(impl_->mutex);
  impl_->poll_locked();
  return !impl_->reaped && ::kill(impl_->pid, SIGTERM) == 0;
}

// Polls every 5 ms and takes the lock only inside `exited`, so other threads can signal the child
// meanwhile. Even a zero timeout gets one check.
bool ChildProcess::wait_for(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exited()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

void ChildProcess::kill() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->poll_locked();
    if (impl_->reaped) return;
    ::kill(impl_->pid, SIGKILL);
  }
  // The block above has released the mutex by now; `exited`, called from here, takes it again and
  // would deadlock otherwise. The wait gives the killed child up to a second to be reaped.
  wait_for(milliseconds(1000));
}

void ChildProcess::wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return;
  }
  // WNOWAIT leaves the zombie in place until the reaping under the lock, so `terminate` cannot
  // race with the pid being recycled.
  siginfo_t info{};
  // This blocks without the lock, so that another thread can still call `terminate` or `kill` to
  // end the wait.
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(impl_->mutex);
  impl_->poll_locked();
}

std::optional<ExitStatus> ChildProcess::exit_status() {
  std::lock_guard lock(impl_->mutex);
  impl_->poll_locked();
  return impl_->status;
}

namespace {
// Takes no lock, so a blocked read does not hold up a thread that ends the child. A descriptor of
// -1 means the output was not captured.
std::ptrdiff_t read_fd(int fd, char* buffer, std::size_t size) {
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}
}  // namespace

std::ptrdiff_t ChildProcess::read_output(char* buffer, std::size_t size) { return read_fd(impl_->out_fd, buffer, size); }
std::ptrdiff_t ChildProcess::read_error(char* buffer, std::size_t size) { return read_fd(impl_->err_fd, buffer, size); }

// ---------------------------------------------------------------------------------------------

bool _pid_alive(std::optional<Pid> pid) {
  // kill() takes 0 and negative numbers as process groups, so these must never reach it.
  if (!pid || *pid <= 0) return false;
  // Signal 0 sends nothing and only tests for existence; a zombie passes the test too.
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  return errno == EPERM;  // it exists, it just belongs to someone else
}

void _terminate_pid(std::optional<Pid> pid, milliseconds wait) {
  if (!_pid_alive(pid)) return;
  const auto target = static_cast<pid_t>(*pid);
  if (::kill(target, SIGTERM) != 0) return;
  const auto deadline = Clock::now() + wait;
  while (true) {
    // Reaping comes before the test: an ended child of ours would otherwise look alive as a zombie
    // until the deadline.
    reap_if_child(*pid);
    if (!_pid_alive(pid)) return;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The sleep never runs past the deadline: with 50 ms left it lasts 50 ms, not 200.
    std::this_thread::sleep_for(std::min<Clock::duration>(PID_POLL_INTERVAL, deadline - now));
  }
  ::kill(target, SIGKILL);
  // Our own child would otherwise stay behind as a zombie that still "exists".
  for (int i = 0; i < 50 && _pid_alive(pid); ++i) {
    // At most 50 rounds of 10 ms, so about half a second in all.
    reap_if_child(*pid);
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::vector<Pid> _direct_child_pids(Pid ppid) {
  // pgrep exits with 1 when nothing matches; run_command turns that into nullopt, and the caller
  // gets an empty list.
  auto out = run_command({"pgrep", "-P", std::to_string(ppid)}, PGREP_TIMEOUT);
  return out ? digit_tokens(*out) : std::vector<Pid>{};
}

std::string _proc_cmdline(std::optional<Pid> pid) {
  if (!pid || *pid <= 0) return {};
  // The empty heading after "command=" suppresses the title line, so the output is the command
  // line alone.
  auto out = run_command({"ps", "-p", std::to_string(*pid), "-o", "command="}, PS_TIMEOUT);
  return out ? std::string(text::trim_ascii_space(*out)) : std::string();
}

std::string process_identity(Pid pid) { return _proc_cmdline(pid); }

std::optional<Pid> _port_owner_pid(unsigned short port) {
  // "-t" prints bare pids, which is what digit_tokens expects, and "-nP" spares the slow look-up
  // of host and port names.
  auto out = run_command({"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, LSOF_TIMEOUT);
  if (!out) return std::nullopt;
  auto pids = digit_tokens(*out);
  if (pids.empty()) return std::nullopt;
  // Several processes can share one listening socket; the first one listed is taken.
  return pids.front();
}

}  // namespace orvalin::platform
