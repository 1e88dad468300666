// What goes into the history: reads the events every page receives (recognised sentences and
// the answer server's answers), the questions pages send, and meeting answers as they stream,
// and stores them in the current session of the HistoryStore.
//
// An answer is stored when it starts and its pieces as they arrive: those that continue the
// text are appended (their cost does not grow with the answer), gathered into one transaction per
// `batch` interval when the recorder has an executor (at once without one); the whole text is
// written when it changes otherwise, every so many pieces, and when the answer ends. A killed
// program therefore loses at most the pieces of the last interval. Past the size bound the oldest
// sessions are deleted (never the one being written).
//
// When storing fails (a full disk), that is logged once per episode and told by `problem()`;
// unfinished answers (meeting answers too) keep their text in memory as always, finished ones and
// other events wait in memory (up to MAX_UNSAVED_BYTES) and are written, in order, once storing
// works again; a session whose first item could not be stored is made then.
//
// Threading: the service's event loop only.
#pragma once
#include "service/history_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::service {

// Pieces of answers are gathered for this long into one transaction.
inline constexpr std::chrono::milliseconds PIECE_BATCH_INTERVAL{100};
// After a restart, the session written last is still the running one (until a page binds one)
// when its last item is at most this old.
inline constexpr std::chrono::minutes RESUME_WITHIN{15};
// While storing fails, it is tried again this often.
inline constexpr std::chrono::milliseconds STORE_RETRY_INTERVAL{1000};
// Events waiting in memory for storing to work again; past it the oldest are let go.
inline constexpr std::size_t MAX_UNSAVED_BYTES = 4u << 20;

class HistoryRecorder {
 public:
  explicit HistoryRecorder(HistoryStore& store) : store_(store) {}
  ~HistoryRecorder();

  // With an executor, pieces are gathered for `batch` and retries run on a timer; without one
  // (tests) every piece is stored at once and retries wait for the next event.
  void use_executor(boost::asio::any_io_executor executor, std::chrono::milliseconds batch = PIECE_BATCH_INTERVAL,
                    std::chrono::milliseconds retry = STORE_RETRY_INTERVAL);
  // Stores what is gathered or waiting now (the pieces of the current interval included).
  void flush();
  // The program stops: stores what it can now and retries no more (what still cannot be stored
  // is told in the log, and is lost with the program).
  void finish();
  // Why storing fails now, with what waits in memory; empty while it works.
  std::string problem() const;
  // Everything received so far is stored (nothing waits in memory, nothing fails).
  bool kept() const;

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
  // the text is rewritten as it grows. The handle is 0 only while the history is off: an answer
  // whose start cannot be stored is kept in memory and stored once storing works.
  std::int64_t meeting_answer_begin(std::string_view meeting_id, std::string_view note);
  void meeting_answer_data(std::int64_t handle, std::string_view sse_bytes);
  void meeting_answer_end(std::int64_t handle);

  // The session being written now (0 when none yet).
  std::int64_t current_session() const { return current_; }
  // The running session as a page opened again should show it: the one bound in this run as
  // stored so far (nothing stored since the start included), or, while no page has bound one
  // since the program started, the session it was writing when it stopped, if that was in use
  // moments before (RESUME_WITHIN). 0 when there is none.
  std::int64_t running_session();

 private:
  // A session as it is to be made when its first item is stored (`id` 0 until then).
  struct SessionRef {
    std::int64_t id = 0;
    std::string kind, ext_id, title;
  };
  SessionRef interview_ref();
  // Takes up the session written last when nothing was bound in this run (see running_session).
  void resume_last_session();
  std::int64_t interview_session();
  // The session's id, made now when it is new (0 while that fails).
  std::int64_t resolve(SessionRef& session);
  std::int64_t add(SessionRef& session, const HistoryEvent& e);
  void keep_in_bound();

  // How much of an answer's text is stored, and how: the length stored, the pieces appended
  // since it was last written whole, and whether what is stored no longer begins the text.
  struct StoredText {
    std::size_t length = 0;
    unsigned pieces = 0;
    bool rewritten = false;
  };
  // Stores what `text` adds to `stored`. `pending`: the event as it is to be inserted while
  // its first insert failed (its id is then 0 and set here once it is stored).
  void store_text(std::int64_t& event_id, StoredText& stored, const std::string& text, bool whole,
                  std::optional<HistoryEvent>& pending, SessionRef& session);
  static void replace_text(std::string& text, StoredText& stored, std::string full);
  // A finished answer (or another event) that could not be stored waits in memory.
  void keep_unsaved(const SessionRef& session, std::int64_t event_id, HistoryEvent e);
  void retry_unsaved();
  void flush_pieces();
  void forget_pieces(std::int64_t event_id);
  void schedule();
  // After a write: starts or ends a failure episode (one log line each).
  void noted();

  struct OpenAnswer {
    std::int64_t event_id = 0;
    SessionRef session;
    std::string text;
    StoredText stored;
    std::optional<HistoryEvent> pending;  // not inserted yet: storing failed at its start
  };
  struct MeetingStream {
    std::int64_t event_id = 0;
    SessionRef session;
    std::optional<HistoryEvent> pending;  // as for an answer
    std::string partial;  // bytes of a server-sent event not yet complete
    std::string text;
    StoredText stored;
  };

  struct Gathered {
    StoredText* stored;
    const std::string* text;
  };
  struct Unsaved {
    SessionRef session;
    std::int64_t event_id;  // 0: to be inserted
    HistoryEvent event;
  };

  HistoryStore& store_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds batch_{0};
  std::chrono::milliseconds retry_{STORE_RETRY_INTERVAL};
  bool timer_armed_ = false;
  bool finished_ = false;
  std::map<std::int64_t, Gathered> gathered_;  // pieces to append, by event
  std::deque<Unsaved> unsaved_;
  std::size_t unsaved_bytes_ = 0;
  std::size_t let_go_ = 0;  // events dropped from memory in this episode
  bool failing_ = false;
  std::string failure_;
  std::chrono::steady_clock::time_point last_retry_{};
  bool enabled_ = true;
  std::uint64_t max_bytes_ = 500ull << 20;
  std::int64_t current_ = 0;
  bool resume_looked_ = false;
  std::string current_ext_;
  std::string current_title_;
  std::map<std::string, OpenAnswer> open_answers_;
  std::map<std::int64_t, MeetingStream> meetings_;  // by handle
  std::int64_t last_meeting_handle_ = 0;
  unsigned since_bound_check_ = 0;
};

}  // namespace orvalin::service
