/*
 * Starts the launcher executable in a private folder and lets tests watch it from outside. Scratch
 * lays out the folders, base_env turns them into environment settings, and Program forks and execs
 * with both. Two threads per Program then fill shared state under mutex_: one appends the output
 * pipe, the other records the exit, and both wake waiters through changed_. A Scratch has to
 * outlive the Programs started from it, because its destructor kills what runs there and deletes
 * the folder.
 */
#include "harness.hpp"

#include "launcher/instance.hpp"
#include "launcher/local_http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

extern char** environ;

namespace orvalin::launcher::testing {

Scratch::Scratch() {
  const fs::path parent = LAUNCHER_TEST_SCRATCH;
  fs::create_directories(parent);
  // mkdtemp replaces the X characters in place, so this string must be writable and holds the real
  // folder name afterwards.
  std::string templ = (parent / "run-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root = templ;
  tmp = root / "tmp";
  home = root / "home";
  state = root / "state";
  bin = root / "bin";
  app = root / "app";
  for (const auto& d : {tmp, home, state, bin, app / "static"}) fs::create_directories(d);
  std::error_code ec;
  // A hard link cannot cross file systems; the copy below covers that case and throws if it fails
  // too.
  fs::create_hard_link(ORVALIN_EXE, exe(), ec);
  if (ec) fs::copy_file(ORVALIN_EXE, exe());
  // The desktop browser is outside this system: a stand-in records the address it was given.
  const fs::path opener = bin / "xdg-open";
  // "$*" joins the arguments, so each call adds one line. The temporary stream closes at the end
  // of the statement, leaving a complete script before it is made executable.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_urls().string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
}

Scratch::~Scratch() {
  // Whatever a failed test left running from this folder goes with it.
  for (platform::Pid pid : processes_matching(app.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root, ec);
}

void Scratch::write_dotenv(const std::string& text) const { std::ofstream(app / ".env") << text; }

unsigned short free_ports(int count) {
  // Below the kernel's ephemeral range, so outgoing connections do not take them meanwhile.
  static std::mt19937 rng{std::random_device{}()};
  // The upper bound leaves room for the whole run: with a count of 3 the highest base is 31997 and
  // the last port 31999. Ports are probed, not reserved.
  std::uniform_int_distribution<int> pick(12000, 32000 - count);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int base = pick(rng);
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = _port_free(static_cast<unsigned short>(base + i));
    if (all) return static_cast<unsigned short>(base);
  }
  throw std::runtime_error("no free ports");
}

fs::path netcat() { return fs::exists("/usr/bin/nc") ? "/usr/bin/nc" : "/bin/nc"; }

ForeignListener::ForeignListener(unsigned short port, const fs::path& program) {
  std::string error;
  const fs::path nc = program.empty() ? netcat() : program;
  nc_ = platform::ChildProcess::spawn(nc, {"-dlk", "127.0.0.1", std::to_string(port)}, error);
  if (!nc_) throw std::runtime_error("nc: " + error);
  // spawn returns before nc has bound the port, so wait until the port is seen as taken.
  if (!wait_until([&] { return !_port_free(port); }, 5s)) throw std::runtime_error("nc did not listen");
}

ForeignListener::~ForeignListener() {
  if (nc_) platform::_terminate_proc(*nc_, 2s);
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signal 0 delivers nothing and just tests the pid; EPERM means it exists under another user. A
// zombie still counts here, unlike in processes_matching.
bool process_exists(platform::Pid pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::vector<platform::Pid> processes_matching(const std::string& needle) {
  // With -f pgrep matches the whole command line and reads the needle as a regular expression;
  // "--" keeps a needle with a leading dash from being taken as an option.
  auto out = platform::run_command({"pgrep", "-f", "--", needle}, 3s);
  std::vector<platform::Pid> pids;
  if (!out) return pids;
  for (platform::Pid p : platform::digit_tokens(*out)) {
    if (p == platform::current_pid()) continue;
    // A zombie already ended; only a process still running counts.
    auto stat = read_file("/proc/" + std::to_string(p) + "/stat");
    // The state letter follows the name in parentheses, which may itself contain ')'. In "12 (a)
    // b) Z 1" the last ')' is the right one, and Z stands two characters after it.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    pids.push_back(p);
  }
  return pids;
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::map<std::string, std::optional<std::string>> base_env(const Scratch& scratch, unsigned short port) {
  const char* path = std::getenv("PATH");
  // An entry with nullopt removes the variable, so a value set on the test machine does not reach
  // the program.
  return {
      {"PATH", scratch.bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"HOME", scratch.home.string()},
      {"TMPDIR", scratch.tmp.string()},
      {"TEMP", std::nullopt},
      {"TMP", std::nullopt},
      {"XDG_STATE_HOME", scratch.state.string()},
      {"CLIENT_PORT", std::to_string(port)},
      {"MO_CLIENT_PORT", std::nullopt},
      {"MO_PORT_SCAN_SPAN", std::nullopt},
      {"MO_BIND_HOST", "127.0.0.1"},
      // The answer server is not part of these tests: a closed loopback port.
      {"SERVER_WS_URL", "ws://127.0.0.1:9/ws/client"},
      {"SERVER_HTTP_BASE", "http://127.0.0.1:9"},
  };
}

// ---------------------------------------------------------------------------------------------

Program::Program(const Scratch& scratch, unsigned short port, ProgramOptions options) {
  auto env_map = base_env(scratch, port);
  for (auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Inherited entries named in the map are skipped whatever their value; with TMP mapped to
    // nullopt, neither this loop nor the next one adds it.
    const std::string key = entry.substr(0, entry.find('='));
    if (!env_map.count(key)) env_strings.push_back(entry);
  }
  for (auto& [k, v] : env_map) {
    if (v) env_strings.push_back(k + "=" + *v);
  }
  // These pointers refer into env_strings, which must not grow or change from here on.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{scratch.exe().string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Text for the child is built before the fork: allocating afterwards could hang on a lock
  // another thread held at that moment.
  const std::string exe = scratch.exe().string();
  exe_ = exe;
  const std::string pid_file = scratch.pid_file().string();
  const std::string port_text = std::to_string(options.pid_file_port);

  rlimit files{};
  if (options.open_file_limit) files.rlim_cur = files.rlim_max = *options.open_file_limit;

  int pipe_fds[2];
  // Close-on-exec drops both original ends at exec, while the copies dup2 places on 1 and 2 stay
  // open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    // Without these copies no writer survives the exec, so the reader soon sees the end and the
    // output stays empty.
    if (options.no_console) {
      ::close(1);
      ::close(2);
    } else {
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
    }
    if (options.pid_file_names_self) {
      // The record names the very process that is about to become Orvalin.
      char digits[24];
      // Digits come out lowest first: pid 407 is stored as 7, 0, 4 and copied back in reverse.
      int n = 0;
      for (long v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char text[96] = "{\"pid\": ";
      // The length of the opening text above. Pid 407 and port 12000 give {"pid": 407, "port":
      // 12000}.
      int len = 8;
      while (n > 0) text[len++] = digits[--n];
      const char* mid = ", \"port\": ";
      for (const char* p = mid; *p; ++p) text[len++] = *p;
      for (const char* p = port_text.c_str(); *p; ++p) text[len++] = *p;
      text[len++] = '}';
      const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] auto w = ::write(fd, text, static_cast<size_t>(len));
        ::close(fd);
      }
    }
    // Applied after the pid file is written, so a low limit cannot block that open.
    if (options.open_file_limit) ::setrlimit(RLIMIT_NOFILE, &files);
    // A signal mask survives exec; signals blocked in the test process would otherwise stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  pid_ = child;
  out_fd_ = pipe_fds[0];
  // Reading ends once every write end is closed, including those inherited by the program's
  // children. The lock is not held during the blocking read.
  reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    reader_done_ = true;
    changed_.notify_all();
  });
  // Waiting in a thread gives wait_exit a timeout, which waitpid lacks. A failed exec shows as
  // code 127; a SIGKILL as code -1 with signal 9.
  reaper_ = std::thread([this] {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus s;
    s.exited = WIFEXITED(status);
    s.code = s.exited ? WEXITSTATUS(status) : -1;
    s.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::lock_guard lock(mutex_);
    status_ = s;
    changed_.notify_all();
  });
}

Program::~Program() {
  {
    std::lock_guard lock(mutex_);
    // Once the child is reaped its pid may belong to another process, so a recorded status rules
    // out the kill.
    if (!status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
  // Joined without the lock, which the reaper needs to store the status.
  reaper_.join();
  // A child left behind (a test that failed midway) still holds the pipe: end it.
  bool done = false;
  {
    std::unique_lock lock(mutex_);
    done = changed_.wait_for(lock, 5s, [&] { return reader_done_; });
  }
  if (!done) {
    for (platform::Pid p : processes_matching(exe_)) ::kill(static_cast<pid_t>(p), SIGKILL);
  }
  // The descriptor is closed after this join, so the reader cannot read from a reused number.
  reader_.join();
  ::close(out_fd_);
}

void Program::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

// An unfinished last line is included as it stands.
std::vector<std::string> Program::lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::istringstream in(output_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Audio libraries write to standard error, which shares the collected stream. lines() takes the
// lock, so it must not be held here.
std::vector<std::string> Program::console_lines() {
  static const std::regex log_line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  static const std::regex library_noise(R"(^(ALSA lib |Expression '|Cannot connect to server|jack server|JackShmReadWritePtr))");
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (!std::regex_search(line, log_line) && !std::regex_search(line, library_noise)) out.push_back(line);
  }
  return out;
}

// Searches everything collected so far, so text printed before the call counts. An early exit does
// not shorten the wait.
bool Program::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(needle) != std::string::npos; });
}

std::optional<ExitStatus> Program::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return status_.has_value(); })) return std::nullopt;
  // The last lines may still sit in the pipe when the exit is seen; the output is complete once
  // every writer (the program and its children) has closed it.
  changed_.wait_for(lock, 5s, [&] { return reader_done_; });
  // Returned even if a child still holds the pipe after the extra five seconds; the output may
  // then be incomplete.
  return status_;
}

bool Program::wait_healthy(unsigned short port, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Comparing the pid below keeps another Orvalin answering on this port from passing as
        // this one.
        auto answer = local_get(port, "/health", 1s);
        if (!answer || answer->status != 200) return false;
        auto json = parse_json_lenient(answer->body);
        if (!json || !json->is_object()) return false;
        const auto* app = json->as_object().if_contains("app");
        const auto* pid = json->as_object().if_contains("pid");
        return app && app->is_string() && app->get_string() == "Orvalin" && pid && pid->is_int64() &&
               pid->get_int64() == pid_;
      },
      timeout);
}

std::string Program::dump() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace orvalin::launcher::testing
