// The answer-server link against the development answer server on loopback.
#include "core/server_bridge.hpp"
#include "core/mobile_manager.hpp"
#include "answer_server.hpp"
#include "loop_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using orvalin::core::ServerBridge;
using orvalin::devserver::DevServer;
using orvalin::devserver::SocketFault;
using orvalin::testing::await;
using orvalin::testing::lines_with;
using orvalin::testing::run_for;
using orvalin::testing::run_until;

// Short timings so failures and reconnections happen within a test's time.
ServerBridge::Timings quick() {
  // The pauses these values give run 0.05, 0.075, 0.1125, 0.16875 and then 0.2 s, where the cap
  // replaces 0.253.
  ServerBridge::Timings t;
  t.first_pause = 0.05;
  t.pause_growth = 1.5;
  t.longest_pause = 0.2;
  t.open_timeout = 1000ms;
  t.short_lived = 0ms;  // every connection counts as one that lasted
  return t;
}

// Each test gets its own answer server and its own io_context. Nothing on the context moves unless
// a test drives it through await, run_until or run_for, so a state change in the bridge is seen
// only after one of these has run.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = orvalin::testing::start_answer_server();
    url = orvalin::testing::client_socket_url(*server);
  }
  // The bridge is stopped while the context can still run its coroutines, then destroyed. The
  // short run afterwards lets handlers left on the context finish before the server goes away. The
  // null check covers a test that ends before make_bridge.
  void TearDown() override {
    if (bridge) await(ioc, bridge->stop());
    bridge.reset();
    run_for(ioc, 20ms);
    server->stop();
  }

  // An empty target means the fixture's own server. The page callback captures this and appends to
  // pages, so the fixture must outlive the bridge. A test that needs a second bridge stops and
  // resets the first one before calling this again.
  void make_bridge(ServerBridge::Timings t = quick(), std::string target = {}) {
    bridge = std::make_unique<ServerBridge>(ioc.get_executor(), target.empty() ? url : target,
                                            [this](const json::object& m) { pages.push_back(m); }, t);
  }
  // Waits for both ends, because the client may raise its flag before the server has counted the
  // connection. ASSERT_TRUE returns from this helper only, so the calling test still goes on to
  // its own checks.
  void connect(ServerBridge::Timings t = quick()) {
    make_bridge(t);
    await(ioc, bridge->start());
    ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
    ASSERT_TRUE(run_until(ioc, [&] { return server->open_connections() == 1; }));
  }
  // Messages the server got on one connection (1 = first), in order.
  std::vector<orvalin::devserver::Received> on_connection(std::uint64_t n) {
    // Connection numbers keep rising across reconnects, so a test can tell what was sent on the
    // link before a drop from what was sent after it.
    std::vector<orvalin::devserver::Received> out;
    for (auto& r : server->received())
      if (r.connection == n) out.push_back(r);
    return out;
  }
  // Waits until the server has received `count` messages in all.
  bool server_got(std::size_t count) {
    // The count spans all connections: two messages on the first and one on the second satisfy a
    // count of 3.
    return run_until(ioc, [&] { return server->received().size() >= count; });
  }

  // Declared before the bridge, which is given its executor. Members are destroyed in reverse
  // order, so the context is still there when the bridge goes.
  boost::asio::io_context ioc;
  std::unique_ptr<DevServer> server;
  std::unique_ptr<ServerBridge> bridge;
  // Filled by the callback from make_bridge, in the order in which the bridge hands messages on,
  // derived ones included.
  std::vector<json::object> pages;
  std::string url;
};

// ---- reconnection -------------------------------------------------------------------------------

TEST(PauseText, PrintsWholeSecondsWithHalvesToEven) {
  // The first seven values are 3 s growing by 1.5 until a cap of 30: 22.78125 would become 34.17.
  // The rest are ties: 2.5 goes down to 2 and 3.5 up to 4, both to the even neighbour, and 0.5
  // prints as 0.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"}, {4.5, "4"}, {6.75, "7"}, {10.125, "10"}, {15.1875, "15"}, {22.78125, "23"}, {30.0, "30"},
      {2.5, "2"}, {3.5, "4"}, {0.5, "0"}};
  for (const auto& [pause, text] : cases) EXPECT_EQ(ServerBridge::pause_text(pause), text) << pause;
}

TEST_F(BridgeTest, RefusedOrUnreachableServerIsRetriedWithGrowingCappedPauses) {
  // Refused by the server (HTTP 503 to the upgrade): the pauses between its attempts grow by 1.5
  // and stop growing at the longest pause.
  server->set_socket_fault(SocketFault::refuse);
  auto t = quick();
  // With growth 1.5 the pauses are 0.06, then 0.09, then 0.135 cut to 0.1, and 0.1 from there on.
  t.first_pause = 0.06;
  t.longest_pause = 0.1;
  ::testing::internal::CaptureStderr();
  make_bridge(t);
  await(ioc, bridge->start());
  // Five attempts enclose four pauses, which is what the expected table holds.
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() >= 5; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bridge->is_connected());
  const auto at = server->attempts();
  const double expected[] = {0.06, 0.09, 0.1, 0.1};
  for (std::size_t i = 0; i < 4; ++i) {
    const double gap = std::chrono::duration<double>(at[i + 1] - at[i]).count();
    // Only a lower bound is checked for each gap, as a busy machine can lengthen a pause but not
    // shorten it. The 2 ms absorb clock and timer granularity.
    EXPECT_GE(gap, expected[i] - 0.002) << "pause " << i;
  }
  // Uncapped, the fourth pause would be 0.2 s.
  EXPECT_LT(std::chrono::duration<double>(at[4] - at[3]).count(), 0.19);
  const auto warnings = lines_with(log, "Server disconnected: ");
  // Four, not five: the fifth attempt has been seen by the server, but its refusal may not have
  // been logged yet.
  ASSERT_GE(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find(" - WARNING - Server disconnected: "), std::string::npos) << warnings[0];
  // The literal is split because a hex escape takes in every hex digit that follows, so the 0
  // would otherwise become part of \x8C. The first pause of 0.06 s prints as 0s.
  EXPECT_NE(warnings[0].find("\xEF\xBC\x8C" "0s until reconnect..."), std::string::npos) << warnings[0];
  // Equal counts mean that no connection line names another target than the fixture's URL.
  EXPECT_EQ(lines_with(log, "Connecting to server: " + url).size(), lines_with(log, "Connecting to server").size());

  // Nothing listening at all: the same path, the flag never rises.
  await(ioc, bridge->stop());
  // The old bridge is stopped before it is destroyed, as in TearDown, so that its loop does not
  // run on beside the new one.
  bridge.reset();
  ::testing::internal::CaptureStderr();
  make_bridge(t, "ws://127.0.0.1:" + std::to_string(orvalin::testing::dead_port()) + "/ws/client");
  await(ioc, bridge->start());
  // If each refusal comes at once, attempts fall near 0, 0.06, 0.15 and 0.25 s, so the two
  // warnings asked for below leave room for a slow machine.
  run_for(ioc, 300ms);
  const std::string log2 = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bridge->is_connected());
  EXPECT_GE(lines_with(log2, "Server disconnected: ").size(), 2u);
}

TEST_F(BridgeTest, NormalCloseReconnectsAtOnceWithFlagStillUpAndFirstPauseAfter) {
  // A long first pause shows that a normal close is not followed by one.
  auto t = quick();
  // Far longer than the 2000 ms waits below, so an attempt seen within them cannot have come after
  // a pause.
  t.first_pause = 5.0;
  t.pause_growth = 10.0;  // a grown pause would print as 50s
  t.open_timeout = 300ms;
  connect(t);
  // Set only once the link is up: the present connection is left alone and the next handshake is
  // the one that hangs.
  server->set_socket_fault(SocketFault::hang);
  const auto before = server->attempts().size();
  ::testing::internal::CaptureStderr();
  // Code 1000 is the WebSocket code for a normal closure. As quick() sets short_lived to 0, this
  // connection counts as one that lasted and is followed by no pause.
  server->close_clients(1000);
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() > before; }, 2000ms));
  // The new attempt hangs in its handshake; the flag stays as it was until that attempt ends.
  EXPECT_TRUE(bridge->is_connected());
  ASSERT_TRUE(run_until(ioc, [&] { return !bridge->is_connected(); }, 2000ms));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto warnings = lines_with(log, "Server disconnected: ");
  // One warning, from the handshake that timed out. The normal close before it logs none.
  ASSERT_EQ(warnings.size(), 1u) << log;
  // 5s is the first pause ungrown: the normal close did not count as a failure, or 50s would stand
  // here. The literal is split because 5 is a hex digit and would be read into the escape.
  EXPECT_NE(warnings[0].find("timed out during opening handshake\xEF\xBC\x8C" "5s until reconnect..."),
            std::string::npos)
      << warnings[0];
}

// A server that closes every connection normally at once is not reconnected in a tight loop: a
// connection that lived under `short_lived` is followed by the growing pauses of a failure.
TEST_F(BridgeTest, AServerThatClosesEveryConnectionAtOnceIsRetriedAfterGrowingPauses) {
  auto t = quick();
  t.first_pause = 0.1;
  // Far above what two seconds of growth can reach, so the pauses keep growing throughout the
  // test.
  t.longest_pause = 30.0;
  // The opposite of quick(): a connection closed at once has lived under this limit, so its normal
  // close is handled like a failure.
  t.short_lived = 1000ms;
  server->set_socket_fault(SocketFault::close);
  ::testing::internal::CaptureStderr();
  make_bridge(t);
  await(ioc, bridge->start());
  run_for(ioc, 2000ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // 0.1 + 0.15 + 0.225 + 0.34 + 0.51 s of pauses fit in two seconds; at once each time would be
  // hundreds of connections.
  EXPECT_LE(server->attempts().size(), 8u) << log;
  // The lower bound shows that the bridge does keep trying and has not simply given up after the
  // first close.
  EXPECT_GE(server->attempts().size(), 3u) << log;
  const auto warnings = lines_with(log, "Server disconnected: connection closed by server with code 1000 after under 1000 ms");
  EXPECT_GE(warnings.size() + 1, server->attempts().size()) << log;  // the last may still be closing
  EXPECT_LE(warnings.size(), server->attempts().size()) << log;
}

// A server message larger than a page's queue takes is refused by the link (with its line), not
// passed on to drop every page.
TEST_F(BridgeTest, AServerMessageLargerThanAPageQueueIsRefusedByTheLink) {
  connect();
  ::testing::internal::CaptureStderr();
  // The text alone has MAX_QUEUED_BYTES characters, so the JSON around it takes the message over
  // the limit.
  server->send_raw_to_clients("{\"type\":\"answer\",\"text\":\"" + std::string(orvalin::core::MAX_QUEUED_BYTES, 'x') + "\"}");
  // Refusing the message also ends the connection, so the falling flag is the sign that the
  // message has been dealt with.
  ASSERT_TRUE(run_until(ioc, [&] { return !bridge->is_connected(); }, 3000ms));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(lines_with(log, "MiB (more than a page's queue takes) was refused").size(), 1u) << log;
}

TEST_F(BridgeTest, HungHandshakeTimesOutAndIsRetried) {
  server->set_socket_fault(SocketFault::hang);
  auto t = quick();
  t.open_timeout = 200ms;
  ::testing::internal::CaptureStderr();
  make_bridge(t);
  await(ioc, bridge->start());
  // A second attempt can only follow once the first handshake has been given up, since the server
  // never answers it.
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() >= 2; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bridge->is_connected());
  EXPECT_GE(lines_with(log, "timed out during opening handshake").size(), 1u) << log;
  // The handshake is given the opening time before it is abandoned: attempts lie at least the
  // opening time plus the pause apart, less the first request's own way to the server.
  const auto at = server->attempts();
  // That is 0.15 s: the 0.2 s opening time plus the 0.05 s first pause, less 0.1 s of allowance.
  EXPECT_GE(std::chrono::duration<double>(at[1] - at[0]).count(), 0.2 + 0.05 - 0.1);
}

TEST_F(BridgeTest, MissedPongsBreakTheLink) {
  // With this fault the server still completes the handshake, so the link comes up first and is
  // then lost for want of a pong.
  server->set_socket_fault(SocketFault::mute);
  auto t = quick();
  t.ping_interval = 100ms;
  t.pong_timeout = 100ms;
  ::testing::internal::CaptureStderr();
  make_bridge(t);
  await(ioc, bridge->start());
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  ASSERT_TRUE(run_until(ioc, [&] { return !bridge->is_connected(); }, 2000ms));
  // Lifted before the next connection is awaited, so that its pings are answered and exactly one
  // timeout is logged.
  server->set_socket_fault(SocketFault::none);
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }, 2000ms));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, "Server disconnected: keepalive ping timeout").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "✅ Connected to server").size(), 2u);
}

TEST_F(BridgeTest, AnsweredPingsKeepTheLink) {
  auto t = quick();
  t.ping_interval = 30ms;
  t.pong_timeout = 100ms;
  connect(t);
  // Room for about thirteen pings and four full pong waits, so a pong that went unnoticed would
  // have broken the link by now.
  run_for(ioc, 400ms);
  EXPECT_TRUE(bridge->is_connected());
  EXPECT_EQ(server->attempts().size(), 1u);
}

TEST_F(BridgeTest, StopEndsTheLoopWhereverItWaitsAndStartMayFollowAtOnce) {
  auto t = quick();
  // Both waits are 5 s while stop is given 1 s, so stop can only return in time by interrupting
  // the wait it finds the loop in.
  t.first_pause = 5.0;
  t.open_timeout = 5000ms;
  ::testing::internal::CaptureStderr();
  // Stopped while opening: the hung handshake is abandoned, no warning, no further attempt.
  server->set_socket_fault(SocketFault::hang);
  make_bridge(t);
  await(ioc, bridge->start());
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() == 1; }));
  await(ioc, bridge->stop(), 1000ms);
  run_for(ioc, 200ms);
  EXPECT_EQ(server->attempts().size(), 1u);
  // Stopped while pausing after a refusal: a new start tries at once, and only its loop runs.
  server->set_socket_fault(SocketFault::refuse);
  await(ioc, bridge->start());
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() == 2; }));
  // Gives the refusal time to arrive, so that the loop is inside its 5 s pause when stop is
  // called.
  run_for(ioc, 100ms);
  await(ioc, bridge->stop(), 1000ms);
  await(ioc, bridge->start());
  // The third attempt comes within a second, so the new loop does not inherit what was left of the
  // old pause.
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() == 3; }, 1000ms));
  run_for(ioc, 200ms);
  EXPECT_EQ(server->attempts().size(), 3u);
  EXPECT_FALSE(bridge->is_connected());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, "Server disconnected: ").size(), 2u) << log;  // the two refusals only
}

TEST_F(BridgeTest, StartLogsTargetWithoutQueryAndStopThenStartSwitchesUrl) {
  ::testing::internal::CaptureStderr();
  // The query must reach neither the connection lines nor the start line; the searches for the
  // token below cover the whole captured log.
  make_bridge(quick(), url + "?token=secret-token-value");
  await(ioc, bridge->start());
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  await(ioc, bridge->stop());
  EXPECT_FALSE(bridge->is_connected());
  // Called on a bridge that is already stopped, so reconnect must also work with no loop running
  // and take the new URL.
  await(ioc, bridge->reconnect(url + "?token=second"));  // at once after stop
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  ASSERT_TRUE(run_until(ioc, [&] { return server->open_connections() == 1; }));
  run_for(ioc, 100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(log.find("token="), std::string::npos);
  // Two lines, one from start and one from reconnect, both ending in the bare URL.
  EXPECT_EQ(lines_with(log, " - INFO - ServerBridge started, target: " + url).size(), 2u) << log;
  EXPECT_EQ(server->attempts().size(), 2u);  // the stopped loop made no further attempt
}

TEST_F(BridgeTest, OverlappingStartsAndReconnectsLeaveOneLoopAndOneConnection) {
  make_bridge();
  // Started twice without a stop, then two reconnects overlapping each other and the first start.
  await(ioc, bridge->start());
  // The lambda is a named local because its coroutine reaches the captures through the closure
  // object, which has to live until the coroutine is done. A temporary would be gone at the first
  // suspension.
  auto both = [&]() -> boost::asio::awaitable<void> {
    co_await bridge->start();
    co_await bridge->reconnect(url + "?token=a");
  };
  // Neither spawned coroutine runs to its end here. They advance in turns once run_until drives
  // the context, and that is what makes the calls overlap.
  boost::asio::co_spawn(ioc, both(), boost::asio::detached);
  boost::asio::co_spawn(ioc, bridge->reconnect(url + "?token=b"), boost::asio::detached);
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  // Longer than several of the quick() pauses, so a surplus loop would have had time to open a
  // second connection.
  run_for(ioc, 500ms);
  EXPECT_EQ(server->open_connections(), 1u);
  // Each server message reaches the pages once.
  pages.clear();
  server->send_to_clients(json::object{{"type", "answer"}, {"text", "once"}});
  ASSERT_TRUE(run_until(ioc, [&] { return !pages.empty(); }));
  // Goes on after the first copy has arrived, to give a duplicate from a second loop time to show.
  run_for(ioc, 200ms);
  EXPECT_EQ(pages.size(), 1u);
  // After stop nothing is left open and nothing reconnects.
  await(ioc, bridge->stop(), 2000ms);
  run_for(ioc, 300ms);
  EXPECT_EQ(server->open_connections(), 0u);
  const auto attempts = server->attempts().size();
  // The longest pause is 0.2 s, so a loop that had outlived stop would make another attempt within
  // this time.
  run_for(ioc, 400ms);
  EXPECT_EQ(server->attempts().size(), attempts);
}

TEST_F(BridgeTest, AServerThatStopsReadingIsDroppedWithinThePongWaitEvenWhileAWriteIsStuck) {
  // The server accepts and then reads nothing: its buffers fill, a write stalls, pings go unanswered.
  server->set_socket_fault(SocketFault::mute);
  auto t = quick();
  // A ping after 200 ms and 300 ms of waiting put the drop at about 0.5 s; the 2000 ms allowed
  // below leave a wide margin.
  t.ping_interval = 200ms;
  t.pong_timeout = 300ms;
  ::testing::internal::CaptureStderr();
  make_bridge(t);
  await(ioc, bridge->start());
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  // A mode has to be set first, as send_pcm refuses frames without one and the pump would end at
  // once.
  await(ioc, bridge->start_server_asr("flux"));
  bool pumping = true;
  // Sends without a break until send_pcm returns false. While a write is stuck the coroutine hangs
  // in co_await, so pumping turns false only if the broken link also ends that write.
  auto pump = [&]() -> boost::asio::awaitable<void> {
    const std::string pcm(320, '\x01');
    while (co_await bridge->send_pcm(pcm)) {
    }
    pumping = false;
  };
  boost::asio::co_spawn(ioc, pump(), boost::asio::detached);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(ioc, [&] { return !bridge->is_connected(); }, 5000ms)) << "a dead server kept the link up";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
  ASSERT_TRUE(run_until(ioc, [&] { return !pumping; }, 1000ms)) << "the stuck write outlived the link";
  bool refused = true;
  // Wrapped in a coroutine of its own so that await can put a time limit on it: a relay that
  // queued behind the dead link would fail here and not hang the test.
  auto relay = [&]() -> boost::asio::awaitable<void> { refused = !co_await bridge->send_asr_text("still there?"); };
  await(ioc, relay(), 1000ms);
  EXPECT_TRUE(refused) << "a relay while the link is down is refused at once";
  // The server comes back: so does the link.
  server->set_socket_fault(SocketFault::none);
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }, 3000ms));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(lines_with(log, "Server disconnected: ").empty()) << log;
}

// ---- inbound ------------------------------------------------------------------------------------

TEST_F(BridgeTest, ServerMessagesReachPagesInOrderWithDerivedRecognition) {
  connect();
  server->send_to_clients({{"type", "session_info"}, {"title", "面试"}});
  server->send_to_clients({{"type", "asr_result"}, {"text", " hello "}, {"final", false}, {"mode", "flux"}});
  server->send_to_clients({{"type", "asr_result"}, {"text", "   "}});
  server->send_to_clients({{"type", "answer_done"}, {"full_text", "x"}});
  // Four server messages make five pages, because the non-blank asr_result is followed by a
  // derived voice_recognition.
  ASSERT_TRUE(run_until(ioc, [&] { return pages.size() >= 5; }));
  // A further derived message, such as one for the blank text, would arrive in this time and break
  // the exact count.
  run_for(ioc, 50ms);
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].at("type"), "session_info");
  EXPECT_EQ(pages[0].at("title"), "面试");
  EXPECT_EQ(pages[1].at("type"), "asr_result");
  EXPECT_EQ(pages[2].at("type"), "voice_recognition");
  EXPECT_EQ(pages[2].at("text"), " hello ");
  EXPECT_EQ(pages[3].at("type"), "asr_result");  // blank: passed on, nothing derived
  EXPECT_EQ(pages[4].at("type"), "answer_done");
}

TEST_F(BridgeTest, FrameThatIsNotJsonIsLoggedAndSkipped) {
  connect();
  ::testing::internal::CaptureStderr();
  server->send_raw_to_clients("not json {");
  // Valid JSON, yet not an object, so it is logged and skipped like the broken frame before it.
  server->send_raw_to_clients("[1, 2]");
  // Messages are handled in order, so once this one reaches the pages both bad frames have been
  // dealt with and their log lines are complete.
  server->send_to_clients({{"type", "after"}});
  ASSERT_TRUE(run_until(ioc, [&] { return !pages.empty(); }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, " - ERROR - Error handling server message: ").size(), 2u) << log;
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].at("type"), "after");
  EXPECT_TRUE(bridge->is_connected());
  EXPECT_EQ(server->attempts().size(), 1u);
}

TEST(ServerVoiceRecognition, DerivedFromAsrResult) {
  struct Case {
    const char* name;
    const char* asr_result;
    const char* expected;  // null: nothing derived
  };
  // A missing final counts as true, while a present null or empty array counts as false. The mode
  // becomes recognition_mode inside metadata; members of the message's own metadata are laid over
  // it, so qwen replaces flux but keeps its place before x.
  const Case cases[] = {
      {"full", R"({"type":"asr_result","text":"hi","final":false,"timestamp":12.5,"mode":"flux"})",
       R"({"type":"voice_recognition","source":"server","text":"hi","final":false,"timestamp":12.5,"metadata":{"recognition_mode":"flux"}})"},
      {"no final, no timestamp, no mode", R"({"type":"asr_result","text":"hi"})",
       R"({"type":"voice_recognition","source":"server","text":"hi","final":true,"timestamp":null,"metadata":{"recognition_mode":null}})"},
      {"final null counts false", R"({"type":"asr_result","text":"hi","final":null})",
       R"({"type":"voice_recognition","source":"server","text":"hi","final":false,"timestamp":null,"metadata":{"recognition_mode":null}})"},
      {"final [] counts false", R"({"type":"asr_result","text":"hi","final":[]})",
       R"({"type":"voice_recognition","source":"server","text":"hi","final":false,"timestamp":null,"metadata":{"recognition_mode":null}})"},
      {"metadata overrides mode, keeps order", R"({"type":"asr_result","text":"hi","mode":"flux","metadata":{"x":1,"recognition_mode":"qwen"}})",
       R"({"type":"voice_recognition","source":"server","text":"hi","final":true,"timestamp":null,"metadata":{"recognition_mode":"qwen","x":1}})"},
      {"ideographic blanks are blank", "{\"type\":\"asr_result\",\"text\":\"\xE3\x80\x80 \\n\"}", nullptr},
      {"no text", R"({"type":"asr_result"})", nullptr},
  };
  for (const auto& c : cases) {
    auto out = orvalin::core::server_voice_recognition(json::parse(c.asr_result).as_object());
    if (!c.expected) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    // Compared as text, so the order of members counts too. The expected string is parsed and
    // serialized again to remove differences of formatting alone.
    EXPECT_EQ(json::serialize(*out), json::serialize(json::parse(c.expected))) << c.name;
  }
  // Text that is present but not a string is an error, unlike missing text, which just derives
  // nothing.
  EXPECT_THROW(orvalin::core::server_voice_recognition(json::parse(R"({"text":5})").as_object()),
               std::invalid_argument);
}

// ---- outbound -----------------------------------------------------------------------------------

std::vector<std::string> keys(const json::object& o) {
  // boost::json keeps members in the order they were inserted or parsed, so this list shows the
  // order on the wire.
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// Seconds since the epoch on the wall clock, the same scale as client_ts. Tests compare with a
// tolerance of 10 s.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(BridgeTest, TextMessagesCarryMembersInOrderAndFillMissingStampAndId) {
  connect();
  // A stamp of 0.0 and an empty id count as missing and are filled in; the next call gives both
  // and expects them back unchanged.
  EXPECT_TRUE(await(ioc, bridge->send_asr_text("你好 there", true, 0.0, std::string())));
  EXPECT_TRUE(await(ioc, bridge->send_claude_text("second", false, 1700000000.25, std::string("id-7"))));
  ASSERT_TRUE(server_got(2));
  const auto got = on_connection(1);
  ASSERT_EQ(got.size(), 2u);

  EXPECT_NE(got[0].text.find("你好 there"), std::string::npos) << "plain UTF-8 expected: " << got[0].text;
  const auto first = json::parse(got[0].text).as_object();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"type", "text", "final", "client_ts", "client_msg_id"}));
  EXPECT_EQ(first.at("type"), "asr_text");
  EXPECT_EQ(first.at("final"), true);
  EXPECT_NEAR(first.at("client_ts").to_number<double>(), now_s(), 10.0);
  const std::string id(first.at("client_msg_id").as_string());
  EXPECT_GE(id.size(), 18u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;

  const auto second = json::parse(got[1].text).as_object();
  EXPECT_EQ(second.at("type"), "claude_asr_text");
  EXPECT_EQ(second.at("final"), false);
  // Exact equality is fair here: the fraction .25 has an exact binary form, so the value survives
  // the trip through JSON text.
  EXPECT_EQ(second.at("client_ts").to_number<double>(), 1700000000.25);
  EXPECT_EQ(second.at("client_msg_id"), "id-7");
}

TEST_F(BridgeTest, ScreenshotIsSentAsEscapedJsonWithStandardBase64) {
  connect();
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("bridge-shot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "shot-1.jpg";
  // The length is given because the data has zero bytes, at which a plain C string would end. 13
  // bytes are four groups of three and one left over, hence 20 Base64 characters ending in two
  // '='.
  const std::string bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFB\xEF", 13);  // its Base64 has '/' and '=' fill
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the bridge reads the file.
  std::ofstream(file, std::ios::binary) << bytes;

  EXPECT_TRUE(await(ioc, bridge->send_screenshot(file, std::string("这是什么"), std::string(), 0.0, std::nullopt)));
  ASSERT_TRUE(server_got(1));
  const auto got = on_connection(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].text.find("\\u8fd9\\u662f"), std::string::npos) << got[0].text;
  const auto msg = json::parse(got[0].text).as_object();
  EXPECT_EQ(keys(msg), (std::vector<std::string>{"type", "image_b64", "shot_id", "prompt", "client_ts", "client_msg_id"}));
  EXPECT_EQ(msg.at("type"), "screenshot_send");
  EXPECT_EQ(msg.at("image_b64"), "/9j/4AAQSkZJRgD77w==");
  EXPECT_EQ(msg.at("prompt"), "这是什么");
  const std::string shot(msg.at("shot_id").as_string());
  ASSERT_EQ(shot.rfind("shot-", 0), 0u);
  // A generated id is "shot-" followed by the time in milliseconds: substr(5) skips the prefix and
  // the division brings it to seconds.
  EXPECT_NEAR(std::stod(shot.substr(5)) / 1000.0, now_s(), 10.0);

  // Without a prompt the member is null; the given id is kept.
  EXPECT_TRUE(await(ioc, bridge->send_screenshot(file, std::nullopt, std::string("shot-42"))));
  ASSERT_TRUE(server_got(2));
  const auto msg2 = json::parse(on_connection(1)[1].text).as_object();
  EXPECT_TRUE(msg2.at("prompt").is_null());
  EXPECT_EQ(msg2.at("shot_id"), "shot-42");
  std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, VanishedScreenshotFailsAndRefusesSendsUntilANewConnection) {
  connect();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(await(ioc, bridge->send_screenshot("/nonexistent/shot-1.jpg")));
  // Failing to read the file lowers the flag although the socket is untouched. Only a new
  // connection raises it again, which the rest of the test shows.
  EXPECT_FALSE(bridge->is_connected());
  // The connection itself is still open, but every send is refused.
  EXPECT_FALSE(await(ioc, bridge->send_asr_text("hello")));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, " - ERROR - Failed to send screenshot: ").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, " - WARNING - ⚠️ Server not connected, cannot send ASR text").size(), 1u) << log;
  run_for(ioc, 100ms);
  EXPECT_TRUE(server->received().empty());
  EXPECT_EQ(server->open_connections(), 1u);

  server->drop_clients();
  // Both conditions are needed: the second attempt shows that the drop was noticed, the flag that
  // the new link accepts sends.
  ASSERT_TRUE(run_until(ioc, [&] { return server->attempts().size() == 2 && bridge->is_connected(); }));
  EXPECT_TRUE(await(ioc, bridge->send_asr_text("hello")));
}

TEST_F(BridgeTest, SendsWhileDisconnectedAreRefusedWithTheirWarnings) {
  make_bridge();  // never started
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(await(ioc, bridge->send_asr_text("a")));
  EXPECT_FALSE(await(ioc, bridge->send_claude_text("a")));
  EXPECT_FALSE(await(ioc, bridge->send_screenshot("/tmp/x.jpg")));
  EXPECT_FALSE(await(ioc, bridge->start_server_asr("flux")));
  // A mode is remembered by now, so the missing connection alone is the reason for this refusal.
  EXPECT_FALSE(await(ioc, bridge->send_pcm(std::string(320, '\0'))));
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"⚠️ Server not connected, cannot send ASR text", "⚠️ Server not connected, cannot send Claude text",
                           "⚠️ Server not connected, cannot send screenshot",
                           "⚠️ Server not connected; asr_start will be re-sent after reconnect"})
    EXPECT_EQ(lines_with(log, std::string(" - WARNING - ") + line).size(), 1u) << line;
  EXPECT_EQ(lines_with(log, "PCM").size(), 0u);  // a dropped frame is silent
  // start_server_asr returned false, yet it stored the mode; the next connection will open with
  // it.
  EXPECT_EQ(bridge->server_asr_mode(), std::optional<std::string>("flux"));
}

TEST_F(BridgeTest, RememberedModeOpensEveryNewConnectionUntilStopped) {
  make_bridge();
  EXPECT_FALSE(await(ioc, bridge->start_server_asr("qwen")));  // remembered while disconnected
  await(ioc, bridge->start());
  ASSERT_TRUE(server_got(1));
  auto c1 = on_connection(1);
  ASSERT_FALSE(c1.empty());
  // Compared character by character, including the blank after each colon and comma.
  EXPECT_EQ(c1[0].text, R"({"type": "asr_start", "mode": "qwen"})");

  // Two starts in a row: two asr_start, no asr_stop.
  EXPECT_TRUE(await(ioc, bridge->start_server_asr("flux")));
  EXPECT_TRUE(await(ioc, bridge->send_pcm(std::string(320, '\x01'))));
  // Three in all: the asr_start sent on connecting, the one for flux, and the PCM frame.
  ASSERT_TRUE(server_got(3));

  // Survives a stop/start with a new URL, and a dropped connection.
  await(ioc, bridge->reconnect(url + "?token=abc"));
  // The new connection brings exactly one message unasked, the asr_start for the mode set last.
  ASSERT_TRUE(run_until(ioc, [&] { return on_connection(2).size() == 1; }));
  EXPECT_EQ(on_connection(2)[0].type, "asr_start");
  EXPECT_EQ(json::parse(on_connection(2)[0].text).at("mode"), "flux");
  server->drop_clients();
  ASSERT_TRUE(run_until(ioc, [&] { return on_connection(3).size() == 1; }));
  EXPECT_EQ(on_connection(3)[0].type, "asr_start");

  // After stop_server_asr: one asr_stop, PCM refused, and the next connection opens silently.
  await(ioc, bridge->stop_server_asr());
  EXPECT_FALSE(await(ioc, bridge->send_pcm(std::string(320, '\x01'))));
  ASSERT_TRUE(run_until(ioc, [&] { return on_connection(3).size() == 2; }));
  EXPECT_EQ(on_connection(3)[1].type, "asr_stop");
  server->drop_clients();
  // The fourth attempt follows the first start, the reconnect and the two drops. Waiting for the
  // count keeps the old connection from being taken for the new one.
  ASSERT_TRUE(run_until(ioc, [&] { return server->open_connections() == 1 && server->attempts().size() == 4; }));
  ASSERT_TRUE(run_until(ioc, [&] { return bridge->is_connected(); }));
  run_for(ioc, 100ms);
  EXPECT_TRUE(on_connection(4).empty());

  const auto c1_all = on_connection(1);
  ASSERT_EQ(c1_all.size(), 3u);
  EXPECT_EQ(c1_all[1].type, "asr_start");
  EXPECT_TRUE(c1_all[2].binary);
  EXPECT_EQ(c1_all[2].size, 320u);
  // Each comparison adds 0 or 1, so this counts asr_stop over all connections. The mode changes
  // and reconnects before must have added none.
  std::size_t stops = 0;
  for (const auto& r : server->received()) stops += r.type == "asr_stop";
  EXPECT_EQ(stops, 1u);  // only the one stop_server_asr sent
}

TEST_F(BridgeTest, PcmOnlyWhileAModeIsSetAndStreamedSoundComesBackAsRecognition) {
  connect();
  const std::string quiet(320, '\0');
  const std::string_view two_quiet[] = {quiet, quiet};
  // The link is up here, so these refusals come from the missing mode alone.
  EXPECT_FALSE(await(ioc, bridge->send_pcm(quiet)));
  EXPECT_FALSE(await(ioc, bridge->send_pcm_frames(two_quiet)));
  EXPECT_TRUE(await(ioc, bridge->start_server_asr("flux")));
  // 0.5 s of a loud square wave, then 0.4 s of quiet: one stretch of sound.
  std::string loud(320, '\0');
  // 160 samples of 16 bits fill the 320 bytes. The sign changes every 8 samples: 0 to 7 are -8000,
  // 8 to 15 are 8000.
  for (int i = 0; i < 160; ++i) {
    const int16_t s = (i / 8) % 2 ? 8000 : -8000;
    // Low byte first: 8000 is 0x1F40 and goes out as 40 1F, -8000 is 0xE0C0 and goes out as C0 E0.
    loud[2 * i] = static_cast<char>(s & 0xFF);
    loud[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  // 50 frames make the 0.5 s, so one frame is 10 ms. The elements are views into loud and quiet,
  // which must stay alive and unchanged while the list is in use.
  std::vector<std::string_view> stretch(50, loud);
  stretch.insert(stretch.end(), 40, quiet);
  // Frame by frame, then in groups sent with one write each: the server hears every frame.
  std::size_t heard = 0;
  // The same 90 frames are sent in 90, 45 and 13 calls; with groups of 7 the last one has only 6,
  // which std::min sees to.
  for (const std::size_t group : {1u, 2u, 7u}) {
    SCOPED_TRACE("frames per send: " + std::to_string(group));
    for (std::size_t i = 0; i < stretch.size(); i += group) {
      const std::size_t n = std::min(group, stretch.size() - i);
      EXPECT_TRUE(await(ioc, n == 1 ? bridge->send_pcm(stretch[i])
                                    : bridge->send_pcm_frames(std::span(stretch).subspan(i, n))));
    }
    const json::object* vr = nullptr;
    // Pages are kept between rounds, so the search passes over the recognitions already heard: in
    // the second round heard is 1 and the second one is taken. The pointer leads into pages and
    // holds only while no further message is appended; the context does not run again before the
    // checks are done.
    ASSERT_TRUE(run_until(ioc, [&] {
      std::size_t seen = 0;
      for (const auto& p : pages)
        if (p.at("type") == "voice_recognition" && ++seen > heard) vr = &p;
      return vr != nullptr;
    }));
    ++heard;
    EXPECT_EQ(vr->at("source"), "server");
    EXPECT_EQ(vr->at("final"), true);
    EXPECT_EQ(vr->at("metadata").at("recognition_mode"), "flux");
    // Only the loud part is measured: the 0.4 s of quiet end the stretch but are not counted in
    // it. A frame lost from a grouped send would shorten the figure.
    EXPECT_NE(std::string(vr->at("text").as_string()).find("[sound 0.5 s"), std::string::npos) << vr->at("text");
  }
}

}  // namespace
