/*
 * Turns one event of the answer server into an AnswerEvent, or into nothing when its type does not
 * name an answer. The lower-cased type is searched for an answer or model name anywhere in it,
 * while its separate words tell an error or an end. The members are read through ordered lists of
 * alternative names. No state is kept between calls, so joining the pieces of one answer by id is
 * left to the caller.
 */
#include "service/answer_event.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace orvalin::service {
namespace json = boost::json;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The words of a type: split at anything that is not a letter or digit and before a capital that
// follows a lower-case letter ("answer_done", "answer.done" and "answerDone" all give "answer", "done").
std::vector<std::string> type_words(std::string_view type) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(type[i]);
    if (!std::isalnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    // Only the step from lower case to a capital splits, so "answerDONE" gives "answer" and
    // "done".
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(type[i - 1])) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
  });
}

// A member that is not a string is passed over for the next name, but an empty string counts as
// found.
std::optional<std::string> first_text(const json::object& o, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const auto* v = o.if_contains(n); v && v->is_string()) return std::string(v->get_string());
  }
  return std::nullopt;
}

bool is_true(const json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}
}  // namespace

std::optional<AnswerEvent> read_answer_event(const json::object& event) {
  const auto* t = event.if_contains("type");
  if (!t || !t->is_string()) return std::nullopt;
  const std::string_view type = t->get_string();
  const std::string type_lower = lower(type);
  static constexpr std::array<std::string_view, 8> ANSWER_WORDS{"answer", "reply", "response", "chatgpt",
                                                                "claude", "gpt", "llm", "assistant"};
  if (std::none_of(ANSWER_WORDS.begin(), ANSWER_WORDS.end(),
                   [&](std::string_view w) { return type_lower.find(w) != std::string::npos; })) {
    return std::nullopt;
  }
  // Such a type can contain an answer word too, as "session_response" would; the prefix is
  // compared case-sensitively with the type as sent.
  for (std::string_view prefix : {"asr_", "voice_", "session_", "system_", "screenshot_", "runtime_"}) {
    if (type.starts_with(prefix)) return std::nullopt;
  }
  const std::vector<std::string> words = type_words(type);
  AnswerEvent a;
  // The order is the priority: an empty string, or a value that is neither string nor integer,
  // leaves the id unset and the next name is tried. Integers become text, so 7 and "7" give the
  // same id.
  for (const char* n : {"answer_id", "id", "message_id", "msg_id", "client_msg_id", "request_id", "reply_to"}) {
    const auto* v = event.if_contains(n);
    if (!v) continue;
    if (v->is_string() && !v->get_string().empty()) a.id = std::string(v->get_string());
    else if (v->is_int64()) a.id = std::to_string(v->get_int64());
    else if (v->is_uint64()) a.id = std::to_string(v->get_uint64());
    if (a.id) break;
  }
  if (auto c = first_text(event, {"client_msg_id"}); c && !c->empty()) a.client_msg_id = std::move(c);
  // When no member names the model the type does, so "claude_delta" gives "claude".
  const std::string model = lower(first_text(event, {"model", "provider", "engine"}).value_or(type_lower));
  a.model = model.find("claude") != std::string::npos ? "claude" : "chatgpt";
  a.delta = first_text(event, {"delta", "chunk", "token", "piece"});
  a.full = first_text(event, {"full_text", "answer", "text", "content"});
  a.question = first_text(event, {"question", "prompt", "source_text", "query"});
  if (has_word(words, {"error", "fail", "failed", "failure"})) {
    a.error = first_text(event, {"error", "detail", "message"});
    // The fallbacks leave no error event without a text, which matters because a set error is what
    // marks it as done below.
    if (!a.error) a.error = a.full;
    if (!a.error) a.error = "The answer server reported an error.";
  }
  // Whole words are compared, so "answer_append" is no end although it contains "end".
  a.done = a.error.has_value() ||
           has_word(words, {"done", "end", "ended", "final", "complete", "completed", "finish", "finished", "stop",
                            "stopped"}) ||
           is_true(event, "done") || is_true(event, "final") || is_true(event, "finished");
  return a;
}

}  // namespace orvalin::service
