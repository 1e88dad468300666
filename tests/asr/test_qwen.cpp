// The Qwen realtime recognizer against a loopback stand-in of DashScope's realtime service.
#include "asr/qwen_asr.hpp"
#include "base/text.hpp"
#include "fake_services.hpp"
#include "speech.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using orvalin::asr::QwenOptions;
using orvalin::asr::QwenStreamHandler;
using orvalin::asr::MessageQueue;
using namespace orvalin::testing;

// The key the fixture hands to make() by default. Tests look for it in the authorization header
// and make sure it stays out of the logs.
constexpr const char* KEY = "dash-key-777";
// Expected when QWEN_ASR_MODEL is unset. The same value has to turn up in the URL, in the session
// configuration and in the metadata of published messages.
constexpr const char* DEFAULT_MODEL = "qwen3-asr-flash-realtime-2026-02-10";

// Returns a copy, because the parsed value dies with the call. Malformed JSON makes json::parse
// throw, which fails the calling test.
json::object parse_object(const std::string& text) {
  json::value v = json::parse(text);
  return v.as_object();
}

// Runs the recognizer, its output queue and the loopback service on one io_context and one thread.
// Nothing moves unless await, run_until or run_for turns the loop, so a test decides exactly when
// the sender gets to run.
class QwenTest : public ::testing::Test {
 protected:
  // Clears model and key so that values from the surrounding environment cannot change the
  // expected defaults, and points the recognizer at the loopback service.
  void SetUp() override {
    ::unsetenv("QWEN_ASR_MODEL");
    ::unsetenv("ALIBABA_API_KEY");
    ::setenv("QWEN_ASR_BASE", service.base("ws").c_str(), 1);
  }
  // Stops only the handler made last, while the loop can still run its tasks. A test that connects
  // several handlers has to stop the earlier ones itself.
  void TearDown() override {
    if (handler) await(ioc, handler->stop_stream());
    ::unsetenv("QWEN_ASR_BASE");
  }

  // Replaces the fixture's handler without starting it. Passing nullopt as the key leaves the
  // handler to look in the environment.
  std::shared_ptr<QwenStreamHandler> make(std::optional<std::string> key = std::string(KEY), QwenOptions o = {}) {
    handler = std::make_shared<QwenStreamHandler>(ioc.get_executor(), "audio", queue, key, o);
    return handler;
  }
  // Starts and waits until the service has the session configuration.
  void connect(QwenOptions o = {}) {
    // A failed ASSERT in this helper only leaves the helper; the test body carries on after it.
    make(std::string(KEY), o);
    ASSERT_TRUE(await(ioc, handler->start_stream()));
    ASSERT_TRUE(handler->is_connected());
    // Connection ids count from 1, so the newest connection's id equals the number of connections
    // so far.
    const int id = static_cast<int>(service.connections().size());
    ASSERT_TRUE(run_until(ioc, [&] { return !service.connection(id).received.empty(); }));
  }
  // The audio of every append the connection got, one string per message.
  std::vector<std::string> appends(int id) {
    std::vector<std::string> out;
    // Parses everything received so far on each call, so it can be polled from run_until. Other
    // message types, such as session.update, are skipped, and the audio stays base64 encoded.
    for (const auto& r : service.connection(id).received) {
      auto m = parse_object(r.data);
      if (m.at("type") == "input_audio_buffer.append") out.push_back(std::string(m.at("audio").as_string()));
    }
    return out;
  }
  // Feeds frames first..last-1 without giving the loop a turn, as a burst that outruns the sender;
  // returns how many frames were queued right after it.
  std::size_t feed_burst(std::uint32_t first, std::uint32_t last) {
    // The closure is a temporary that the coroutine refers to for its captures. That works because
    // await finishes the coroutine before the full expression ends.
    return await(ioc, [&]() -> boost::asio::awaitable<std::size_t> {
      for (std::uint32_t n = first; n < last; ++n) co_await handler->feed_audio(numbered_frame(n));
      co_return handler->queued_frames();
    }());
  }
  std::string frames_b64(std::uint32_t first, std::uint32_t last) {
    // Joins the raw bytes before encoding: base64 works in groups of three bytes, so encoding
    // frames separately and joining the results would generally give a different string.
    std::string pcm;
    for (std::uint32_t n = first; n < last; ++n) pcm += numbered_frame(n);
    return orvalin::text::base64_encode(pcm);
  }

  // Members are destroyed in reverse order, so the context is declared first to outlive the queue,
  // the service and the handler pointer that depend on it.
  boost::asio::io_context ioc;
  MessageQueue queue{ioc.get_executor()};
  FakeWsService service{ioc};
  std::shared_ptr<QwenStreamHandler> handler;
};

TEST_F(QwenTest, UrlIsBuiltFromTheSettings) {
  struct Case {
    const char* base;
    const char* model;  // null: unset
    std::string url;
  };
  const Case cases[] = {
      {"dashscope.example.com", nullptr,
       std::string("wss://dashscope.example.com/api-ws/v1/realtime?model=") + DEFAULT_MODEL},
      {"dashscope.example.com:8443", "qwen-x", "wss://dashscope.example.com:8443/api-ws/v1/realtime?model=qwen-x"},
      {"wss://dashscope.example.com/", "a b&c", "wss://dashscope.example.com/api-ws/v1/realtime?model=a%20b%26c"},
      {"ws://127.0.0.1:9", nullptr, std::string("ws://127.0.0.1:9/api-ws/v1/realtime?model=") + DEFAULT_MODEL},
  };
  for (const auto& c : cases) {
    ::setenv("QWEN_ASR_BASE", c.base, 1);
    if (c.model) ::setenv("QWEN_ASR_MODEL", c.model, 1);
    else ::unsetenv("QWEN_ASR_MODEL");
    // Built afresh for each case, after the settings are in place.
    QwenStreamHandler h(ioc.get_executor(), "audio", queue, std::string(KEY));
    EXPECT_EQ(h.url(), c.url) << c.base;
  }
}

TEST_F(QwenTest, NoKeyOrAnUnusableEndpointMeansNoConnection) {
  // Without a key: false at once, nothing attempted, nothing logged.
  ::testing::internal::CaptureStderr();
  make(std::nullopt);
  EXPECT_EQ(feed_burst(0, 3), 0u) << "nothing is queued before start_stream";
  EXPECT_FALSE(await(ioc, handler->start_stream()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(service.attempts(), 0);

  // The key comes from ALIBABA_API_KEY when none is given.
  ::setenv("ALIBABA_API_KEY", KEY, 1);
  make(std::nullopt);
  EXPECT_TRUE(await(ioc, handler->start_stream()));
  // The next make() drops the fixture's reference to this connected handler, so TearDown would no
  // longer stop it.
  await(ioc, handler->stop_stream());

  for (const char* base : {"ws://dashscope.example.com", "host/path?x=1", "user@host", ""}) {
    ::setenv("QWEN_ASR_BASE", base, 1);
    ::testing::internal::CaptureStderr();
    make();
    EXPECT_FALSE(await(ioc, handler->start_stream())) << base;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, "[audio] Qwen endpoint unusable: QWEN_ASR_BASE").size(), 1u) << log;
    EXPECT_EQ(log.find(KEY), std::string::npos);
  }
  // The one attempt is the connection made with the key from the environment; the unusable
  // endpoints added none.
  EXPECT_EQ(service.attempts(), 1);

  // Refused at the handshake (a rejected key): false, not connected.
  ::setenv("QWEN_ASR_BASE", service.base("ws").c_str(), 1);
  service.reject_status = 401;
  make();
  EXPECT_FALSE(await(ioc, handler->start_stream()));
  EXPECT_FALSE(handler->is_connected());
}

TEST_F(QwenTest, OpensWithTheBearerHeaderAndConfiguresTheSessionFirst) {
  QwenOptions o;
  // Short enough for two pings to arrive well within the two seconds allowed for them at the end
  // of this test.
  o.ping_interval = 50ms;
  connect(o);
  const auto& c = service.connection(1);
  EXPECT_EQ(c.target, std::string("/api-ws/v1/realtime?model=") + DEFAULT_MODEL);
  EXPECT_EQ(c.headers.at("authorization"), std::string("bearer ") + KEY);

  const json::object update = parse_object(c.received.at(0).data);
  EXPECT_FALSE(c.received[0].binary);
  const json::object expected{
      {"type", "session.update"},
      {"session", json::object{{"modalities", json::array{"text"}},
                               {"input_audio_format", "pcm"},
                               {"sample_rate", 16000},
                               {"turn_detection", json::object{{"type", "server_vad"},
                                                               {"threshold", 0.2},
                                                               {"silence_duration_ms", 800}}},
                               {"input_audio_transcription", json::object{{"model", DEFAULT_MODEL}}}}}};
  // Object equality ignores member order, so the order is checked separately below.
  EXPECT_EQ(update, expected);
  // Members in this order, at both levels.
  auto keys = [](const json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
  };
  EXPECT_EQ(keys(update), (std::vector<std::string>{"type", "session"}));
  EXPECT_EQ(keys(update.at("session").as_object()),
            (std::vector<std::string>{"modalities", "input_audio_format", "sample_rate", "turn_detection",
                                      "input_audio_transcription"}));
  EXPECT_EQ(keys(update.at("session").at("turn_detection").as_object()),
            (std::vector<std::string>{"type", "threshold", "silence_duration_ms"}));
  // Keep-alive pings.
  EXPECT_TRUE(run_until(ioc, [&] { return service.connection(1).pings >= 2; }, 2s));
  EXPECT_TRUE(handler->is_connected());
}

TEST_F(QwenTest, AStalledSenderBatchesTheBacklogAndDropsBeyondFiveHundredFrames) {
  QwenOptions o;
  // Long enough that the first two bursts fall into one interval, short enough for the test to
  // wait it out.
  o.drop_warning_interval = 1500ms;
  connect(o);
  ::testing::internal::CaptureStderr();
  // Of 600 frames the first 500 are kept and frames 500 to 599 are dropped: the newest lose, not
  // the oldest.
  EXPECT_EQ(feed_burst(0, 600), 500u);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The first drop is reported at once with a count of 1; the other 99 wait for the next warning.
  const auto warnings = lines_with(log, " - WARNING - [audio] Qwen 音频队列已满，累计丢弃 ");
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_NE(warnings[0].find("累计丢弃 1 帧（可能原因：网络抖动或编码延迟）"), std::string::npos) << warnings[0];
  EXPECT_EQ(handler->pending_drop_count(), 99u);

  // The whole backlog goes out as one message, in order.
  ASSERT_TRUE(run_until(ioc, [&] { return appends(1).size() >= 1; }));
  // Gives an unwanted second message time to show up before the count is checked.
  run_for(ioc, 20ms);
  ASSERT_EQ(appends(1).size(), 1u);
  EXPECT_EQ(appends(1)[0], frames_b64(0, 500));

  // A sender that keeps up sends one frame per message.
  for (std::uint32_t n = 1000; n < 1003; ++n) {
    await(ioc, handler->feed_audio(numbered_frame(n)));
    // The backlog message counts too: after frame 1000 there are 2 messages, after 1001 there are
    // 3 and after 1002 there are 4. Waiting before feeding the next frame keeps the sender from
    // batching.
    ASSERT_TRUE(run_until(ioc, [&] { return appends(1).size() == n - 998; }));
  }
  EXPECT_EQ(appends(1)[3], frames_b64(1002, 1003));

  // Within the warning interval drops are only counted...
  ::testing::internal::CaptureStderr();
  // One frame more than the empty queue holds, so a single drop raises the pending count from 99
  // to 100.
  feed_burst(2000, 2501);
  EXPECT_EQ(handler->pending_drop_count(), 100u);
  // ...and the first drop after it reports them all.
  run_for(ioc, 1600ms);
  // The wait also let the sender empty the queue, so this burst again drops exactly one frame: 100
  // pending plus this one gives the 101 reported, and the pending count returns to 0.
  feed_burst(3000, 3501);
  log = ::testing::internal::GetCapturedStderr();
  const auto later = lines_with(log, "Qwen 音频队列已满");
  ASSERT_EQ(later.size(), 1u) << log;
  EXPECT_NE(later[0].find("累计丢弃 101 帧"), std::string::npos) << later[0];
  EXPECT_EQ(handler->pending_drop_count(), 0u);
}

TEST_F(QwenTest, CompletedTranscriptionsArePublishedAndEverythingElseIgnored) {
  connect();
  // Four of these yield text. Surrounding blanks are trimmed, an empty type falls back to event,
  // and an empty transcript falls back to text. A transcript of only blanks, including the
  // ideographic space U+3000, publishes nothing, and neither does one that is not a string.
  const char* events[] = {
      R"({"type": "session.updated", "session": {}})",
      R"({"type": "conversation.item.input_audio_transcription.delta", "transcript": "partial"})",
      "not json",
      R"(["an", "array"])",
      R"({"type": "error", "error": {"message": "bad"}})",
      R"({"type": "input_audio_transcription.completed", "text": "  你好，世界  "})",
      R"({"type": "", "event": "conversation.item.input_audio_transcription.completed", "transcript": "second"})",
      R"({"type": "conversation.item.input_audio_transcription.completed", "transcript": "", "text": "from text"})",
      R"({"type": "input_audio_transcription.completed", "transcript": "  \u3000 "})",
      R"({"type": "input_audio_transcription.completed", "transcript": 7})",
      R"({"type": "input_audio_transcription.completed", "transcript": "last"})",
  };
  ::testing::internal::CaptureStderr();
  for (const char* e : events) service.send_text(1, e);
  ASSERT_TRUE(run_until(ioc, [&] { return queue.size() >= 4; }));
  // The extra turn lets a fifth, unwanted message arrive, which the comparison of texts would then
  // catch.
  run_for(ioc, 30ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  std::vector<std::string> texts;
  while (!queue.empty()) {
    const json::object m = await(ioc, queue.pop());
    texts.emplace_back(m.at("text").as_string());
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "text", "final", "metadata"}));
    EXPECT_EQ(m.at("type"), "voice_recognition");
    EXPECT_EQ(m.at("final"), true);
    EXPECT_EQ(m.at("metadata"),
              (json::object{{"recognition_mode", "qwen"}, {"provider", "dashscope"}, {"model", DEFAULT_MODEL}}));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"你好，世界", "second", "from text", "last"}));
  EXPECT_TRUE(handler->is_connected());
}

TEST_F(QwenTest, ALostConnectionStopsQueueingAndARestartSendsWhatWasQueuedFirst) {
  connect();
  service.drop(1);
  // The handler learns of the loss only while the loop runs. Feeding earlier could still queue
  // frames.
  ASSERT_TRUE(run_until(ioc, [&] { return !handler->is_connected(); }));
  EXPECT_EQ(feed_burst(0, 10), 0u);

  // Frames queued when the stream ends stay queued and lead the next connection.
  ASSERT_TRUE(await(ioc, handler->start_stream()));
  // Feeding and stopping in one coroutine gives the sender no turn in between, so frames 10 to 14
  // are still queued when the stream ends.
  await(ioc, [&]() -> boost::asio::awaitable<void> {
    for (std::uint32_t n = 10; n < 15; ++n) co_await handler->feed_audio(numbered_frame(n));
    co_await handler->stop_stream();
  }());
  EXPECT_EQ(handler->queued_frames(), 5u);
  // Still the five old frames: 15 to 19 are discarded, not added.
  EXPECT_EQ(feed_burst(15, 20), 5u) << "nothing is queued after stop_stream";
  ASSERT_TRUE(await(ioc, handler->start_stream()));
  await(ioc, handler->feed_audio(numbered_frame(20)));
  // The connections are the one from connect(), the restart after the drop, and the restart after
  // the stop.
  ASSERT_EQ(service.connections().size(), 3u);
  ASSERT_TRUE(run_until(ioc, [&] { return !appends(3).empty(); }));
  run_for(ioc, 20ms);
  EXPECT_EQ(parse_object(service.connection(3).received.at(0).data).at("type"), "session.update");
  std::string expected_pcm;
  // Frames 0 to 9 were fed without a connection and 15 to 19 after the stop, so neither group may
  // appear.
  for (std::uint32_t n : {10u, 11u, 12u, 13u, 14u, 20u}) expected_pcm += numbered_frame(n);
  std::string got_pcm;
  // Compares the joined audio, because the six frames may be spread over one or more messages.
  for (const auto& a : appends(3)) got_pcm += base64_decode(a);
  EXPECT_TRUE(got_pcm == expected_pcm);
}

}  // namespace

namespace {

// The service's event loop may go away while a recognizer's sender still waits for frames (the
// process ending without a stop): destroying the waiting tasks must release the recognizer
// without touching anything already gone.
TEST(QwenShutdown, ARecognizerWaitingWhenItsLoopGoesAwayIsReleasedCleanly) {
  // The service gets its own loop and thread because await below drives only the recognizer's
  // loop, and because it has to outlive that loop.
  boost::asio::io_context server_ioc;
  FakeWsService service(server_ioc);
  // Keeps run() from returning whenever the service has nothing to do.
  auto guard = boost::asio::make_work_guard(server_ioc);
  std::thread server([&] { server_ioc.run(); });
  ::setenv("QWEN_ASR_BASE", service.base("ws").c_str(), 1);

  std::weak_ptr<QwenStreamHandler> weak;
  {
    // Held by pointers so that the recognizer, queue and loop can be destroyed in a chosen order.
    auto ioc = std::make_unique<boost::asio::io_context>();
    auto queue = std::make_unique<MessageQueue>(ioc->get_executor());
    auto h = std::make_shared<QwenStreamHandler>(ioc->get_executor(), "audio", *queue, std::string(KEY));
    ASSERT_TRUE(await(*ioc, h->start_stream()));
    run_for(*ioc, 20ms);  // the sender now waits for frames
    weak = h;
    h.reset();
    EXPECT_FALSE(weak.expired()) << "its tasks keep it alive";
    // The queue goes before the loop, so the waiting tasks are destroyed when it no longer exists.
    queue.reset();
    // Destroying the context destroys the suspended coroutines, and with them the last references
    // to the recognizer.
    ioc.reset();
  }
  EXPECT_TRUE(weak.expired());
  guard.reset();
  // Makes run() return even with reads or accepts outstanding. The join then ensures the thread is
  // done with the service before both are destroyed.
  server_ioc.stop();
  server.join();
  ::unsetenv("QWEN_ASR_BASE");
}

}  // namespace
