// The voice runtime's state as the service tells it to the pages ("runtime_state"): given to each
// page that connects, broadcast on change, never "listening" while nothing is captured; sources
// refused while unknown or while the devices are still being found; the user's source kept across
// a runtime restart.
#include "loop_helpers.hpp"
#include "pipeline_harness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace orvalin::testing;
namespace json = boost::json;

namespace {

// The next "runtime_state" a page reads whose state is `want` (earlier states are skipped).
std::optional<json::object> state_seen(WsPage& page, const std::string& want,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // One read waits out the time left: a read given up on leaves the socket unusable.
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto ev = page.read_json(std::max(left, std::chrono::milliseconds(1)));
    if (!ev) return std::nullopt;
    if (!ev->is_object()) continue;
    const auto& o = ev->get_object();
    if (o.at("type") == "runtime_state" && o.at("state") == json::value(want)) return o;
  }
  return std::nullopt;
}
}  // namespace

TEST(RuntimeState, EachPageIsToldOnConnectAndEveryChangeIsBroadcast) {
  Harness r("meeting", "flux", /*with_system=*/true);
  WsPage early(r.svc->port());
  early.skip_runtime_state = false;
  auto listening = state_seen(early, "listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->at("source"), "microphone");
  EXPECT_EQ(listening->at("device"), "Test Microphone");
  EXPECT_EQ(listening->at("meeting_mode"), true);

  // A page that connects later is told the state right after the greeting.
  WsPage late(r.svc->port());
  late.skip_runtime_state = false;
  auto greeting = late.read_json();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->at("type"), "system_status");
  auto told = late.read_json();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->at("type"), "runtime_state");
  EXPECT_EQ(told->at("state"), "listening");

  // Stop and start: both pages see stopped, starting, listening.
  EXPECT_EQ(http_request(r.svc->port(), "POST", "/api/runtime/stop").status, 200);
  EXPECT_TRUE(state_seen(early, "stopped"));
  EXPECT_TRUE(state_seen(late, "stopped"));
  EXPECT_EQ(http_request(r.svc->port(), "POST", "/api/runtime/start").status, 200);
  EXPECT_TRUE(state_seen(late, "starting"));
  EXPECT_TRUE(state_seen(late, "listening"));
}

TEST(RuntimeState, NothingCapturedIsUnavailableWithReasonAndAction) {
  struct Case {
    const char* name;
    std::string location;
    std::string mode;
    bool devices;
    const char* reason_has;
    const char* action_has;
  };
  const Case cases[] = {
      {"a mode in the wrong case", "client", "Flux", true, "\"Flux\"", "RECOGNITION_MODE"},
      {"no device at all", "meeting", "flux", false, "No microphone or system audio", "sound service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness r(c.location, c.mode, /*with_system=*/true, [&](orvalin::audio::CaptureHooks& hooks) {
      if (c.devices) return;
      hooks.get_microphone_cfg = [] { return std::optional<orvalin::audio::AudioDeviceConfig>(); };
      hooks.get_system_audio_cfg = hooks.get_microphone_cfg;
    });
    WsPage page(r.svc->port());
    page.skip_runtime_state = false;
    auto state = state_seen(page, "unavailable");
    ASSERT_TRUE(state);
    EXPECT_NE(std::string(state->at("reason").as_string()).find(c.reason_has), std::string::npos) << state->at("reason");
    EXPECT_NE(std::string(state->at("action").as_string()).find(c.action_has), std::string::npos) << state->at("action");
    EXPECT_EQ(r.counters.running, 0) << "no capture runs";
    // Another page connecting now is told the same, never "listening".
    WsPage later(r.svc->port());
    later.skip_runtime_state = false;
    later.read_json();
    auto told = later.read_json();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->at("state"), "unavailable");
  }
}

TEST(RuntimeState, SourcesWhileDevicesAreBeingFoundAreRefusedUntilKnown) {
  Harness r("meeting", "flux", /*with_system=*/true, [](orvalin::audio::CaptureHooks& hooks) {
    auto found = hooks.get_microphone_cfg;
    hooks.get_microphone_cfg = [found] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return found();
    };
  });
  auto early = http_request(r.svc->port(), "GET", "/api/audio_sources");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.headers["retry-after"], "1");
  EXPECT_NE(early.body.find("still being found"), std::string::npos) << early.body;
  // Asking again, as the page does, gives the list once the devices are known.
  ASSERT_TRUE(eventually([&] { return http_request(r.svc->port(), "GET", "/api/audio_sources").status == 200; },
                         std::chrono::seconds(8)));
  auto list = http_request(r.svc->port(), "GET", "/api/audio_sources").json();
  std::vector<std::string> ids;
  for (const auto& e : list.at("sources").as_array()) ids.emplace_back(e.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"system", "microphone", "both"}));
  EXPECT_EQ(list.at("current"), "microphone");
}

TEST(RuntimeState, ASwitchAskedForWhileDevicesAreBeingFoundWaitsForThem) {
  Harness r("meeting", "flux", /*with_system=*/true, [](orvalin::audio::CaptureHooks& hooks) {
    auto found = hooks.get_microphone_cfg;
    hooks.get_microphone_cfg = [found] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return found();
    };
  });
  auto sw = http_request(r.svc->port(), "POST", "/api/audio_source", R"({"source":"system"})");
  EXPECT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(http_request(r.svc->port(), "GET", "/api/audio_sources").json().at("current"), "system");
}

TEST(RuntimeState, UnknownSourceIsRefusedNamingTheSourcesAndNothingChanges) {
  Harness r("meeting", "flux", /*with_system=*/true);
  WsPage page(r.svc->port());
  page.skip_runtime_state = false;
  ASSERT_TRUE(state_seen(page, "listening"));
  const int started = r.counters.started;
  for (const char* body : {R"({"source":"everything"})", R"({"source":"System"})"}) {
    SCOPED_TRACE(body);
    auto res = http_request(r.svc->port(), "POST", "/api/audio_source", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("the sources are: system, microphone"), std::string::npos) << res.body;
  }
  EXPECT_EQ(r.counters.started, started) << "no capture was opened";
  EXPECT_EQ(http_request(r.svc->port(), "GET", "/api/audio_sources").json().at("current"), "microphone");
}

TEST(RuntimeState, ChosenSourceSurvivesARuntimeRestart) {
  Harness r("meeting", "flux", /*with_system=*/true);
  WsPage page(r.svc->port());
  page.skip_runtime_state = false;
  ASSERT_TRUE(state_seen(page, "listening"));
  auto sw = http_request(r.svc->port(), "POST", "/api/audio_source", R"({"source":"system"})");
  ASSERT_EQ(sw.status, 200) << sw.body;
  ASSERT_TRUE(state_seen(page, "listening"));  // now on system audio
  // What a reload of the interview page does: bind again and start the runtime again.
  EXPECT_EQ(http_request(r.svc->port(), "POST", "/api/runtime/start").status, 200);
  ASSERT_TRUE(state_seen(page, "starting"));
  auto again = state_seen(page, "listening");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("source"), "system");
  EXPECT_EQ(http_request(r.svc->port(), "GET", "/api/audio_sources").json().at("current"), "system");
}
