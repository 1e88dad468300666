// The desktop's reader of answer events against the fixture the page tests read too: both must
// read every case the same way.
#include "service/answer_event.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
namespace json = boost::json;
using orvalin::service::AnswerEvent;

// Unset becomes JSON null, while an empty string stays "", so the comparison tells the two apart.
json::value text_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// Builds the shape a case's "want" is compared with: null when there is no answer, otherwise an
// object with all eight keys. Object equality ignores key order but not missing keys, so a "want"
// object must spell out its nulls.
json::value as_json(const std::optional<AnswerEvent>& a) {
  if (!a) return nullptr;
  return json::object{{"id", text_or_null(a->id)},         {"client_msg_id", text_or_null(a->client_msg_id)},
                      {"model", a->model},                 {"delta", text_or_null(a->delta)},
                      {"full", text_or_null(a->full)},     {"error", text_or_null(a->error)},
                      {"done", a->done},                   {"question", text_or_null(a->question)}};
}
}  // namespace

TEST(AnswerEvent, ReadsEveryFixtureCaseAsThePagesDo) {
  std::ifstream in(ORVALIN_FIXTURE_DIR "/answer_events.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  const json::value fixture = json::parse(text.str());
  const auto& cases = fixture.at("cases").as_array();
  // With no cases the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(as_json(orvalin::service::read_answer_event(c.at("event").as_object())), c.at("want"));
  }
}
