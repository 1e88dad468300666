// The real `Orvalin` program as a process: banner and start-up lines, settings, port choice and
// takeover, the pid file, signals and the clean-up, the worker role, and the log without a console.
#include "harness.hpp"

#include "launcher/instance.hpp"
#include "launcher/local_http.hpp"
#include "platform/paths.hpp"
#include "net/local_ip.hpp"
#include "worker/screenshot_worker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace orvalin::launcher::testing {
namespace {

const std::string BAR(60, '=');

std::vector<std::string> expected_start(unsigned short port) {
  const std::string p = std::to_string(port);
  return {BAR,
          "Orvalin starting",
          "  Server address : ws://127.0.0.1:9/ws/client",
          "  Local port     : " + p,
          BAR,
          "✅ Screenshot service started (press / to capture)",
          "",
          "📱 Phone access: http://" + net::get_local_ip() + ":" + p + "/mobile?key=…",
          "🛑 Ctrl+C to stop",
          "",
          // Once the service answers, the address again, last.
          "",
          "✅ Ready: sign in at http://127.0.0.1:" + p + "/login",
          "📱 Phone access: http://" + net::get_local_ip() + ":" + p + "/mobile?key=…",
          "🛑 Ctrl+C to stop"};
}

// The pairing key differs on every run: the phone line is compared with the key replaced by "…".
std::vector<std::string> key_masked(std::vector<std::string> lines) {
  for (auto& line : lines) {
    const auto at = line.find("/mobile?key=");
    if (line.starts_with("📱 Phone access: ") && at != std::string::npos && line.size() > at + 12 + 40) {
      line = line.substr(0, at + 12) + "…";
    }
  }
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Stops a running client with `sig` and checks what every ending must leave: the graceful stop,
// "Stopped" as the last line, no child left, no pid file, and a normal exit with status 0 (the
// server took the signal as its stop request).
void stop_and_check(Program& program, const fs::path& pid_file, const fs::path& exe, int sig) {
  program.signal(sig);
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << program.dump();
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  const auto lines = program.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Stopped") << program.dump();
  EXPECT_TRUE(program.wait_for_line("Orvalin shutting down...", 0s)) << "the shut-down hook did not run";
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_TRUE(wait_until([&] { return processes_matching(exe.string()).empty(); }, 2s)) << "a child outlived the client";
}

void stop_and_check(Program& program, const Scratch& scratch, int sig) {
  stop_and_check(program, scratch.pid_file(), scratch.exe(), sig);
}

TEST(Program, PrintsItsStartLinesServesAndStopsGracefullyOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Scratch scratch;
    const unsigned short port = free_ports();
    Program program(scratch, port);
    ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
    ASSERT_TRUE(program.wait_for_line("✅ Ready: sign in at", 5s)) << program.dump();
    EXPECT_EQ(key_masked(program.console_lines()), expected_start(port)) << program.dump();
    EXPECT_EQ(read_file(scratch.pid_file()),
              "{\"pid\": " + std::to_string(program.pid()) + ", \"port\": " + std::to_string(port) + "}");
    // The popup opens the sign-in page once the service answers. The stand-in opener creates its
    // record before it writes the line: wait for the line itself.
    const std::string opened = "http://127.0.0.1:" + std::to_string(port) + "/login\n";
    EXPECT_TRUE(wait_until([&] { return read_file(scratch.opened_urls()) == opened; }, 10s));
    EXPECT_EQ(read_file(scratch.opened_urls()), opened);
    stop_and_check(program, scratch, sig);
  }
}

TEST(Program, SignalDuringStartUpStillCleansUpAndEndsByTheSignal) {
  Scratch scratch;
  const unsigned short port = free_ports();
  Program program(scratch, port);
  ASSERT_TRUE(program.wait_for_line("  Local port     : ")) << program.dump();
  program.signal(SIGTERM);
  auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << program.dump();
  // The start-up is short: on a busy machine the signal may land once the server runs, which
  // then stops gracefully and exits normally. Which one happened shows in "Serving on", logged
  // by the server as it starts.
  if (program.wait_for_line("Serving on http://", 0s)) {
    EXPECT_TRUE(status->exited) << program.dump();
    EXPECT_EQ(status->code, 0);
  } else {
    EXPECT_EQ(status->signal, SIGTERM) << program.dump();
  }
  EXPECT_FALSE(fs::exists(scratch.pid_file()));
  EXPECT_TRUE(wait_until([&] { return processes_matching(scratch.exe().string()).empty(); }, 2s));
}

#ifdef __linux__
// The worker's single-instance lock port is one for the whole machine: a worker of another run
// (another checkout's tests) may hold it, and then this run's worker ends at once, as it must.
constexpr std::string_view ANOTHER_WORKER = "已有截圖 worker 在執行";
const char* const LOCK_PORT_BUSY = "a screenshot worker of another run holds the worker's lock port";

TEST(Program, KilledClientLeavesNoWorkerBehind) {
  // SIGKILL runs no clean-up; the worker still goes with its program instead of holding the
  // lock port for every later worker.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: the worker ends at once without a screen";
  if (!wait_until([] { return _port_free(worker::SINGLETON_PORT); }, 30s)) GTEST_SKIP() << LOCK_PORT_BUSY;
  Scratch scratch;
  const unsigned short port = free_ports();
  Program program(scratch, port);
  ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
  const bool beside = wait_until([&] {
    return processes_matching(scratch.exe().string()).size() >= 2 || program.wait_for_line(std::string(ANOTHER_WORKER), 0s);
  }, 10s);
  if (program.wait_for_line(std::string(ANOTHER_WORKER), 0s)) GTEST_SKIP() << LOCK_PORT_BUSY;
  ASSERT_TRUE(beside) << "the worker runs beside the client\n" << program.dump();
  program.signal(SIGKILL);
  ASSERT_TRUE(program.wait_exit(10s));
  EXPECT_TRUE(wait_until([&] { return processes_matching(scratch.exe().string()).empty(); }, 5s))
      << "a worker outlived its killed program";
}

// The client's children that have ended but were not reaped.
std::vector<platform::Pid> zombie_children(platform::Pid parent) {
  std::vector<platform::Pid> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (state == 'Z' && ppid == parent) out.push_back(std::stol(entry.path().filename().string()));
  }
  return out;
}

TEST(Program, WorkerThatEndsByItselfIsReapedAndReportedOnce) {
  // No display: the worker cannot listen for its hotkey and ends at once, the client serves on.
  Scratch scratch;
  const unsigned short port = free_ports();
  ProgramOptions options;
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Program program(scratch, port, options);
  ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
  const std::string off = "Screenshots are off: the screenshot worker ended by itself (exit status 0)";
  ASSERT_TRUE(program.wait_for_line(off)) << program.dump();
  EXPECT_TRUE(wait_until([&] { return zombie_children(program.pid()).empty(); }, 5s))
      << "the ended worker is left unreaped";
  EXPECT_EQ(processes_matching(scratch.exe().string()), std::vector<platform::Pid>{program.pid()});
  // The clean-up finds the worker gone; the client has said it once.
  stop_and_check(program, scratch, SIGTERM);
  const auto lines = program.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Screenshots are off") != std::string::npos; }),
            1)
      << program.dump();
}
#endif

// The key MO_SCREENSHOT_HOTKEY chooses is the one the launcher names and the pages are given; a
// setting that names no key leaves the platform's own.
TEST(Program, TheChosenHotkeyIsNamedByTheLauncherAndGivenToThePages) {
  const std::string own(platform::running_on_mac() ? worker::HOTKEY_MAC_LABEL : worker::HOTKEY_WIN_LABEL);
  const struct {
    const char* setting;
    std::string label;
  } cases[] = {{"ctrl+alt+f9", "Ctrl+Alt+F9"}, {"hyper+s", own}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Scratch scratch;
    const unsigned short port = free_ports();
    ProgramOptions options;
    // No display: the worker ends at once and takes the lock port only for a moment.
    options.env = {{"MO_SCREENSHOT_HOTKEY", c.setting}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    Program program(scratch, port, options);
    ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
    EXPECT_TRUE(contains(program.console_lines(), "✅ Screenshot service started (press " + c.label + " to capture)"))
        << program.dump();
    const auto answer = local_get(port, "/api/hotkey", 5s);
    ASSERT_TRUE(answer) << program.dump();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "{\"hotkey\":\"" + c.label + "\"}");
    stop_and_check(program, scratch, SIGTERM);
  }
}

TEST(Program, WorkerRoleRunsWithoutBannerPidFileOrPort) {
  Scratch scratch;
  const unsigned short port = free_ports();
  // The worker role reads the ".env" beside the executable too.
  scratch.write_dotenv("CLIENT_PORT=" + std::to_string(port) + "\n");
  ProgramOptions options;
  options.args = {"--screenshot-worker"};
  // No display: the hotkey facility cannot start, so the worker ends by itself.
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"CLIENT_PORT", std::nullopt}};
  Program worker(scratch, port, options);
  auto status = worker.wait_exit(20s);
  ASSERT_TRUE(status) << worker.dump();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(worker.wait_for_line("Orvalin starting", 0s)) << worker.dump();
  EXPECT_FALSE(fs::exists(scratch.pid_file()));
  EXPECT_TRUE(_port_free(port));
  // A worker of another run may hold the single-instance lock; then this one ends before it
  // names its upload address. When it names one, the port came from the ".env".
  if (worker.wait_for_line("http://127.0.0.1:", 0s)) {
    EXPECT_TRUE(worker.wait_for_line("http://127.0.0.1:" + std::to_string(port), 0s)) << worker.dump();
  }
}

// --help and --version answer and end at once: no banner, no pid file, no port taken. The help
// names what a user needs: both roles, the settings file beside the executable, the log folder.
TEST(Program, HelpAndVersionAnswerWithoutStartingAnything) {
  Scratch scratch;
  const unsigned short port = free_ports();
  struct Case {
    std::string arg;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--version", {"Orvalin " ORVALIN_VERSION}},
      {"-V", {"Orvalin " ORVALIN_VERSION}},
      {"--help",
       {"--screenshot-worker", (scratch.app / ".env").string(), (scratch.state / "Orvalin" / "orvalin.log").string(),
        (scratch.app / "static").string(), (scratch.tmp / "orvalin-client.pid").string()}},
      {"-h", {"Usage:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ProgramOptions options;
    options.args = {c.arg};
    Program program(scratch, port, options);
    auto status = program.wait_exit(10s);
    ASSERT_TRUE(status) << program.dump();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    const std::string out = program.dump();
    for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
    EXPECT_EQ(out.find("Orvalin starting"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(scratch.pid_file()));
    EXPECT_TRUE(_port_free(port));
  }
}

// An argument the program does not know (the worker's word only counts first) is a mistake to
// point out, not a start of the client.
TEST(Program, UnknownArgumentPrintsTheUsageAndExits2WithoutStarting) {
  const std::vector<std::vector<std::string>> cases{{"--bogus"}, {"--verbose", "--screenshot-worker"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Scratch scratch;
    ProgramOptions options;
    options.args = args;
    Program program(scratch, free_ports(), options);
    auto status = program.wait_exit(20s);
    ASSERT_TRUE(status) << program.dump();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    EXPECT_TRUE(program.wait_for_line("Unknown argument: " + args[0], 0s)) << program.dump();
    EXPECT_TRUE(program.wait_for_line("Usage:", 0s)) << program.dump();
    EXPECT_FALSE(program.wait_for_line("Orvalin starting", 0s));
    EXPECT_FALSE(fs::exists(scratch.pid_file()));
  }
}

TEST(Program, EnvironmentWinsOverTheDotenvBesideTheExecutable) {
  const unsigned short env_port = free_ports();
  const unsigned short file_port = free_ports();
  struct Case {
    const char* name;
    bool in_env;
    bool in_file;
    unsigned short expected;
  };
  const Case cases[] = {{"only .env", false, true, file_port}, {"both", true, true, env_port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    if (c.in_file) scratch.write_dotenv("CLIENT_PORT=" + std::to_string(file_port) + "\n");
    ProgramOptions options;
    if (!c.in_env) options.env = {{"CLIENT_PORT", std::nullopt}};
    Program program(scratch, env_port, options);
    ASSERT_TRUE(program.wait_healthy(c.expected)) << program.dump();
    EXPECT_TRUE(contains(program.console_lines(), "  Local port     : " + std::to_string(c.expected)));
    stop_and_check(program, scratch, SIGTERM);
  }
}

TEST(Program, MalformedNumericSettingStopsStartUpWithAClearError) {
  struct Case {
    const char* name;
    const char* dotenv;
    std::map<std::string, std::optional<std::string>> env;
    const char* message;
  };
  const Case cases[] = {
      {"letters in the environment", "", {{"CLIENT_PORT", "80a0"}}, "CLIENT_PORT must be a whole number, got '80a0'"},
      {"letters in .env", "CLIENT_PORT=eighty\n", {{"CLIENT_PORT", std::nullopt}}, "CLIENT_PORT must be a whole number"},
      {"out of range", "", {{"CLIENT_PORT", "70000"}}, "CLIENT_PORT must be a port number from 1 to 65535"},
      {"span", "", {{"MO_PORT_SCAN_SPAN", "ten"}}, "MO_PORT_SCAN_SPAN must be a whole number, got 'ten'"},
      {"negative span", "", {{"MO_PORT_SCAN_SPAN", "-3"}}, "MO_PORT_SCAN_SPAN must be a whole number from 0"},
      // A setting of the web service is checked before the banner too, and is not called a port problem.
      {"a service setting", "", {{"MEETING_LOOKBACK_SECONDS", "soon"}}, "MEETING_LOOKBACK_SECONDS must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    scratch.write_dotenv(c.dotenv);
    ProgramOptions options;
    options.env = c.env;
    Program program(scratch, free_ports(), options);
    auto status = program.wait_exit(20s);
    ASSERT_TRUE(status) << program.dump();
    EXPECT_TRUE(status->exited);
    EXPECT_NE(status->code, 0);
    EXPECT_TRUE(program.wait_for_line(c.message, 0s)) << program.dump();
    EXPECT_FALSE(program.wait_for_line("Orvalin starting", 0s));
    EXPECT_FALSE(fs::exists(scratch.pid_file()));
  }
}

TEST(Program, ForeignListenerOnThePreferredPortMovesToTheNextFreeOne) {
  Scratch scratch;
  const unsigned short port = free_ports(2);
  ForeignListener holder(port);
  Program program(scratch, port);
  const unsigned short next = port + 1;
  ASSERT_TRUE(program.wait_healthy(next)) << program.dump();
  const auto lines = key_masked(program.console_lines());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "⚠️  Port " + std::to_string(port) + " used by another program, using another");
  EXPECT_EQ(lines[1], "✅ Auto-selected free port " + std::to_string(next));
  EXPECT_EQ(lines[2], BAR);
  EXPECT_TRUE(contains(lines, "  Local port     : " + std::to_string(next)));
  EXPECT_TRUE(contains(lines, "📱 Phone access: http://" + net::get_local_ip() + ":" + std::to_string(next) + "/mobile?key=…"));
  stop_and_check(program, scratch, SIGTERM);
}

TEST(Program, WholeSpanBusyKeepsThePreferredPortAndTheServerReportsTheBind) {
  struct Case {
    const char* span;
    int held;  // ports held from the preferred one upward
  };
  for (const Case c : {Case{"2", 3}, Case{"0", 1}}) {
    SCOPED_TRACE(std::string("MO_PORT_SCAN_SPAN=") + c.span);
    Scratch scratch;
    const unsigned short port = free_ports(c.held);
    std::vector<std::unique_ptr<ForeignListener>> holders;
    for (int i = 0; i < c.held; ++i) holders.push_back(std::make_unique<ForeignListener>(port + i));
    ProgramOptions options;
    options.env = {{"MO_PORT_SCAN_SPAN", c.span}};
    Program program(scratch, port, options);
    auto status = program.wait_exit(30s);
    ASSERT_TRUE(status) << program.dump();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    const auto lines = program.console_lines();
    const std::string p = std::to_string(port), last = std::to_string(port + c.held - 1);
    ASSERT_GE(lines.size(), 2u) << program.dump();
    EXPECT_EQ(lines[0], "⚠️  Port " + p + " used by another program, using another");
    EXPECT_EQ(lines[1], "⚠️  " + p + "~" + last + " all busy, still trying " + p);
    EXPECT_EQ(program.lines().back(), "Stopped");
    EXPECT_FALSE(fs::exists(scratch.pid_file()));
  }
}

TEST(Program, SecondInstanceEndsTheFirstAndKeepsItsPort) {
  struct Case {
    const char* name;
    bool shared_pid_file;
    std::string expected_line;  // {pid} is the first instance's pid
  };
  const Case cases[] = {
      {"found by its port", false, "⚠️  Port {port} used by an old Orvalin (pid={pid})), taking over…"},
      {"found by the pid file", true, "⚠️  Found a running old instance (pid={pid})), terminating it…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch first_scratch, second_scratch;
    const unsigned short port = free_ports();
    Program first(first_scratch, port);
    ASSERT_TRUE(first.wait_healthy(port)) << first.dump();
    ProgramOptions options;
    if (c.shared_pid_file) options.env = {{"TMPDIR", first_scratch.tmp.string()}};
    Program second(second_scratch, port, options);
    ASSERT_TRUE(second.wait_healthy(port, 30s)) << second.dump();

    std::string expected = c.expected_line;
    expected.replace(expected.find("{pid}"), 5, std::to_string(first.pid()));
    if (auto at = expected.find("{port}"); at != std::string::npos) expected.replace(at, 6, std::to_string(port));
    const auto lines = second.console_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], expected) << second.dump();
    EXPECT_EQ(contains(lines, "✅ Took over port " + std::to_string(port)), !c.shared_pid_file);
    EXPECT_TRUE(contains(lines, "  Local port     : " + std::to_string(port)));

    // The takeover's SIGTERM is the first instance's graceful stop: it exits normally.
    auto gone = first.wait_exit(1s);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->exited) << "ended by signal " << gone->signal;
    EXPECT_EQ(gone->code, 0);
    EXPECT_EQ(first.lines().back(), "Stopped");
    const auto& pid_folder = c.shared_pid_file ? first_scratch : second_scratch;
    stop_and_check(second, pid_folder.pid_file(), second_scratch.exe(), SIGTERM);
  }
}

TEST(Program, HolderWhoseCommandLineNamesTheProgramIsTakenOverWithoutAHealthAnswer) {
  Scratch scratch;
  const unsigned short port = free_ports();
  // An earlier version that does not answer /health: only its command line (any letter case) tells.
  const fs::path old_version = scratch.bin / "OrVaLiN-old";
  fs::copy_file(netcat(), old_version);
  ForeignListener holder(port, old_version);
  Program program(scratch, port);
  ASSERT_TRUE(program.wait_healthy(port, 30s)) << program.dump();
  const auto lines = program.console_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "⚠️  Port " + std::to_string(port) + " used by an old Orvalin (pid=" + std::to_string(holder.pid()) +
                          ")), taking over…");
  EXPECT_EQ(lines[1], "✅ Took over port " + std::to_string(port));
  EXPECT_TRUE(holder.exited());
  stop_and_check(program, scratch, SIGTERM);
}

TEST(Program, PidFileThatNamesNoEarlierInstanceEndsNothing) {
  Scratch scratch;
  std::string error;
  auto finished = platform::ChildProcess::spawn("/bin/true", {}, error);
  ASSERT_TRUE(finished && finished->wait_for(5s));
  auto bystander = platform::ChildProcess::spawn("/bin/sleep", {"60"}, error);
  ASSERT_TRUE(bystander) << error;
  struct Case {
    const char* name;
    std::string record;
    bool names_self;
  };
  const Case cases[] = {
      {"dead pid", "{\"pid\": " + std::to_string(finished->pid()) + ", \"port\": 8000}", false},
      {"not a number", "{\"pid\": \"abc\", \"port\": 8000}", false},
      {"unrelated live process", "{\"pid\": " + std::to_string(bystander->pid()) + ", \"port\": 8000}", false},
      {"this very process", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = free_ports();
    ProgramOptions options;
    if (c.names_self) {
      options.pid_file_names_self = true;
      options.pid_file_port = port;
    } else {
      std::ofstream(scratch.pid_file(), std::ios::trunc) << c.record;
    }
    Program program(scratch, port, options);
    ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
    ASSERT_TRUE(program.wait_for_line("✅ Ready: sign in at", 5s)) << program.dump();
    EXPECT_EQ(key_masked(program.console_lines()), expected_start(port)) << program.dump();
    EXPECT_FALSE(bystander->exited());
    stop_and_check(program, scratch, SIGTERM);
  }
  platform::_terminate_proc(*bystander, 1s);
}

TEST(Program, WithoutAConsoleEveryLineGoesToTheLogFile) {
  struct Case {
    const char* name;
    bool xdg_set;
  };
  for (const Case c : {Case{"XDG_STATE_HOME", true}, Case{"~/.local/state", false}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const unsigned short port = free_ports();
    ProgramOptions options;
    options.no_console = true;
    if (!c.xdg_set) options.env = {{"XDG_STATE_HOME", std::nullopt}};
    Program program(scratch, port, options);
    ASSERT_TRUE(program.wait_healthy(port));
    program.signal(SIGTERM);
    ASSERT_TRUE(program.wait_exit(20s));
    const fs::path log = (c.xdg_set ? scratch.state : scratch.home / ".local" / "state") / "Orvalin" / "orvalin.log";
    const std::string text = read_file(log);
    EXPECT_NE(text.find(BAR + "\nOrvalin starting\n"), std::string::npos) << text;
    EXPECT_NE(text.find("📱 Phone access: http://"), std::string::npos);
    EXPECT_NE(text.find(" - INFO - "), std::string::npos) << "the service's log lines are missing";
    EXPECT_TRUE(text.ends_with("\nStopped\n")) << text;
  }
}

TEST(Program, TheLogFileIsMovedAsideAtItsLimitAndTwoOldOnesAreKept) {
  Scratch scratch;
  const unsigned short port = free_ports();
  ProgramOptions options;
  options.no_console = true;
  options.env = {{"MO_LOG_MAX_BYTES", "1024"}};
  Program program(scratch, port, options);
  ASSERT_TRUE(program.wait_healthy(port));
  program.signal(SIGTERM);
  ASSERT_TRUE(program.wait_exit(20s));
  const fs::path log = scratch.state / "Orvalin" / "orvalin.log";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_TRUE(fs::exists(log.string() + ".1")) << "the start-up lines alone pass 1 KiB";
  EXPECT_FALSE(fs::exists(log.string() + ".3"));
  for (const std::string suffix : {"", ".1", ".2"}) {
    const fs::path file = log.string() + suffix;
    if (!fs::exists(file)) continue;
    // The size is looked at after every 64 bytes of log lines; one long line may come on top.
    EXPECT_LT(fs::file_size(file), 1024u + 64u + 512u) << file;
  }
  // The last line may be the first of a fresh file, when the one before it reached the limit.
  const std::string last = read_file(log);
  EXPECT_TRUE(last == "Stopped\n" || last.ends_with("\nStopped\n")) << last;
}

}  // namespace
}  // namespace orvalin::launcher::testing
