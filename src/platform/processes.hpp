// Processes: children of this program (the screenshot worker, each shot, the system-audio helper),
// other processes by pid, and the external commands used to learn about them ("lsof"/"netstat",
// "ps", "pgrep", "tasklist", "taskkill").
//
// Every operation absorbs its failures (a missing command, a time-out, a process that vanished in
// between) and answers "nothing": false, an empty list, empty text. External commands never go
// through a shell: the program and its arguments are passed as a list.
//
// Threading: any thread may call these. A `ChildProcess` may be used from several threads at once
// (one reading its output, one waiting, another ending it): it is reaped under its own lock, so a
// signal never reaches a process id that has been handed to another process.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalin::platform {

using Pid = std::int64_t;

inline constexpr std::chrono::milliseconds TRACKED_CHILD_GRACE{4000};
inline constexpr std::chrono::milliseconds DIRECT_CHILD_GRACE{4000};
inline constexpr std::chrono::milliseconds TERMINATE_PID_GRACE{6000};
inline constexpr std::chrono::milliseconds PID_POLL_INTERVAL{200};
inline constexpr std::chrono::milliseconds PGREP_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds TASKLIST_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds TASKKILL_TIMEOUT{6000};
inline constexpr std::chrono::milliseconds LSOF_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds PS_TIMEOUT{3000};

// Bound on what an external command may print before the rest is dropped.
inline constexpr std::size_t MAX_COMMAND_OUTPUT = 1 << 20;

Pid current_pid();

// Runs `args[0]` (looked up through PATH) with the remaining arguments, standard input fed from
// `input`, standard error discarded. Its standard output, or nullopt when it could not start, ran
// past `timeout` (it is killed then) or exited with a non-zero status.
std::optional<std::string> run_command(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                       std::string_view input = {});

// Starts `args[0]` (through PATH) fully detached from this process: not a child, so no clean-up
// of ours ever ends it (the browser the launcher opens must outlive the launcher). Its output goes
// to the null device. False when the program is not found or could not start.
bool spawn_detached(const std::vector<std::string>& args);

struct SpawnOptions {
  // Set in (or replaced in) the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's standard output and error go to pipes read with `read_output` / `read_error`;
  // otherwise it inherits ours.
  bool capture_output = false;
  // The child inherits no descriptor of ours beyond standard input, output and error (a listening
  // socket or lock would otherwise outlive us in it). Always so on Windows.
  bool standard_streams_only = false;
};

// How a child ended.
struct ExitStatus {
  bool by_signal = false;  // ended by signal `code` (POSIX) rather than exiting with status `code`
  int code = 0;
};

// A child started and owned by this program. Destroying it neither waits for nor ends the process.
class ChildProcess {
 public:
  // Starts `program` with `args` (not through a shell), with a copy of the current environment,
  // an empty signal mask and default dispositions for SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT and
  // SIGCHLD; on Windows in a new process group. nullptr with `error` filled when it cannot start.
  static std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, std::string& error,
                                             const SpawnOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Pid pid() const;
  // Whether it has exited (collects its status, so it never lingers as a zombie).
  bool exited();
  // SIGTERM / process termination. False when the request failed.
  bool terminate();
  // Waits up to `timeout`; true once it has exited. False also when waiting itself fails.
  bool wait_for(std::chrono::milliseconds timeout);
  // SIGKILL / forced termination; a failure is ignored.
  void kill();
  // Blocks until it has exited (never when it was already reaped).
  void wait();
  // How it ended, once `exited()` has said so.
  std::optional<ExitStatus> exit_status();

  // Blocking reads of its standard output / error (with `capture_output`): the bytes read, 0 at
  // the end of the stream (the child closed it or ended), -1 on an error. Each stream is read by
  // one thread at a time; the pipes close with this object.
  std::ptrdiff_t read_output(char* buffer, std::size_t size);
  std::ptrdiff_t read_error(char* buffer, std::size_t size);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What `_terminate_proc` did, so callers and tests can tell a polite end from a forced one.
enum class TerminateOutcome { already_exited, request_failed, exited, killed };

// Ends a tracked child: nothing if it already exited; else terminate, wait up to `wait`, then kill.
TerminateOutcome _terminate_proc(ChildProcess& child, std::chrono::milliseconds wait = TRACKED_CHILD_GRACE);

// Whether a process with this id exists. An absent or non-positive pid is not alive.
bool _pid_alive(std::optional<Pid> pid);

// Ends a process by pid: SIGTERM, checks every 0.2 s for `wait`, then SIGKILL (Windows: "taskkill"
// of the process tree, forced). Nothing for an absent or dead pid.
void _terminate_pid(std::optional<Pid> pid, std::chrono::milliseconds wait = TERMINATE_PID_GRACE);

// The direct children of `ppid` ("pgrep -P"); always empty on Windows.
std::vector<Pid> _direct_child_pids(Pid ppid);

// The trimmed command line of `pid` ("ps -p {pid} -o command="); empty on Windows or on failure.
std::string _proc_cmdline(std::optional<Pid> pid);

// The pid listening on TCP `port` ("lsof" / "netstat"), if any.
std::optional<Pid> _port_owner_pid(unsigned short port);

// Whether the live process `pid` still is this program: its command line (on Windows its image
// path) names "orvalin" in any letter case. Guards against a recycled pid in a stale pid file.
bool _process_names_program(Pid pid);

// What names the program behind `pid`: its command line, or on Windows (where no command line is
// read) its image path. Empty when unknown.
std::string process_identity(Pid pid);

// The digit-only white-space-separated tokens of `text`, as pids (shared by the lsof and pgrep readers).
std::vector<Pid> digit_tokens(std::string_view text);

}  // namespace orvalin::platform
