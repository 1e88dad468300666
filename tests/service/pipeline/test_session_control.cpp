// Session control and the voice pipeline against the development answer server, with generated
// audio standing in for the devices.
#include "loop_helpers.hpp"
#include "pipeline_harness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>

using namespace orvalin::testing;
namespace json = boost::json;

// Waits for half a second of buffered sound before checking anything, so the zero read after the
// stop means the buffer was emptied and not that it had never been filled.
TEST(Pipeline, MeetingModeFillsTheBufferAndStopEmptiesIt) {
  Harness h("meeting");
  ASSERT_TRUE(eventually([&] {
    auto b = http_request(h.svc->port(), "GET", "/api/meeting_buffer").json();
    return b.at("seconds").to_number<double>() >= 0.5;
  }));
  auto b = http_request(h.svc->port(), "GET", "/api/meeting_buffer").json();
  EXPECT_EQ(b.at("meeting_mode"), true);
  EXPECT_EQ(b.at("source"), "microphone");
  // Checked after the buffer has grown, when capture has already delivered audio. The same check
  // at the start would pass merely because nothing had been recorded yet.
  EXPECT_EQ(h.pcm_frames(), 0u) << "meeting audio stays on the computer";
  EXPECT_EQ(h.post_status("/api/runtime/stop"), 200);
  // Read once, without polling: the buffer has to be empty and the capture ended by the time the
  // stop request is answered. A stop that finished its work later would fail here.
  EXPECT_EQ(http_request(h.svc->port(), "GET", "/api/meeting_buffer").json().at("seconds").to_number<double>(), 0.0);
  EXPECT_EQ(h.counters.running, 0);
}

// Follows one server-mode session through its first start, a second start without a stop in
// between, and a stop. The second start must replace the running stream; frame rate, capture count
// and pump count each check that from a different side.
TEST(Pipeline, ServerModeStreamsPcmAfterAsrStartAndRestartKeepsOnePump) {
  StderrCapture err;
  Harness h("server", "whisper");
  // "whisper" is not a server mode: the assistant falls back to flux and asks for it.
  ASSERT_TRUE(eventually([&] { return h.pcm_frames() > 50; }));
  // Both searches below run over this one copy, so their iterators belong to the same sequence and
  // their distances from begin() can be compared.
  auto received = h.dev.received();
  auto first_pcm = std::find_if(received.begin(), received.end(), [](auto& r) { return r.binary; });
  auto asr_start = std::find_if(received.begin(), received.end(), [](auto& r) { return r.type == "asr_start"; });
  // Must stop the test on failure, because the lines below dereference asr_start.
  ASSERT_NE(asr_start, received.end());
  // Compares positions in arrival order: asr_start at index 0 and the first binary message at
  // index 1 gives 0 < 1. A PCM frame sent ahead of the announcement would reverse it.
  EXPECT_LT(asr_start - received.begin(), first_pcm - received.begin()) << "asr_start precedes every PCM frame";
  EXPECT_NE(asr_start->text.find("\"flux\""), std::string::npos);
  EXPECT_TRUE(err.wait_for("Server supports only flux/qwen, whisper → falling back to flux"));
  EXPECT_EQ(http_request(h.svc->port(), "GET", "/health").json().at("recognition_mode"), "flux");

  EXPECT_EQ(h.post_status("/api/runtime/start"), 200);
  EXPECT_TRUE(err.wait_for("♻️ runtime_start: 上一场收音仍在 → 先停掉再重启(换场自愈)"));
  ASSERT_TRUE(eventually([&] { return http_request(h.svc->port(), "GET", "/health").json().at("server_connected") == true; }));
  // Lets the restarted stream settle, so the baseline below is taken at a steady rate and not
  // during the reconnect.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = h.pcm_frames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Two seconds of frames halved: 200 new frames give 100 per second. The bounds tell one pump
  // from two, because even the slowest accepted rate, 70, would double to 140 and exceed 130.
  const double per_second = static_cast<double>(h.pcm_frames() - before) / 2.0;
  EXPECT_GT(per_second, 70);
  EXPECT_LT(per_second, 130) << "one pump after a restart, not two";
  EXPECT_EQ(h.counters.running, 1);
  // The rate alone could look right if two pumps shared the frames of one capture, so the number
  // of pumps is checked as well.
  EXPECT_EQ(h.svc->on_loop([](auto& s) { return s.session.assistant()->pumps_running(); }), 1);

  // Runtime stop: the link is down, so relays refuse.
  EXPECT_EQ(h.post_status("/api/runtime/stop"), 200);
  EXPECT_EQ(h.post_status("/api/asr_text", R"({"text":"hello"})"), 503);
  EXPECT_EQ(h.counters.running, 0);
}

// Counts connection attempts at the answer server across five binds. Only the one that brings a
// new token may add an attempt; a new session id, a repeated token or a missing token may not.
TEST(Pipeline, BindReconnectsOnlyWhenTheTokenUrlChanges) {
  StderrCapture err;
  Harness h("meeting");
  // The first connection has to be counted before the binds begin, otherwise it could arrive late
  // and be taken for a reconnect.
  ASSERT_TRUE(eventually([&] { return h.dev.attempts().size() == 1; }));
  // The log line expected next shows two rules: an empty username gives way to website_user, and
  // the eleven-character session id is cut to its first eight.
  EXPECT_EQ(h.post_status("/api/interview/bind", R"({"session_id":"abcdefghijk","website_user":"web","username":""})"), 200);
  EXPECT_TRUE(err.wait_for("▶ Client bound interview: user=web session=abcdefgh token=no"));
  EXPECT_EQ(h.dev.attempts().size(), 1u) << "bind without token leaves the link alone";

  auto r = http_request(h.svc->port(), "POST", "/api/interview/bind",
                        R"({"session_id":"s2","username":"Ann","user_token":"tok-SECRET-1"})");
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"session_id", "s2"}}));
  EXPECT_TRUE(err.wait_for("🔐 Reconnecting server WS with JWT"));
  ASSERT_TRUE(eventually([&] { return h.dev.attempts().size() == 2; }));
  // The s3 bind repeats the known token and the s4 bind carries none. The log must still say
  // token=yes for s4, so a bind without a token keeps the earlier one.
  EXPECT_EQ(h.post_status("/api/interview/bind", R"({"session_id":"s3","user_token":"tok-SECRET-1"})"), 200);
  EXPECT_EQ(h.post_status("/api/interview/bind", R"({"session_id":"s4"})"), 200);
  EXPECT_TRUE(err.wait_for("session=s4 token=yes"));
  // An unwanted reconnect would take a moment to show, so the count is read only after a pause.
  // Checking at once could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.dev.attempts().size(), 2u) << "same token URL: no reconnect";
  // Searched after the last bind, so the captured log covers both requests that carried this
  // token.
  EXPECT_EQ(err.text().find("tok-SECRET-1"), std::string::npos) << "the token never reaches the log";
}

TEST(Pipeline, RecognitionModeRules) {
  // mode_after is what a later GET must report. For refused rows it is flux, the mode in force
  // before the request. The QWEN and FLUX rows show that case is ignored and the lower-case name
  // is stored.
  struct Case { std::string location, body; int status; std::string mode_after; };
  const std::vector<Case> cases{
      {"server", R"({"mode":"whisper"})", 400, "flux"},
      {"server", R"({"mode":"QWEN"})", 200, "qwen"},
      {"meeting", R"({"mode":"FLUX"})", 200, "flux"},
      {"meeting", R"({"mode":"nova2"})", 200, "nova2"},
      {"meeting", R"({"mode":"bogus"})", 400, "flux"},
      {"meeting", R"({"mode":7})", 400, "flux"},
      {"meeting", R"({})", 400, "flux"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row puts the mode back to flux, which the calculation of `changed`
    // below depends on.
    Harness h(c.location);
    // The page connects and takes its first message before the mode is posted, so the change event
    // cannot be sent before there is a page to receive it.
    WsPage page(h.svc->port());
    ASSERT_TRUE(page.read_json());
    auto r = http_request(h.svc->port(), "POST", "/api/recognition_mode", c.body);
    EXPECT_EQ(r.status, c.status) << c.location << " " << c.body << " " << r.body;
    EXPECT_EQ(http_request(h.svc->port(), "GET", "/api/recognition_mode").json().at("mode"), json::value(c.mode_after));
    if (c.status == 400) {
      // The refusal lists the modes allowed at that location: two in server mode, four in meeting
      // mode.
      const std::string want = c.location == "server" ? "mode must be one of flux/qwen" : "mode must be one of whisper/flux/nova2/qwen";
      EXPECT_EQ(r.json().at("detail"), json::value(want));
    }
    // The answer server's own messages reach the page too; only mode events matter here.
    std::optional<json::value> event;
    // Ends either on the mode event or when 500 ms bring no message, which leaves `event` empty.
    // The checks below use that emptiness to tell an announced change from silence.
    while ((event = page.read_json(std::chrono::milliseconds(500)))) {
      if (event->at("type") == "recognition_mode_changed") break;
    }
    // Status 200 is not enough: posting FLUX in meeting mode succeeds but leaves flux in place, so
    // no event is due. Only the QWEN and nova2 rows make this true.
    const bool changed = c.status == 200 && c.mode_after != "flux";
    if (changed) {
      ASSERT_TRUE(event);
      EXPECT_EQ(*event, (json::object{{"type", "recognition_mode_changed"}, {"mode", c.mode_after}}));
    } else {
      EXPECT_FALSE(event) << "same mode or refusal: no event";
    }
  }
}

TEST(Pipeline, SourceSwitchesAnnounceAndOverlappingSwitchesLeaveOneCapture) {
  Harness h("meeting", "flux", /*with_system=*/true);
  // While the devices are being found the list is refused (503); then it names the source.
  ASSERT_TRUE(eventually([&] {
    // The status is tested first because a refusal need not contain `current`, and at() throws on
    // a missing key.
    auto r = http_request(h.svc->port(), "GET", "/api/audio_sources");
    return r.status == 200 && r.json().at("current") == "microphone";
  }));
  auto sources = http_request(h.svc->port(), "GET", "/api/audio_sources").json();
  EXPECT_EQ(sources.at("current"), "microphone");
  // Both devices exist, so both at once is offered too.
  ASSERT_EQ(sources.at("sources").as_array().size(), 3u);
  EXPECT_EQ(sources.at("sources").at(0), (json::object{{"id", "system"}, {"name", "System audio"},
                                                       {"device_name", "Test Loopback"}, {"active", false}}));
  EXPECT_EQ(sources.at("sources").at(2).at("id"), "both");
  WsPage page(h.svc->port());
  ASSERT_TRUE(page.read_json());
  auto r = http_request(h.svc->port(), "POST", "/api/audio_source", R"({"source":"system"})");
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"current_source", "system"}}));
  std::optional<json::value> event;
  // Skips unrelated events. The assignment is tested before event-> is used, so a read that yields
  // nothing ends the loop with `event` empty and the ASSERT below reports it.
  while ((event = page.read_json()) && event->at("type") != "audio_source_changed") {
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json::object{{"type", "audio_source_changed"}, {"source", "system"}, {"name", "Test Loopback"}}));
  EXPECT_EQ(http_request(h.svc->port(), "POST", "/api/audio_source", R"({"source":""})").json().at("detail"),
            "Missing source parameter");

  // Many switches and a runtime start at once, from parallel clients.
  std::vector<std::thread> clients;
  // Odd i asks for the system source and even i for the microphone, three requests each, so
  // neighbouring requests contradict each other.
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the thread runs. The harness can be
    // captured by reference, since the threads are joined before it goes away.
    clients.emplace_back([&, i] {
      http_request(h.svc->port(), "POST", "/api/audio_source", i % 2 ? R"({"source":"system"})" : R"({"source":"microphone"})");
    });
  }
  clients.emplace_back([&] { http_request(h.svc->port(), "POST", "/api/runtime/start"); });
  for (auto& c : clients) c.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.counters.running, 1) << "exactly one capture runs after overlapping switches";
  // Stopping must bring the count to zero. A capture left behind by one of the overlapping
  // switches would still be counted here.
  h.post_status("/api/runtime/stop");
  EXPECT_EQ(h.counters.running, 0);
}

TEST(Pipeline, SwitchToAnUnavailableSourceFails) {
  Harness h("meeting");
  // The microphone must be running before the failed switch, so that the final count of 1 shows
  // the old capture survived the refusal.
  ASSERT_TRUE(eventually([&] { return h.counters.running == 1; }));
  auto r = http_request(h.svc->port(), "POST", "/api/audio_source", R"({"source":"system"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail"), "Failed to switch audio source");
  EXPECT_EQ(http_request(h.svc->port(), "GET", "/api/audio_sources").json().at("current"), "microphone");
  EXPECT_EQ(h.counters.running, 1);
}

// Four clients send 200 requests in random order, 50 each, mixing binds, starts, stops, source
// switches and mode changes. Afterwards the test looks for leftovers: a second link, capture or
// pump, a spinning thread, or an answer delivered twice.
TEST(Pipeline, AStormOfInterleavedSessionRequestsLeavesOneLinkOnePumpAndAQuietLoop) {
  StderrCapture err;
  Harness h("server", "flux", /*with_system=*/true);
  ASSERT_TRUE(eventually([&] { return h.dev.open_connections() == 1; }));
  const std::vector<std::pair<std::string, std::string>> verbs{
      {"/api/interview/bind", R"({"session_id":"storm-1","user_token":"tok-a"})"},
      {"/api/interview/bind", R"({"session_id":"storm-2","user_token":"tok-b"})"},
      {"/api/interview/bind", R"({"session_id":"storm-3"})"},
      {"/api/interview/unbind", "{}"},
      {"/api/runtime/start", "{}"},
      {"/api/runtime/stop", "{}"},
      {"/api/audio_source", R"({"source":"system"})"},
      {"/api/audio_source", R"({"source":"microphone"})"},
      {"/api/recognition_mode", R"({"mode":"qwen"})"},
      {"/api/recognition_mode", R"({"mode":"flux"})"},
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      // Fixed seeds, 1234 to 1237, make each client draw the same sequence in every run. Only the
      // interleaving of the four threads varies.
      std::mt19937 random(1234u + static_cast<unsigned>(c));
      for (int i = 0; i < 50; ++i) {
        const auto& [path, body] = verbs[random() % verbs.size()];
        const int status = http_request(h.svc->port(), "POST", path, body).status;
        // Only server errors count as failures; a 4xx answer is tolerated. The counter is atomic
        // because four threads may raise it at once.
        if (status >= 500) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  // The storm ends with a runtime start, so one runtime is expected to run.
  EXPECT_EQ(h.post_status("/api/runtime/start"), 200);
  ASSERT_TRUE(eventually([&] { return http_request(h.svc->port(), "GET", "/health").json().at("server_connected") == true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  EXPECT_EQ(h.dev.open_connections(), 1u) << "one link to the answer server";
  EXPECT_EQ(h.counters.running, 1) << "one capture";
  EXPECT_EQ(h.svc->on_loop([](auto& s) { return s.session.assistant()->pumps_running(); }), 1);
  const auto before = h.pcm_frames();
  const auto cpu_before = process_cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Processor time spent during one second in which this thread sleeps. A thread spinning without
  // pause would use about 1000 ms, well over the 300 ms allowed.
  const auto cpu_used = process_cpu() - cpu_before;
  // The window is one second long, so the difference is already the rate per second.
  const double per_second = static_cast<double>(h.pcm_frames() - before);
  EXPECT_GT(per_second, 70);
  EXPECT_LT(per_second, 130) << "one pump streams, not two";
  EXPECT_LT(cpu_used, std::chrono::milliseconds(300)) << "the loop is idle once the storm is over";

  // An answer reaches a page once.
  WsPage page(h.svc->port());
  ASSERT_TRUE(page.read_json());
  h.dev.send_to_clients(json::object{{"type", "answer"}, {"text", "storm-answer"}});
  int copies = 0;
  // Goes on reading after the first copy until 700 ms pass without a message. Stopping at the
  // first match would hide a duplicate.
  while (auto event = page.read_json(std::chrono::milliseconds(700))) {
    // if_contains is used because other events may have no `text`, and at() would throw on them.
    if (event->as_object().if_contains("text") && event->at("text") == "storm-answer") ++copies;
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(err.text().find("Audio processing error"), std::string::npos);
}
