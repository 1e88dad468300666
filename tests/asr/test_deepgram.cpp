// The Deepgram client and the Flux and Nova-2 recognizers against a loopback stand-in of
// Deepgram's live transcription service.
#include "asr/deepgram_client.hpp"
#include "asr/flux_asr.hpp"
#include "asr/nova2_asr.hpp"
#include "base/clock.hpp"
#include "fake_services.hpp"
#include "net/http_util.hpp"
#include "speech.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace json = boost::json;
namespace deepgram = orvalin::asr::deepgram;
using namespace std::chrono_literals;
using orvalin::asr::DeepgramStreamHandler;
using orvalin::asr::FluxStreamHandler;
using orvalin::asr::Nova2StreamHandler;
using orvalin::asr::MessageQueue;
using namespace orvalin::testing;

// Expected in the Authorization header and searched for in captured logs, so it must be a string
// that ordinary log text does not contain.
constexpr const char* KEY = "dg-secret-31337";

// The query parameters of a target, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  // A vector of pairs keeps the order and repeated names, which a map would lose. For
  // `/v1/listen?a=1&b` the loop yields (a, 1), then (b, empty); a target without `?` yields
  // nothing.
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(*orvalin::net::percent_decode(pair.substr(0, eq)),
                     *orvalin::net::percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;
const Params FLUX_PARAMS{{"model", "flux-general-en"}, {"encoding", "linear16"}, {"sample_rate", "16000"}};
// Compared element by element with the result of query_of(), so order counts and `keywords`
// appears seven times, once per term.
const Params NOVA2_PARAMS{{"model", "nova-2"},        {"encoding", "linear16"},    {"sample_rate", "16000"},
                          {"smart_format", "true"},   {"language", "zh-CN"},       {"keywords", "mysql:6"},
                          {"keywords", "sql:3"},      {"keywords", "tidb:7"},      {"keywords", "redis:7"},
                          {"keywords", "mangoDB:4"},  {"keywords", "InnoDB:4"},    {"keywords", "rewrite:4"}};

TEST(DeepgramClient, ListenUrlsCarryTheOptionsInOrder) {
  // One base URL ends in a slash and the other does not, so the joined path must come out with a
  // single slash in both cases.
  const std::string flux = deepgram::listen_url("wss://api.example.com/", deepgram::ListenVersion::v2,
                                                FluxStreamHandler::flux_profile().options);
  EXPECT_EQ(flux, "wss://api.example.com/v2/listen?model=flux-general-en&encoding=linear16&sample_rate=16000");
  const std::string nova = deepgram::listen_url("wss://api.example.com", deepgram::ListenVersion::v1,
                                                Nova2StreamHandler::nova2_profile().options);
  EXPECT_EQ(nova.substr(0, nova.find('?')), "wss://api.example.com/v1/listen");
  // Comparing decoded pairs leaves open whether the `:` in the keywords is percent-encoded in the
  // URL.
  EXPECT_EQ(query_of(nova), NOVA2_PARAMS);
}

TEST(DeepgramClient, MessagesKeepTheirTwoShapes) {
  struct Case {
    const char* body;
    deepgram::ListenVersion version;
    bool typed;
    const char* field;
    bool has;
  };
  // In these rows a message is typed when its `type` belongs to the API version it came from. For
  // typed messages has() answers from the type, so a TurnInfo without `event` still has it;
  // otherwise it answers from the keys in the body, as in the last three rows.
  const Case cases[] = {
      {R"({"type": "TurnInfo", "transcript": "x"})", deepgram::ListenVersion::v2, true, "event", true},
      {R"({"type": "TurnInfo"})", deepgram::ListenVersion::v2, true, "transcript", true},
      {R"({"type": "Connected"})", deepgram::ListenVersion::v2, true, "transcript", false},
      {R"({"type": "Results"})", deepgram::ListenVersion::v2, false, "channel", false},
      {R"({"type": "Results"})", deepgram::ListenVersion::v1, true, "channel", true},
      {R"({"type": "Results"})", deepgram::ListenVersion::v1, true, "event", false},
      {R"({"type": "TurnInfo", "event": "EndOfTurn"})", deepgram::ListenVersion::v1, false, "event", true},
      {R"({"transcript": "x"})", deepgram::ListenVersion::v2, false, "transcript", true},
      {R"({"transcript": "x"})", deepgram::ListenVersion::v2, false, "event", false},
  };
  for (const auto& c : cases) {
    const auto m = deepgram::Message::from(json::parse(c.body).as_object(), c.version);
    EXPECT_EQ(m.typed(), c.typed) << c.body;
    EXPECT_EQ(m.has(c.field), c.has) << c.body << " " << c.field;
  }
}

// Wires a handler to the loopback service through the environment. Members are destroyed in
// reverse order, so `ioc` comes first: the service's destructor still runs it, and the queue and
// the handler are built on its executor.
class DeepgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DEEPGRAM_API_KEY", KEY, 1);
    ::setenv("DEEPGRAM_BASE_URL", service.base("ws").c_str(), 1);
  }
  void TearDown() override {
    // Stops the stream while the io_context, queue and service still exist.
    if (handler) await(ioc, handler->stop_stream());
    ::unsetenv("DEEPGRAM_API_KEY");
    ::unsetenv("DEEPGRAM_BASE_URL");
  }

  // Ids count from 1, so the number of connections so far is the id of the newest. The client can
  // finish its handshake before the service's coroutine has resumed, hence the wait for `open`.
  // Returns void because the ASSERT macros need it.
  template <class H>
  void connect() {
    handler = std::make_shared<H>(ioc.get_executor(), "audio", queue);
    ASSERT_TRUE(await(ioc, handler->start_stream()));
    const int id = static_cast<int>(service.connections().size());
    ASSERT_TRUE(run_until(ioc, [&] { return service.connection(id).open; }));
  }
  // Text messages such as CloseStream are skipped, so a test can compare the audio frames alone.
  std::vector<std::uint32_t> frames_received(int id) {
    std::vector<std::uint32_t> out;
    for (const auto& r : service.connection(id).received) {
      if (!r.binary) continue;
      EXPECT_EQ(r.data.size(), 320u);
      out.push_back(frame_number(r.data));
    }
    return out;
  }
  // Feeds frames from `first` up to but not including `last` inside one coroutine. A feed_audio()
  // that completes without suspending gives the sender no turn in between, which is how a test
  // builds up a backlog.
  void feed_burst(std::uint32_t first, std::uint32_t last, bool then_stop = false) {
    await(ioc, [&]() -> boost::asio::awaitable<void> {
      for (std::uint32_t n = first; n < last; ++n) co_await handler->feed_audio(numbered_frame(n));
      if (then_stop) co_await handler->stop_stream();
    }());
  }
  // Empties the queue, so a second call returns just what was published since.
  std::vector<json::object> published() {
    std::vector<json::object> out;
    while (!queue.empty()) out.push_back(await(ioc, queue.pop()));
    return out;
  }

  boost::asio::io_context ioc;
  MessageQueue queue{ioc.get_executor()};
  FakeWsService service{ioc};
  std::shared_ptr<DeepgramStreamHandler> handler;
};

TEST_F(DeepgramTest, EachModeOpensItsListenApiWithTheTokenAndSendsFramesOneByOne) {
  struct Case {
    bool flux;
    const char* path;
    Params params;
    std::vector<const char*> logs;
  };
  const Case cases[] = {
      {true, "/v2/listen", FLUX_PARAMS, {"[audio] ✅ Flux connected", "[audio] 🔗 Flux connection opened"}},
      {false,
       "/v1/listen",
       NOVA2_PARAMS,
       {"[audio] Connecting to Deepgram Nova-2...", "[audio] ✅ Nova-2 connected",
        "[audio] ✅ Nova-2 connection opened"}},
  };
  // Both modes share one service, so the first stream is connection 1 and the second is connection
  // 2.
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    ::testing::internal::CaptureStderr();
    if (c.flux) connect<FluxStreamHandler>();
    else connect<Nova2StreamHandler>();
    // Frames 0 to 4 go in one at a time, with the loop run for each; 5 to 7 are fed together and
    // must still be sent as separate messages.
    for (std::uint32_t n = 0; n < 5; ++n) await(ioc, handler->feed_audio(numbered_frame(n)));
    feed_burst(5, 8);
    ASSERT_TRUE(run_until(ioc, [&] { return frames_received(id).size() == 8; }));
    await(ioc, handler->stop_stream());
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto& conn = service.connection(id);
    EXPECT_EQ(conn.target.substr(0, conn.target.find('?')), c.path);
    EXPECT_EQ(query_of(conn.target), c.params);
    EXPECT_EQ(conn.headers.at("authorization"), std::string("Token ") + KEY);
    // Every frame its own binary message, in order, and the stream announced as ending.
    EXPECT_EQ(frames_received(id), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The end message may reach the service after stop_stream() returns, so wait until the last
    // recorded message is text.
    ASSERT_TRUE(run_until(ioc, [&] { return !service.connection(id).received.back().binary; }));
    EXPECT_EQ(json::parse(service.connection(id).received.back().data), (json::object{{"type", "CloseStream"}}));
    for (const char* line : c.logs) EXPECT_EQ(lines_with(log, " - INFO - " + std::string(line)).size(), 1u) << line << log;
    const std::string label = c.flux ? "Flux" : "Nova-2";
    EXPECT_EQ(lines_with(log, "[audio] " + label + " audio sender exited").size(), 1u) << log;
    EXPECT_EQ(log.find(KEY), std::string::npos);
  }
}

TEST_F(DeepgramTest, StartFailuresAreLoggedAndNeverCarryTheKey) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string log;
  };
  const Case cases[] = {
      {"no key", [] { ::unsetenv("DEEPGRAM_API_KEY"); }, "[audio] Flux failed to start: DEEPGRAM_API_KEY is not set"},
      {"rejected", [this] { service.reject_status = 401; }, "[audio] Flux failed to start: cannot open "},
      {"nothing listening",
       [] { ::setenv("DEEPGRAM_BASE_URL", ("ws://127.0.0.1:" + std::to_string(dead_port())).c_str(), 1); },
       "[audio] Flux failed to start: cannot open "},
      {"plaintext off loopback", [] { ::setenv("DEEPGRAM_BASE_URL", "ws://api.example.com", 1); },
       "[audio] Flux failed to start: Deepgram endpoint ws://api.example.com refused: ws:// is allowed only"},
  };
  for (const auto& c : cases) {
    // An earlier case may have removed the key or changed the URL, so the environment is set again
    // before `arrange` alters it. The reject status lives in the service and is cleared
    // separately.
    SetUp();
    service.reject_status.reset();
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto h = std::make_shared<FluxStreamHandler>(ioc.get_executor(), "audio", queue);
    EXPECT_FALSE(await(ioc, h->start_stream())) << c.name;
    EXPECT_FALSE(h->is_connected()) << c.name;
    // Audio offered after a failed start must be dropped without a queue entry or a second error
    // line, which the count of one below confirms.
    await(ioc, h->feed_audio(numbered_frame(1)));
    EXPECT_EQ(h->queued_frames(), 0u) << c.name;
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto errors = lines_with(log, " - ERROR - ");
    ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << log;
    EXPECT_NE(errors[0].find(c.log), std::string::npos) << errors[0];
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
  }
}

struct Expected {
  std::string text;
  std::int64_t turn_index;
  std::string event_type;
};

void expect_published(const std::vector<json::object>& got, const std::vector<Expected>& want, const std::string& mode,
                      const std::string& model) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const json::object& m = got[i];
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "source", "text", "final", "turn_index", "timestamp", "metadata"}));
    EXPECT_EQ(m.at("type"), "voice_recognition");
    EXPECT_EQ(m.at("source"), "audio");
    EXPECT_EQ(std::string(m.at("text").as_string()), want[i].text);
    EXPECT_EQ(m.at("final"), true);
    EXPECT_EQ(m.at("turn_index"), want[i].turn_index) << want[i].text;
    EXPECT_NEAR(m.at("timestamp").as_double(), orvalin::clock::unix_seconds(), 30.0);
    EXPECT_EQ(m.at("metadata"), (json::object{{"recognition_mode", mode},
                                              {"provider", "deepgram"},
                                              {"model", model},
                                              {"event_type", want[i].event_type}}));
  }
}

TEST_F(DeepgramTest, FluxPublishesEndsOfTurnAndPlainMapsOnly) {
  connect<FluxStreamHandler>();
  // Four of the fourteen get published. Typed messages need EndOfTurn and non-blank text; a plain
  // map also passes without an event, as `Final` with turn 0. Text is trimmed, the string index
  // `7` becomes 7, and `seven` leads to an error line instead. The v1 Results has no top-level
  // transcript, so nothing comes of it.
  const char* messages[] = {
      R"({"type": "Connected", "request_id": "r1", "sequence_id": 0})",
      R"({"type": "TurnInfo", "event": "StartOfTurn", "turn_index": 0, "transcript": ""})",
      R"({"type": "TurnInfo", "event": "Update", "turn_index": 0, "transcript": "hello"})",
      R"({"type": "TurnInfo", "event": "EagerEndOfTurn", "turn_index": 0, "transcript": "hello there"})",
      R"({"type": "TurnInfo", "event": "EndOfTurn", "turn_index": 3, "transcript": " hello there "})",
      R"({"type": "TurnInfo", "turn_index": 4, "transcript": "a turn without an event"})",
      R"({"type": "TurnInfo", "event": "EndOfTurn", "turn_index": 5, "transcript": "   "})",
      R"({"transcript": "  plain map  "})",
      R"({"event": "StartOfTurn", "transcript": "plain map, other event"})",
      R"({"event": "EndOfTurn", "turn_index": "7", "transcript": "plain map, end of turn"})",
      R"({"type": "TurnInfo", "event": "EndOfTurn", "turn_index": "seven", "transcript": "bad index"})",
      R"({"type": "Results", "is_final": true, "channel": {"alternatives": [{"transcript": "v1 shape"}]}})",
      "not json at all",
      R"({"type": "TurnInfo", "event": "EndOfTurn", "turn_index": 9, "transcript": "last"})",
  };
  ::testing::internal::CaptureStderr();
  for (const char* m : messages) service.send_text(1, m);
  ASSERT_TRUE(run_until(ioc, [&] { return queue.size() >= 4; }));
  // Four messages satisfy the wait, but a fifth could still be on its way; the extra 30 ms lets it
  // arrive and fail the comparison.
  run_for(ioc, 30ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  expect_published(published(),
                   {{"hello there", 3, "EndOfTurn"}, {"plain map", 0, "Final"}, {"plain map, end of turn", 7, "EndOfTurn"},
                    {"last", 9, "EndOfTurn"}},
                   "flux", "flux-general-en");
  EXPECT_EQ(lines_with(log, " - INFO - ✅ [FLUX] [audio] hello there").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, " - ERROR - [audio] Flux on_message error: invalid turn_index").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, " - ERROR - [audio] ❌ Flux error: ").size(), 1u) << log;
  // Neither a bad message nor an error event ends the stream.
  EXPECT_TRUE(handler->is_connected());
}

TEST_F(DeepgramTest, Nova2PublishesFinalNonBlankResults) {
  connect<Nova2StreamHandler>();
  // Builds a result in the v1 shape, with the text nested under the first alternative.
  // `speech_final` follows `is_final`, so no case here separates the two.
  auto result = [](const char* transcript, bool final) {
    return json::serialize(json::object{
        {"type", "Results"},
        {"channel_index", json::array{0, 1}},
        {"is_final", final},
        {"speech_final", final},
        {"channel", json::object{{"alternatives", json::array{json::object{{"transcript", transcript},
                                                                           {"confidence", 0.9}}}}}}});
  };
  // Interim and blank results, a channel without alternatives and an empty list are skipped. In
  // the two speech events `channel` is an array rather than an object, which must not raise an
  // error. The map without a type is published like a final result.
  const std::string messages[] = {
      R"({"type": "Metadata", "request_id": "r1", "channels": 1})",
      result("我们用", false),
      result("  ", true),
      result("我们用 MySQL 和 Redis", true),
      R"({"type": "Results", "is_final": true, "channel": {}})",
      R"({"type": "Results", "is_final": true, "channel": {"alternatives": []}})",
      R"({"type": "SpeechStarted", "channel": [0, 1], "timestamp": 1.5})",
      R"({"type": "UtteranceEnd", "channel": [0, 1], "last_word_end": 2.5})",
      R"({"transcript": "map only"})",
      result("最后", true),
  };
  ::testing::internal::CaptureStderr();
  for (const auto& m : messages) service.send_text(1, m);
  ASSERT_TRUE(run_until(ioc, [&] { return queue.size() >= 3; }));
  run_for(ioc, 30ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // None of these messages carries a turn index, so 0 is expected throughout.
  expect_published(published(), {{"我们用 MySQL 和 Redis", 0, "Final"}, {"map only", 0, "Final"}, {"最后", 0, "Final"}},
                   "nova2", "nova-2");
  EXPECT_EQ(lines_with(log, " - INFO - ✅ [NOVA-2] [audio] 我们用 MySQL 和 Redis").size(), 1u) << log;
  EXPECT_TRUE(lines_with(log, " - ERROR - ").empty()) << log;
}

TEST_F(DeepgramTest, Nova2CloseClearsTheFlagAtOnceWhileFluxNoticesOnItsNextSend) {
  // Nova-2: the close event clears the flag; nothing is queued until a new start.
  connect<Nova2StreamHandler>();
  ::testing::internal::CaptureStderr();
  service.close(1);
  ASSERT_TRUE(run_until(ioc, [&] { return !handler->is_connected(); }));
  // Frames 0 to 2 are offered while disconnected. Connection 2 later receives just frame 3, which
  // shows that they were dropped rather than kept for the restart.
  feed_burst(0, 3);
  EXPECT_EQ(handler->queued_frames(), 0u);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, " - INFO - [audio] 🔌 Nova-2 connection closed").size(), 1u) << log;
  ASSERT_TRUE(await(ioc, handler->start_stream()));
  feed_burst(3, 4);
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(2) == std::vector<std::uint32_t>{3}; }));
  // The next connect() replaces `handler`, and TearDown() stops just the one it finds there, so
  // this stream is stopped here.
  await(ioc, handler->stop_stream());

  // Flux: the close is logged, the flag holds until a send fails.
  connect<FluxStreamHandler>();
  ::testing::internal::CaptureStderr();
  service.close(3);
  ASSERT_TRUE(run_until(ioc, [&] { return !service.connection(3).open; }));
  // The service sees the close first; the extra time lets the client handle it as well, so that
  // the flag check below means something.
  run_for(ioc, 50ms);
  EXPECT_TRUE(handler->is_connected());
  // Sending on the closed stream is what clears the flag and ends the sender.
  await(ioc, handler->feed_audio(numbered_frame(10)));
  ASSERT_TRUE(run_until(ioc, [&] { return !handler->is_connected(); }));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, " - INFO - [audio] 🔌 Flux connection closed").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, " - ERROR - [audio] Flux audio send error: ").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, " - INFO - [audio] Flux audio sender exited").size(), 1u) << log;
}

TEST_F(DeepgramTest, AStalledSenderDropsBeyondFiveHundredSilentlyAndQueuedFramesLeadAfterARestart) {
  connect<FluxStreamHandler>();
  ::testing::internal::CaptureStderr();
  // All 501 frames and the stop run in one coroutine before the sender gets a turn. Frames 0 to
  // 499 fill the queue, and number 500, the newest, is dropped without a log line.
  feed_burst(0, 501, /*then_stop=*/true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(handler->queued_frames(), 500u);
  EXPECT_TRUE(lines_with(log, " - WARNING - ").empty() && lines_with(log, " - ERROR - ").empty()) << log;
  EXPECT_TRUE(frames_received(1).empty());

  // The stop kept the backlog, so connection 2 gets the 500 old frames ahead of frame 600, which
  // makes 501 in all.
  ASSERT_TRUE(await(ioc, handler->start_stream()));
  await(ioc, handler->feed_audio(numbered_frame(600)));
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(2).size() == 501; }, 10s));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = 0; n < 500; ++n) expected.push_back(n);
  expected.push_back(600);
  EXPECT_EQ(frames_received(2), expected);
}

}  // namespace
