// Process primitives and the one-time clean-up, with real child processes.
#include "harness.hpp"

#include "launcher/cleanup.hpp"
#include "launcher/instance.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>

namespace orvalin::launcher::testing {
namespace {
using Clock = std::chrono::steady_clock;

// Runs real programs and shell scripts and checks how they end, often by the time it took on a
// steady clock. This helper starts a script as a direct child and returns null after a recorded
// failure, so callers assert on the result before using it. The termination tests act on one
// child, while the clean-up tests act on tracked children, the process's other direct children and
// the pid file. Tests that rely on a trap pause briefly first, since a signal sent before the
// shell has set it would end the child at once.
std::unique_ptr<platform::ChildProcess> start(const std::string& script) {
  std::string error;
  auto child = platform::ChildProcess::spawn("/bin/sh", {"-c", script}, error);
  EXPECT_TRUE(child) << error;
  return child;
}

// A child that ignores SIGTERM (the shell is replaced by sleep, which keeps the ignore).
constexpr const char* STUBBORN = "trap '' TERM; exec sleep 30";

TEST(RunCommand, ArgumentsReachTheProgramUnchangedAndFailuresGiveNothing) {
  // No shell: metacharacters arrive as plain text.
  EXPECT_EQ(platform::run_command({"printf", "%s", "$(echo hi); ls *"}, 3s), "$(echo hi); ls *");
  // cat ends only at end of input, so getting its output within the limit also shows that stdin
  // was closed after the text.
  EXPECT_EQ(platform::run_command({"cat"}, 3s, "fed through stdin"), "fed through stdin");
  EXPECT_FALSE(platform::run_command({"false"}, 3s));
  EXPECT_FALSE(platform::run_command({"no-such-program-anywhere"}, 3s));
  const auto before = Clock::now();
  EXPECT_FALSE(platform::run_command({"sleep", "10"}, 300ms));
  // Far below the 10 s sleep: the call gave up at its 300 ms limit and did not wait for the
  // program.
  EXPECT_LT(Clock::now() - before, 3s);
}

TEST(TerminateProc, EndsPolitelyOrByForce) {
  struct Case {
    const char* name;
    const char* script;
    bool let_it_exit_first;
    platform::TerminateOutcome expected;
  };
  const Case cases[] = {
      {"obeys SIGTERM", "exec sleep 30", false, platform::TerminateOutcome::exited},
      {"ignores SIGTERM", STUBBORN, false, platform::TerminateOutcome::killed},
      {"already exited", "exit 0", true, platform::TerminateOutcome::already_exited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.script);
    ASSERT_TRUE(child);
    if (c.let_it_exit_first) {
      ASSERT_TRUE(child->wait_for(5s));
    } else {
      std::this_thread::sleep_for(100ms);  // let the trap be set
    }
    const auto before = Clock::now();
    EXPECT_EQ(platform::_terminate_proc(*child, 1s), c.expected);
    const auto took = Clock::now() - before;
    EXPECT_TRUE(child->exited());
    EXPECT_FALSE(process_exists(child->pid()));
    if (c.expected == platform::TerminateOutcome::killed) {
      // Force may come only after the full 1 s grace has passed.
      EXPECT_GE(took, 1s);
    }
    if (c.expected == platform::TerminateOutcome::already_exited) {
      // A child that is already gone must not cost the grace.
      EXPECT_LT(took, 500ms);
    }
  }
}

TEST(Cleanup, RequestedFromTwoThreadsRunsOnceAndTheSecondReturnsAtOnce) {
  Scratch scratch;
  const auto marks = scratch.root / "terms.txt";
  // Counts every SIGTERM it gets and stays alive: only the kill after the grace ends it.
  auto child = start("trap 'echo TERM >> " + marks.string() + "' TERM; while :; do sleep 0.05; done");
  ASSERT_TRUE(child);
  // Kept now, because the child is moved into the clean-up below.
  const platform::Pid pid = child->pid();
  // The record names this process, so the clean-up may remove the file; a record of another live
  // process is kept, as a later test shows.
  std::ofstream(scratch.pid_file()) << "{\"pid\": " << platform::current_pid() << ", \"port\": 8000}";
  std::this_thread::sleep_for(100ms);

  ProcessCleanup cleanup(ProcessCleanup::Graces{1500ms, 1500ms});
  cleanup.set_pid_file(scratch.pid_file());
  cleanup.track(std::move(child));

  std::atomic<int> workers{0};
  // One slot for each thread, read only after both joins, so no lock is needed.
  std::chrono::nanoseconds took[2];
  auto request = [&](int i) {
    const auto before = Clock::now();
    // True goes only to the caller that did the work, so the count must end at 1.
    if (cleanup.cleanup_children()) ++workers;
    took[i] = Clock::now() - before;
  };
  std::thread a(request, 0), b(request, 1);
  a.join();
  b.join();

  EXPECT_EQ(workers.load(), 1);
  // Either thread may win the race, so the shorter time is taken as the second request's and the
  // longer one as the worker's.
  EXPECT_LT(std::min(took[0], took[1]), 500ms) << "the second request waited for the first";
  EXPECT_GE(std::max(took[0], took[1]), 1500ms) << "the stubborn child was not given its grace";
  EXPECT_FALSE(process_exists(pid));
  // The child is both tracked and a direct child of this process, yet it must get a single
  // SIGTERM.
  EXPECT_EQ(read_file(marks), "TERM\n");
  EXPECT_FALSE(fs::exists(scratch.pid_file()));
  // The clean-up stays done: a later request, after the first has finished, does nothing either.
  EXPECT_FALSE(cleanup.cleanup_children());
}

TEST(Cleanup, DirectChildIgnoringSigtermIsKilledAboutFourSecondsLater) {
  // Not tracked: only the scan of this process's direct children finds it.
  auto child = start(STUBBORN);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(100ms);
  // Default graces here, unlike the shortened ones in the other clean-up tests, so the real
  // waiting time is measured.
  ProcessCleanup cleanup;
  const auto before = Clock::now();
  EXPECT_TRUE(cleanup.cleanup_children());
  const auto took = Clock::now() - before;
  EXPECT_FALSE(process_exists(child->pid()));
  EXPECT_GE(took, 3800ms);
  EXPECT_LT(took, 8s);
}

TEST(Cleanup, KeepsAPidFileThatAnotherLiveInstanceWrote) {
  Scratch scratch;
  // A live process that is not our child (so the scan of direct children leaves it alone).
  auto out = platform::run_command({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, 3s);
  ASSERT_TRUE(out);
  const auto pids = platform::digit_tokens(*out);
  // The shell prints only the background sleep's pid, then exits, which leaves the sleep without
  // its parent.
  ASSERT_EQ(pids.size(), 1u);
  const std::string record = "{\"pid\": " + std::to_string(pids[0]) + ", \"port\": 8000}";
  std::ofstream(scratch.pid_file()) << record;
  ProcessCleanup cleanup(ProcessCleanup::Graces{500ms, 500ms});
  cleanup.set_pid_file(scratch.pid_file());
  EXPECT_TRUE(cleanup.cleanup_children());
  // Compared byte for byte: the file must be left untouched, not merely present.
  EXPECT_EQ(read_file(scratch.pid_file()), record);
  ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
}

TEST(PortFree, ALiveListenerIsBusyButTimeWaitIsNot) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const unsigned short port = free_ports();
  EXPECT_TRUE(_port_free(port));

  asio::io_context ioc;
  tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  EXPECT_FALSE(_port_free(port));

  // The side that closes first keeps TIME_WAIT: the accepted socket on `port`.
  tcp::socket client(ioc);
  // The connection completes in the listener's backlog, so one thread can connect first and accept
  // afterwards.
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  // Closing this end first puts TIME_WAIT on the tested port; had the client closed first, it
  // would sit on the client's own port.
  accepted.close();
  listener.close();
  // Gives the first close time to reach the client, so that the client's close is the second one.
  std::this_thread::sleep_for(50ms);
  client.close();
  auto ss = platform::run_command({"ss", "-tan", "state", "time-wait", "( sport = :" + std::to_string(port) + " )"}, 3s);
  ASSERT_TRUE(ss);
  // Without this check the last expectation could pass on a port that simply has no connection
  // left.
  ASSERT_NE(ss->find(":" + std::to_string(port)), std::string::npos) << "no TIME_WAIT to test with";
  EXPECT_TRUE(_port_free(port));
}

}  // namespace
}  // namespace orvalin::launcher::testing
