// Reads the answer server's answer events: the one reader of them on the desktop (the history
// uses it; the pages have its twin, `Orv.readAnswer` in static/assets/orvalin.js, and both are
// checked against tests/fixtures/answer_events.json).
//
// The answer server's members are its own; what is read is the common shape: events whose type
// names an answer (or a model), grouped by an id, carrying a piece ("delta", "chunk", "token" or
// "piece"), the whole text so far ("full_text", "answer", "text" or "content"), an end (a type
// word such as "done", "end", "final", "complete", "finish", or a true "done"/"final"/"finished"
// member) or an error (a type word "error" or "fail").
#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace orvalin::service {

struct AnswerEvent {
  std::optional<std::string> id;             // the answer's id; absent: the open answer of the model
  std::optional<std::string> client_msg_id;  // the question this answers, when the server names it
  std::string model;                         // "chatgpt" or "claude"
  std::optional<std::string> delta;
  std::optional<std::string> full;
  std::optional<std::string> error;  // the error text, for an error event
  bool done = false;                 // the answer ends with this event (errors end it too)
  std::optional<std::string> question;
};

// Nothing for an event that is not an answer.
std::optional<AnswerEvent> read_answer_event(const boost::json::object& event);

}  // namespace orvalin::service
