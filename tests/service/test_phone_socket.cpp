// The page socket: greeting, replayed session, broadcast fan-out, vanished pages.
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace orvalin::testing;
namespace json = boost::json;

TEST(PhoneSocket, GreetingCountsTheNewPageAndBroadcastReachesAll) {
  // Capturing starts before the service does, so no log line can be written unseen.
  StderrCapture err;
  ServiceFixture svc(test_options());
  WsPage first(svc.port());
  auto g1 = first.read_json();
  ASSERT_TRUE(g1);
  std::vector<std::string> keys;
  for (const auto& kv : g1->as_object()) keys.emplace_back(kv.key());
  // A Boost.JSON object iterates in insertion order, so this pins the order of the fields as sent
  // as well as their names. A new greeting field has to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "mobile_clients", "server_connected", "recognition_mode", "chatgpt_ready"}));
  EXPECT_EQ(g1->at("type"), "system_status");
  // The page being greeted is already counted, so the first one reads 1 and the second one 2.
  EXPECT_EQ(g1->at("mobile_clients"), 1);
  EXPECT_EQ(g1->at("chatgpt_ready"), g1->at("server_connected"));

  WsPage second(svc.port());
  auto g2 = second.read_json();
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->at("mobile_clients"), 2);
  EXPECT_TRUE(err.wait_for("📱 手机端已连接 (在线: 2)"));

  svc.on_loop([](auto& s) { s.pages().send(json::object{{"type", "answer_delta"}, {"text", "你好"}}); });
  for (WsPage* p : {&first, &second}) {
    // For the first page this is the next message after its own greeting, so the arrival of the
    // second page must not have sent it anything.
    auto text = p->read_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("你好"), std::string::npos) << "broadcasts carry plain UTF-8: " << *text;
  }
  EXPECT_EQ(http_request(svc.port(), "GET", "/health").json().at("mobile_clients"), 2);
}

TEST(PhoneSocket, SessionInfoIsReplayedEscapedUntilSessionEnded) {
  ServiceFixture svc(test_options());
  // The message goes out before any page is connected, so the page below can get it only by
  // replay.
  svc.on_loop([](auto& s) {
    s.pages().server_message(json::object{{"type", "session_info"}, {"title", "面试"}, {"n", 3}});
  });
  WsPage page(svc.port());
  auto greeting = page.read_text();
  ASSERT_TRUE(greeting);
  auto replay = page.read_text();
  ASSERT_TRUE(replay);
  // The raw text is searched because parsing would undo the escapes: the two characters of the
  // title are U+9762 and U+8BD5. The replay is escaped, unlike a broadcast made with send().
  EXPECT_NE(replay->find("\\u9762\\u8bd5"), std::string::npos) << *replay;
  EXPECT_EQ(json::parse(*replay), (json::object{{"type", "session_info"}, {"title", "面试"}, {"n", 3}}));

  svc.on_loop([](auto& s) { s.pages().server_message(json::object{{"type", "session_ended"}}); });
  auto ended = page.read_json();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("type"), "session_ended");

  WsPage later(svc.port());
  // The greeting has to be read first; the wait that follows would otherwise return it instead of
  // showing silence.
  ASSERT_TRUE(later.read_json());
  EXPECT_FALSE(later.read_text(std::chrono::milliseconds(300))) << "no session to replay after session_ended";
}

TEST(PhoneSocket, VanishedPageIsDroppedAndOthersStillReceive) {
  StderrCapture err;
  ServiceFixture svc(test_options());
  WsPage stays(svc.port());
  ASSERT_TRUE(stays.read_json());
  {
    WsPage goes(svc.port());
    // Reading the greeting makes sure the service has counted this page before it vanishes.
    ASSERT_TRUE(goes.read_json());
    goes.vanish();
  }
  // These sends may run while the vanished page is still on the list, so a failed delivery to it
  // must not disturb the other page.
  for (int i = 0; i < 5; ++i) {
    svc.on_loop([i](auto& s) { s.pages().send(json::object{{"type", "tick"}, {"i", i}}); });
  }
  for (int i = 0; i < 5; ++i) {
    auto m = stays.read_json();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("i"), i) << "one producer's events arrive in order";
  }
  // The count is polled because the service notices a lost connection in its own time.
  EXPECT_TRUE(eventually([&] { return http_request(svc.port(), "GET", "/health").json().at("mobile_clients") == 1; }));
  EXPECT_TRUE(err.wait_for("📱 手机端已断开 (剩余: 1)"));
}

TEST(PhoneSocket, PageThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
  StderrCapture err;
  ServiceFixture svc(test_options());
  WsPage reader(svc.port());
  ASSERT_TRUE(reader.read_json());
  WsPage stalled(svc.port());  // never reads again
  ASSERT_TRUE(stalled.read_json());
  // 300 events of 64 KiB come to about 19 MB for each page.
  const std::string big(64 * 1024, 'x');
  // Far more than the socket buffers and the per-page queue bound hold.
  for (int i = 0; i < 300; ++i) {
    svc.on_loop([&](auto& s) { s.pages().send(json::object{{"type", "blob"}, {"i", i}, {"data", big}}); });
    // Reading after each send keeps this page's backlog small, so only the stalled page piles up
    // data. A send held up by the stalled page would show here as a missing event.
    auto m = reader.read_json();
    ASSERT_TRUE(m) << "reader starved at event " << i;
    ASSERT_EQ(m->at("i"), i);
  }
  EXPECT_TRUE(err.wait_for("Page stopped reading"));
  EXPECT_TRUE(eventually([&] { return http_request(svc.port(), "GET", "/health").json().at("mobile_clients") == 1; }));
}
