// Test fixtures for the launcher: a private scratch folder per test (its own TMPDIR, HOME, log
// folder, a packaged copy of `Orvalin`, and a stand-in "xdg-open" that records what it was asked
// to open), free loopback ports, and a started `Orvalin` process whose output is collected.
#pragma once
#include "platform/processes.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvalin::launcher::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Scratch {
 public:
  Scratch();
  ~Scratch();
  fs::path root;
  fs::path tmp;    // TMPDIR: holds the pid file
  fs::path home;   // HOME
  fs::path state;  // XDG_STATE_HOME
  fs::path bin;    // first on PATH: the recording "xdg-open"
  fs::path app;    // packaged layout: Orvalin + static/
  fs::path exe() const { return app / "Orvalin"; }
  fs::path pid_file() const { return tmp / "orvalin-client.pid"; }
  fs::path opened_urls() const { return root / "opened.txt"; }
  void write_dotenv(const std::string& text) const;
};

// A port nobody listens on, and `count` consecutive free ports starting at the result.
unsigned short free_ports(int count = 1);

// A foreign program ("nc") listening on 127.0.0.1:`port` until destroyed.
class ForeignListener {
 public:
  // `program`: the listener's executable (a copy of nc under another name changes its command line).
  explicit ForeignListener(unsigned short port, const fs::path& program = {});
  platform::Pid pid() const { return nc_->pid(); }
  bool exited() { return nc_->exited(); }
  ~ForeignListener();
 private:
  std::unique_ptr<platform::ChildProcess> nc_;
};

fs::path netcat();
std::string read_file(const fs::path& path);
bool process_exists(platform::Pid pid);
// Pids of live processes whose command line contains `needle` (ends up empty when all are gone).
std::vector<platform::Pid> processes_matching(const std::string& needle);
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct ExitStatus {
  bool exited = false;
  int code = -1;    // when exited normally
  int signal = 0;   // when ended by a signal
};

struct ProgramOptions {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
  bool no_console = false;                   // start with standard output and error closed
  bool pid_file_names_self = false;          // the child writes its own pid into the pid file before exec
  unsigned short pid_file_port = 0;
  std::optional<unsigned long> open_file_limit;  // soft and hard RLIMIT_NOFILE of the child
};

// `Orvalin` from the scratch folder, standard output and error merged into one collected stream.
class Program {
 public:
  Program(const Scratch& scratch, unsigned short port, ProgramOptions options = {});
  ~Program();

  platform::Pid pid() const { return pid_; }
  void signal(int sig);
  std::vector<std::string> lines();
  // The launcher's own lines: those that are not log lines of the service or the worker.
  std::vector<std::string> console_lines();
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout = 20s);
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);
  // GET /health on `port` answered with "app": "Orvalin" within the time.
  bool wait_healthy(unsigned short port, std::chrono::milliseconds timeout = 20s);
  std::string dump();

 private:
  platform::Pid pid_ = -1;
  int out_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::optional<ExitStatus> status_;
  bool reader_done_ = false;
  std::string exe_;
  std::thread reader_, reaper_;
};

// Environment every test run starts from: the test's own, with the launcher's settings replaced.
std::map<std::string, std::optional<std::string>> base_env(const Scratch& scratch, unsigned short port);

}  // namespace orvalin::launcher::testing
