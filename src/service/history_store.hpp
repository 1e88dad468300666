// The history kept on this computer: every session's recognised sentences, questions and
// answers (and meeting answers with their notes), in one SQLite database in the per-user folder.
//
// An answer that streams in is stored as its pieces arrive (append_text), and its text is
// written whole when it ends; pieces a stopped program left behind are folded into their
// answers when the file is next opened.
//
// The database runs in WAL mode with synchronous=NORMAL: every event is committed as it arrives,
// so a killed program loses nothing that was committed; only a power cut can lose the last
// moments. The log is kept short: a checkpointer copies it back every second and starts it over
// once it passes WAL_RESTART_BYTES, and its size counts in used_bytes. Deleted sessions are
// overwritten (secure_delete) and their pages given back to the file system (incremental
// auto-vacuum). A file that fails SQLite's quick_check when it is opened is set aside under a new
// name (never deleted) and a new one is started; one found damaged later (a read or write told
// SQLITE_CORRUPT or SQLITE_NOTADB) says so in `damage()` and takes no more writes until then.
//
// Threading: one HistoryStore belongs to the service's event loop; calls are short (a single
// indexed statement each) and are made from that loop only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::service {

// The text kept of one event; a longer one is cut (an answer is rarely a tenth of this).
inline constexpr std::size_t MAX_EVENT_TEXT = 256 * 1024;
// The write-ahead log is started over (and cut back to nothing) once it grows past this.
inline constexpr std::uint64_t WAL_RESTART_BYTES = 4u << 20;

struct HistoryEvent {
  std::int64_t id = 0;
  double at = 0;          // Unix seconds
  std::string kind;       // "heard", "question", "answer", "meeting_answer"
  std::string model;      // "chatgpt" / "claude" for questions and answers
  std::string question;   // what an answer answers, when known
  std::string text;
  std::string note;       // a meeting answer's note; for "heard", the capture ("system", "microphone")
};

struct HistorySession {
  std::int64_t id = 0;
  std::string kind;       // "interview" or "meeting"
  std::string ext_id;     // the page's session or meeting id
  std::string title;
  double started = 0;
  double updated = 0;
  std::int64_t events = 0;
  std::string preview;    // the first matching or first text, cut short
};

class HistoryStore {
 public:
  HistoryStore();
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens (or creates) the database file. False with `error` when it cannot be used; the store
  // then stays closed and every call below does nothing. A damaged file is renamed aside and a
  // new one made; `set_aside()` then names the damaged one until the next open.
  bool open(const std::filesystem::path& file, std::string& error);
  bool is_open() const;
  void close();
  const std::filesystem::path& set_aside() const { return set_aside_; }
  // Why the last write failed ("database or disk is full", ...), empty after one that worked.
  const std::string& write_error() const { return write_error_; }
  // What SQLite said when a read or write found the file damaged since it was opened (logged
  // once), empty while none did. A damaged file takes no more writes: they fail with it as the
  // write error; the next open sets it aside.
  const std::string& damage() const;

  // The session of this kind and page id, 0 when there is none.
  std::int64_t find_session(std::string_view kind, std::string_view ext_id);
  // The session of this kind written last, if any.
  std::optional<HistorySession> latest_session(std::string_view kind);
  // The session of this kind and page id, made when new. 0 when closed or on failure.
  std::int64_t begin_session(std::string_view kind, std::string_view ext_id, std::string_view title, double now);
  // Stores an event; its id, or 0.
  std::int64_t add_event(std::int64_t session, const HistoryEvent& event);
  // Adds a piece to the end of a stored event's text (an answer that is still being written):
  // one small row, whatever the length of the text so far, so a long answer costs no more per
  // piece than a short one. Reading an event gives its text with its pieces after it.
  bool append_text(std::int64_t event_id, std::string_view piece);
  // Several pieces (event id, piece) in one transaction: all stored, or none.
  bool append_texts(const std::vector<std::pair<std::int64_t, std::string_view>>& pieces);
  // Replaces the text of a stored event and folds its pieces away (an answer rewritten, or
  // finished).
  bool update_text(std::int64_t event_id, std::string_view text, double now);

  // Sessions newest first; with a query, only those whose text contains it (case-insensitive
  // for ASCII), the preview then showing the first match.
  std::vector<HistorySession> sessions(std::string_view query, std::size_t limit);
  std::optional<HistorySession> session(std::int64_t id);
  std::vector<HistoryEvent> events(std::int64_t session);
  bool remove(std::int64_t session);

  // Bytes the stored content takes on disk: the file's pages in use (not the free ones) and the
  // write-ahead log.
  std::uint64_t used_bytes();
  // The write-ahead log's size now.
  std::uint64_t wal_bytes() const;
  // Deletes the oldest sessions, never `keep`, until the content fits in `max_bytes`. Returns
  // how many were deleted.
  int prune(std::uint64_t max_bytes, std::int64_t keep);

 private:
  struct Db;
  // Records the outcome of a write: `ok`, or the connection's error.
  bool wrote(bool ok);
  // True (with the write error set) when the file was found damaged: nothing more goes into it.
  bool refused();
  std::unique_ptr<Db> db_;
  std::filesystem::path file_;
  std::filesystem::path set_aside_;
  std::string write_error_;
};

// The session as a Markdown document: a heading, then each event in order. No text in it renders
// as HTML or as a script link (see safe_markdown).
std::string safe_markdown(std::string_view text);
std::string history_markdown(const HistorySession& session, const std::vector<HistoryEvent>& events);
// The export's file name: the session's title and the day it started ("Acme-round-2-2026-12-19.md").
std::string history_file_name(const HistorySession& session);

}  // namespace orvalin::service
