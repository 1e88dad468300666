// What goes into the history: reads the events every page receives (recognised sentences and
// the answer server's answers), the questions pages send, and meeting answers as they stream,
// and stores them in the current session of the HistoryStore.
//
// An answer is stored when it starts and each piece is stored as it arrives, so a killed
// program keeps every piece that had reached the pages. A piece that continues the text is
// appended on its own (its cost does not grow with the answer); the whole text is written when
// it changes otherwise, every so many pieces, and when the answer ends. Past the size bound the oldest
// sessions are deleted (never the one being written).
//
// Threading: the service's event loop only.
#pragma once
#include "service/history_store.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvalin::service {

class HistoryRecorder {
 public:
  explicit HistoryRecorder(HistoryStore& store) : store_(store) {}

  // Recording on or off (the user's setting); off also forgets the answers being written.
  void set_enabled(bool on);
  bool enabled() const { return enabled_ && store_.is_open(); }
  void set_max_bytes(std::uint64_t bytes) { max_bytes_ = bytes; }

  // The interview page bound a session: what follows belongs to it. `title`: the name the user
  // gave it (empty: "Interview" and the date).
  void interview_bound(std::string_view session_id, std::string_view title = {});
  // Every event broadcast to the pages.
  void observe(const boost::json::object& event);
  // The answers being written were cut off (the answer server's link dropped): each ends, saying
  // so, and a later answer with the same id is a new one.
  void cut_off(std::string_view reason);
  // A question a page sent to a model.
  void question(std::string_view text, std::string_view model);

  // A meeting answer streams in: begin it, then feed the stream's bytes (server-sent events);
  // the text is rewritten as it grows.
  std::int64_t meeting_answer_begin(std::string_view meeting_id, std::string_view note);
  void meeting_answer_data(std::int64_t event_id, std::string_view sse_bytes);
  void meeting_answer_end(std::int64_t event_id);

  // The session being written now (0 when none yet).
  std::int64_t current_session() const { return current_; }

 private:
  std::int64_t interview_session();
  std::int64_t add(std::int64_t session, HistoryEvent e);
  void keep_in_bound();

  // How much of an answer's text is stored, and how: the length stored, the pieces appended
  // since it was last written whole, and whether what is stored no longer begins the text.
  struct StoredText {
    std::size_t length = 0;
    unsigned pieces = 0;
    bool rewritten = false;
  };
  void store_text(std::int64_t event_id, StoredText& stored, const std::string& text, bool whole);
  static void replace_text(std::string& text, StoredText& stored, std::string full);

  struct OpenAnswer {
    std::int64_t event_id = 0;
    std::string text;
    StoredText stored;
  };
  struct MeetingStream {
    std::string pending;  // bytes of an event not yet complete
    std::string text;
    StoredText stored;
  };

  HistoryStore& store_;
  bool enabled_ = true;
  std::uint64_t max_bytes_ = 500ull << 20;
  std::int64_t current_ = 0;
  std::string current_ext_;
  std::string current_title_;
  std::map<std::string, OpenAnswer> open_answers_;
  std::map<std::int64_t, MeetingStream> meetings_;
  unsigned since_bound_check_ = 0;
};

}  // namespace orvalin::service
