// The history through kill -9 of the real program: an answer streams from the answer server (the
// loopback double) to a page, the program is killed right after the page showed a piece, and the
// restarted program shows what was kept. Pages get each piece before it is stored, and pieces are
// stored in batches of PIECE_BATCH_INTERVAL, so a kill may lose the pieces of the last batch:
// only what reached the page within that interval (and the commit after it) before the kill.
#include "harness.hpp"

#include "devserver.hpp"
#include "service/history_recorder.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>

namespace orvalin::launcher::testing {
namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Past the interval, what a loaded machine may add before its batch is committed (a late timer,
// a slow fsync).
constexpr auto COMMIT_SLACK = 250ms;

struct Shown {
  std::string piece;
  Clock::time_point at;
};

TEST(ProgramHistory, AKillLosesAtMostTheLastBatchOfAnAnswerThePageShowed) {
  devserver::DevServerOptions quiet;
  quiet.verbose = false;
  devserver::DevServer answers(quiet);
  std::string error;
  ASSERT_TRUE(answers.listen("127.0.0.1", 0, error)) << error;
  answers.start_thread();
  const std::string dev = "127.0.0.1:" + std::to_string(answers.port());
  Scratch scratch;
  ProgramOptions options;
  options.env = {{"SERVER_WS_URL", "ws://" + dev + "/ws/client"},
                 {"SERVER_HTTP_BASE", "http://" + dev},
                 {"ASR_LOCATION", "meeting"},
                 {"DISPLAY", std::nullopt}};  // no screenshot worker: nothing outlives the kill

  const unsigned short port = free_ports();
  std::vector<Shown> shown;
  Clock::time_point killed;
  {
    Program program(scratch, port, options);
    ASSERT_TRUE(program.wait_healthy(port, 30s)) << program.dump();
    ASSERT_TRUE(wait_until([&] { return answers.open_connections() > 0; }, 20s)) << program.dump();
    orvalin::testing::WsPage page(port);
    ASSERT_EQ(orvalin::testing::http_request(port, "POST", "/api/interview/bind", R"({"session_id":"kill-1"})").status,
              200);

    // Each piece is sent and waited for on the page, one about every 20 ms for well over a second
    // (many batches), and the kill comes as soon as the page has shown the last one.
    const json::object start{{"type", "answer_start"}, {"answer_id", "k1"}, {"model", "chatgpt"}, {"question", "Why?"}};
    answers.send_to_clients(start);
    const auto show = [&](int i) {
      const std::string piece = "piece " + std::to_string(i) + ". ";
      answers.send_to_clients(json::object{{"type", "answer_delta"}, {"answer_id", "k1"}, {"delta", piece}});
      while (auto event = page.read_json(5s)) {
        const auto& o = event->as_object();
        const auto* delta = o.if_contains("delta");
        if (delta && delta->is_string() && delta->get_string() == piece) {
          shown.push_back({piece, Clock::now()});
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < 75; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(show(i)) << i;
    }
    killed = Clock::now();
    program.signal(SIGKILL);
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL);
  }

  const unsigned short again = free_ports();
  Program restarted(scratch, again, options);
  ASSERT_TRUE(restarted.wait_healthy(again, 30s)) << restarted.dump();
  // Moments after the kill, the killed session is still the running one.
  const auto current = orvalin::testing::http_request(again, "GET", "/api/history/current").json();
  const auto& items = current.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << current;
  EXPECT_EQ(items[0].at("question"), "Why?");
  const std::string kept(items[0].at("text").as_string());

  // What was kept is the first pieces as the page showed them, whole; every piece the page had
  // shown longer than one batch (and its commit) before the kill is among them.
  std::string expected;
  std::size_t whole = 0;
  while (whole < shown.size() && expected.size() + shown[whole].piece.size() <= kept.size()) {
    expected += shown[whole++].piece;
  }
  EXPECT_EQ(kept, expected) << "not the pieces shown, in order, whole";
  for (std::size_t i = whole; i < shown.size(); ++i) {
    EXPECT_LE(killed - shown[i].at, service::PIECE_BATCH_INTERVAL + COMMIT_SLACK)
        << "\"" << shown[i].piece << "\" was shown "
        << std::chrono::duration_cast<std::chrono::milliseconds>(killed - shown[i].at).count()
        << " ms before the kill and lost";
  }
  RecordProperty("pieces_lost", static_cast<int>(shown.size() - whole));
  answers.stop();
}

}  // namespace
}  // namespace orvalin::launcher::testing
