// The pid file, ending a recorded earlier instance, the popup and the desktop modes' server thread,
// in-process.
#include "harness.hpp"

#include "launcher/instance.hpp"
#include "launcher/local_http.hpp"
#include "launcher/popup.hpp"
#include "launcher/run_modes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace orvalin::launcher::testing {
namespace {

// Calls the launcher's functions directly in the test process, with a new Scratch in each test to
// hold the files it works on. The pid file tests fix both the text that is written and which texts
// are read back as a record. The stale-instance test then feeds hand-written records to the
// killing step and watches real sleep processes to see which one ends. The popup and server tests
// work against a port from free_ports() and check timing, the opened page and the port's release.
TEST(PidFile, WrittenInItsExactForm) {
  Scratch scratch;
  _write_pidfile(scratch.pid_file(), 8123);
  EXPECT_EQ(read_file(scratch.pid_file()), "{\"pid\": " + std::to_string(platform::current_pid()) + ", \"port\": 8123}");
  const auto record = _read_pidfile(scratch.pid_file());
  EXPECT_EQ(record.pid, platform::current_pid());
  EXPECT_EQ(record.port, 8123);
}

// A record counts as a whole or not at all: with pid 4242 and port 70000 the port is out of range,
// so the good pid is dropped too and both fields come back empty.
TEST(PidFile, AnythingButAValidRecordCountsAsNone) {
  struct Case {
    const char* text;
    std::optional<platform::Pid> pid;
    std::optional<long> port;
  };
  const Case cases[] = {
      {"{\"pid\": 4242, \"port\": 8000}\n", 4242, 8000},
      {"{\"pid\": \"4242\", \"port\": 8000.0}", 4242, 8000},  // whole numbers in other dress
      {"", {}, {}},
      {"not json", {}, {}},
      {"[4242, 8000]", {}, {}},
      {"{\"pid\": \"abc\", \"port\": 8000}", {}, {}},
      {"{\"pid\": 4242}", {}, {}},
      {"{\"pid\": 42.5, \"port\": 8000}", {}, {}},
      {"{\"pid\": -1, \"port\": 8000}", {}, {}},
      {"{\"pid\": 4242, \"port\": 70000}", {}, {}},
      {"{\"pid\": 99999999999999999999999, \"port\": 8000}", {}, {}},
      {"{\"pid\": true, \"port\": 8000}", {}, {}},
  };
  Scratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // read below.
    std::ofstream(scratch.pid_file(), std::ios::trunc) << c.text;
    const auto record = _read_pidfile(scratch.pid_file());
    EXPECT_EQ(record.pid, c.pid);
    EXPECT_EQ(record.port, c.port);
  }
  // Leading spaces are legal JSON and the record after them is valid, so only the size limit can
  // make this one count as none.
  std::ofstream(scratch.pid_file(), std::ios::trunc) << std::string(MAX_PID_FILE_BYTES + 1, ' ') << "{\"pid\": 1, \"port\": 1}";
  EXPECT_FALSE(_read_pidfile(scratch.pid_file()).pid);
  fs::remove(scratch.pid_file());
  EXPECT_FALSE(_read_pidfile(scratch.pid_file()).pid);
}

TEST(KillStaleInstance, EndsOnlyALiveProcessThatStillIsThisProgram) {
  Scratch scratch;
  // A sleeper whose command line names the program, and one that does not (a recycled pid).
  const fs::path named = scratch.bin / "orvalin-sleeper";
  // Both children run the same sleep code; the copy's file name is what makes their command lines
  // differ.
  fs::copy_file("/bin/sleep", named);
  std::string error;
  auto ours = platform::ChildProcess::spawn(named, {"30"}, error);
  auto foreign = platform::ChildProcess::spawn("/bin/sleep", {"30"}, error);
  ASSERT_TRUE(ours && foreign) << error;

  auto record = [&](platform::Pid pid) {
    std::ofstream(scratch.pid_file(), std::ios::trunc) << "{\"pid\": " << pid << ", \"port\": 8000}";
  };
  record(foreign->pid());
  _kill_stale_instance(scratch.pid_file());
  EXPECT_FALSE(foreign->exited());

  record(platform::current_pid());
  _kill_stale_instance(scratch.pid_file());  // this very process: surviving is the test

  record(ours->pid());
  _kill_stale_instance(scratch.pid_file());
  EXPECT_TRUE(ours->wait_for(1s));
  platform::_terminate_proc(*foreign, 1s);
}

TEST(Popup, OpensTheLoginPageEvenWhenTheServiceNeverAnswers) {
  Scratch scratch;
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (scratch.bin.string() + ":" + path).c_str(), 1);
  const unsigned short port = free_ports();
  PopupTimings quick;
  // Nothing listens on the port, so the popup has to use up this whole limit before it opens the
  // page.
  quick.wait_limit = 600ms;
  quick.retry_pause = 100ms;
  const auto before = std::chrono::steady_clock::now();
  show_info_popup("192.0.2.7", port, "ws://example.invalid/ws/client", quick);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 600ms);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(wait_until([&] { return fs::exists(scratch.opened_urls()); }, 5s));
  EXPECT_EQ(read_file(scratch.opened_urls()), "http://127.0.0.1:" + std::to_string(port) + "/login\n");
}

TEST(BackgroundServer, ServesUntilAskedToStopThenFreesThePort) {
  Scratch scratch;
  ::setenv("SERVER_WS_URL", "ws://127.0.0.1:9/ws/client", 1);
  ::setenv("SERVER_HTTP_BASE", "http://127.0.0.1:9", 1);
  const unsigned short port = free_ports();
  ::setenv("CLIENT_PORT", std::to_string(port).c_str(), 1);
  BackgroundServer server;
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", port, error)) << error;
  EXPECT_EQ(server.port(), port);
  EXPECT_TRUE(wait_until([&] {
    auto answer = local_get(port, "/health", 1s);
    return answer && answer->status == 200;
  }, 10s));
  // A zero wait only asks whether the server has ended; false means it is still running.
  EXPECT_FALSE(server.wait(0ms));
  server.request_stop();
  EXPECT_TRUE(server.wait(QUIT_SERVER_WAIT));
  // Checked right after the wait, so the port must already be free when wait() reports the end.
  EXPECT_TRUE(_port_free(port));
}

}  // namespace
}  // namespace orvalin::launcher::testing
