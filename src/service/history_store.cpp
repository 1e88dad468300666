// The history database through SQLite (Debian's libsqlite3).
#include "service/history_store.hpp"

#include <sqlite3.h>

#include "base/local_time.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvalin::service {
namespace {

constexpr std::size_t PREVIEW_CHARS = 160;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  ext_id TEXT NOT NULL,
  title TEXT NOT NULL,
  started REAL NOT NULL,
  updated REAL NOT NULL,
  UNIQUE(kind, ext_id));
CREATE INDEX IF NOT EXISTS sessions_by_time ON sessions(updated);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  at REAL NOT NULL,
  kind TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  question TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS events_by_session ON events(session_id, id);
CREATE TABLE IF NOT EXISTS pieces(
  id INTEGER PRIMARY KEY,
  event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS pieces_by_event ON pieces(event_id, id);
)sql";

std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;  // whole UTF-8 characters
  return std::string(s.substr(0, end));
}

bool damaged_code(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// What a connection has told of damage to the file (SQLITE_CORRUPT, SQLITE_NOTADB) since it was
// opened: a damaged page ends a scan as if the rows ended there, so every result is checked.
struct Damage {
  std::string what;  // SQLite's message, empty while none was seen
  bool seen() const { return !what.empty(); }
  // Looks at a result code of `db`; true when it tells of damage.
  bool check(sqlite3* db, int rc) {
    if (!damaged_code(rc) && !damaged_code(sqlite3_extended_errcode(db))) return false;
    if (what.empty()) {
      what = sqlite3_errmsg(db);
      if (what.empty()) what = "damaged";
      log::warning("⚠️ History: the history file is damaged (" + what +
                   "); nothing more is written into it, and it is set aside and a new one started when "
                   "Orvalin next starts");
    }
    return true;
  }
};

// A prepared statement, finalised when it goes out of scope. An error that tells of damage is
// noted in `damage`.
class Stmt {
 public:
  Stmt(sqlite3* db, Damage& damage, const char* sql) : db_(db), damage_(damage) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) damage_.check(db_, sqlite3_errcode(db_));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  bool row() { return step() == SQLITE_ROW; }
  bool run() {
    const int rc = step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  double real(int c) { return sqlite3_column_double(s_, c); }
  std::string text(int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }

 private:
  int step() {
    if (!s_) return SQLITE_ERROR;
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) damage_.check(db_, rc);
    return rc;
  }
  sqlite3* db_;
  Damage& damage_;
  sqlite3_stmt* s_ = nullptr;
};

// LIKE pattern for "contains `q`", with the wildcards in `q` taken literally.
std::string contains_pattern(std::string_view q) {
  std::string p = "%";
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

}  // namespace

// Copies what the write-ahead log holds back into the database file, on a thread and connection
// of its own, about once a second. Left to the writing connection, this copy and its two fsyncs
// (tens of milliseconds on a busy disk, over a hundred seen) would run inside whichever commit
// filled the log, on the event loop that also serves the pages.
class Checkpointer {
 public:
  bool start(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.string().c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    // A connection knows the file is in WAL mode (and checkpoints it) once it has read it.
    if (sqlite3_exec(handle_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) return false;

    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(handle_);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      lock.unlock();
      // Passive: never waits for the writer; what it cannot copy now is copied next time.
      sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  sqlite3* handle_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

struct HistoryStore::Db {
  sqlite3* handle = nullptr;
  sqlite3_stmt* append = nullptr;  // kept prepared: it runs for every piece of a streaming answer
  std::unique_ptr<Checkpointer> checkpointer;
  Damage damage;
  ~Db() {
    checkpointer.reset();  // before the last connection closes (which copies what is left)
    // Nothing more goes into a damaged file, not even the log at the close.
    if (damage.seen()) sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_finalize(append);
    sqlite3_close_v2(handle);
  }
  bool exec(const char* sql) {
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) damage.check(handle, rc);
    return rc == SQLITE_OK;
  }
  Stmt stmt(const char* sql) { return Stmt(handle, damage, sql); }
  // Copies the whole log back into the file and cuts it to nothing.
  void truncate_log() {
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) damage.check(handle, rc);
  }
  std::string error;  // of the last failed write, taken when it failed (later calls overwrite SQLite's)
  int code = SQLITE_OK;
  bool failed() {
    error = sqlite3_errmsg(handle);
    code = sqlite3_errcode(handle);
    damage.check(handle, code);
    return false;
  }
  // Ends a transaction: committed when `ok` and the commit goes through (a full disk shows here,
  // when the log is written), else rolled back.
  bool finish(bool ok) {
    if (ok && exec("COMMIT")) return true;
    if (ok) failed();
    if (!sqlite3_get_autocommit(handle)) exec("ROLLBACK");
    return false;
  }

  // The pieces of the given events (all of them, or one session's) appended to their texts,
  // in the order they were stored.
  void add_pieces(std::vector<HistoryEvent>& events, std::int64_t session) {
    Stmt q = stmt(session ? "SELECT p.event_id, p.text FROM pieces p JOIN events e ON e.id=p.event_id"
                             " WHERE e.session_id=?1 ORDER BY p.id"
                           : "SELECT event_id, text FROM pieces WHERE ?1=0 ORDER BY id");
    q.bind(1, session);
    while (q.row()) {
      const std::int64_t id = q.i64(0);
      auto it = std::find_if(events.begin(), events.end(), [id](const HistoryEvent& e) { return e.id == id; });
      if (it != events.end() && it->text.size() < MAX_EVENT_TEXT) it->text = cut(it->text + q.text(1), MAX_EVENT_TEXT);
    }
  }

  // Answers a stopped program left unfinished: their pieces become part of their text.
  bool fold_pieces() {
    std::vector<HistoryEvent> open;
    {
      Stmt q = stmt("SELECT id, text FROM events WHERE id IN (SELECT DISTINCT event_id FROM pieces)");
      while (q.row()) {
        HistoryEvent e;
        e.id = q.i64(0);
        e.text = q.text(1);
        open.push_back(std::move(e));
      }
    }
    if (open.empty()) return true;
    add_pieces(open, 0);
    if (!exec("BEGIN")) return false;
    bool ok = true;
    for (const auto& e : open) {
      Stmt up = stmt("UPDATE events SET text=?2 WHERE id=?1");
      ok = ok && up.bind(1, e.id).bind(2, e.text).run();
    }
    ok = ok && exec("DELETE FROM pieces");
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
  }
};

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() = default;

namespace {
// "history-damaged-20261219-181502.db" beside `file` (with a number when that is taken).
std::filesystem::path aside_name(const std::filesystem::path& file) {
  std::tm tm{};
  char stamp[32] = "unknown";
  if (clock::to_local_tm(std::time(nullptr), tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string stem = file.stem().string() + "-damaged-" + stamp;
  std::filesystem::path out = file.parent_path() / (stem + ".db");
  for (int n = 2; std::filesystem::exists(out); ++n) out = file.parent_path() / (stem + "-" + std::to_string(n) + ".db");
  return out;
}
}  // namespace

bool HistoryStore::open(const std::filesystem::path& file, std::string& error) {
  close();
  file_ = file;
  set_aside_.clear();
  write_error_.clear();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  for (int attempt = 0;; ++attempt) {
    auto db = std::make_unique<Db>();
    int rc = sqlite3_open_v2(file.string().c_str(), &db->handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      error = db->handle ? sqlite3_errmsg(db->handle) : "cannot open the history file";
      return false;
    }
    sqlite3_busy_timeout(db->handle, 2000);
    // A damaged file reads as fewer rows than it holds (a corrupt page ends a scan) and takes new
    // writes into the damage: it is checked before anything else.
    bool damaged = false;
    {
      sqlite3_stmt* check = nullptr;
      rc = sqlite3_prepare_v2(db->handle, "PRAGMA quick_check", -1, &check, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        damaged = !verdict || std::string_view(verdict) != "ok";
      } else {
        damaged = damaged_code(rc) || damaged_code(sqlite3_extended_errcode(db->handle));
      }
      sqlite3_finalize(check);
    }
    if (damaged && attempt == 0) {
      db.reset();
      const auto aside = aside_name(file);
      // The log and its index belong to the damaged file: they go with it, or the new file would
      // be read through them.
      std::filesystem::rename(file, aside, ec);
      if (ec) {
        error = "the history file is damaged and cannot be set aside: " + ec.message();
        return false;
      }
      for (const char* part : {"-wal", "-shm"}) {
        std::filesystem::path from = file, to = aside;
        from += part;
        to += part;
        if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
      }
      set_aside_ = aside;
      continue;
    }
    if (damaged) {
      error = "the history file is damaged";
      return false;
    }
    // auto_vacuum only takes effect before the first table exists; asked again of a database that
    // has it, it still rewrites the header page, a synced write at every start of the program.
    bool incremental = false;
    {
      Stmt vacuum = db->stmt("PRAGMA auto_vacuum");
      incremental = vacuum.row() && vacuum.i64(0) == 2;
    }
    if ((!incremental && !db->exec("PRAGMA auto_vacuum=INCREMENTAL")) || !db->exec("PRAGMA journal_mode=WAL") ||
        !db->exec("PRAGMA synchronous=NORMAL") || !db->exec("PRAGMA foreign_keys=ON") ||
        !db->exec("PRAGMA secure_delete=ON") || !db->exec(("PRAGMA journal_size_limit=" + std::to_string(WAL_RESTART_BYTES)).c_str()) || !db->exec(SCHEMA) ||
        !db->fold_pieces() ||
        sqlite3_prepare_v2(db->handle, "INSERT INTO pieces(event_id, text) VALUES(?1,?2)", -1, &db->append, nullptr) !=
            SQLITE_OK) {
      error = sqlite3_errmsg(db->handle);
      return false;
    }
    // The log is copied back by the checkpointer; the writer only does it itself when there is none.
    db->checkpointer = std::make_unique<Checkpointer>();
    if (db->checkpointer->start(file)) db->exec("PRAGMA wal_autocheckpoint=0");
    else db->checkpointer.reset();
    db_ = std::move(db);
    return true;
  }
}

bool HistoryStore::is_open() const { return db_ != nullptr; }
void HistoryStore::close() { db_.reset(); }

bool HistoryStore::refused() {
  if (!db_ || !db_->damage.seen()) return false;
  write_error_ = "the history file is damaged (" + db_->damage.what + ")";
  return true;
}

const std::string& HistoryStore::damage() const {
  static const std::string none;
  return db_ ? db_->damage.what : none;
}

bool HistoryStore::wrote(bool ok) {
  if (refused()) {
    db_->code = SQLITE_OK;
    return ok;
  }
  if (ok) {
    write_error_.clear();
    // A writer that never pauses keeps the checkpointer's passive copies from ever letting the
    // log start over (each commit lands after the copied frames), so past its bound the writer
    // itself copies what is left, starts the log over and cuts it back, between two of its
    // transactions (most of it is copied already: a few milliseconds, once per WAL_RESTART_BYTES).
    if (wal_bytes() > WAL_RESTART_BYTES) db_->truncate_log();
  } else if ((db_->code & 0xff) != SQLITE_CONSTRAINT) {
    // A constraint says the event or session is gone (deleted from the history page), not that
    // storing fails.
    write_error_ = db_->error.empty() ? std::string("write failed") : db_->error;
  }
  db_->code = SQLITE_OK;
  return ok;
}

std::int64_t HistoryStore::begin_session(std::string_view kind, std::string_view ext_id, std::string_view title,
                                         double now) {
  if (!db_ || refused()) return 0;
  if (const std::int64_t id = find_session(kind, ext_id)) return id;
  Stmt ins = db_->stmt("INSERT INTO sessions(kind, ext_id, title, started, updated) VALUES(?1,?2,?3,?4,?4)");
  ins.bind(1, kind).bind(2, cut(ext_id, 200)).bind(3, cut(title, 200)).bind(4, now);
  if (!wrote(ins.run() || db_->failed())) return 0;
  return sqlite3_last_insert_rowid(db_->handle);
}

std::int64_t HistoryStore::find_session(std::string_view kind, std::string_view ext_id) {
  if (!db_) return 0;
  Stmt find = db_->stmt("SELECT id FROM sessions WHERE kind=?1 AND ext_id=?2");
  find.bind(1, kind).bind(2, ext_id);
  return find.row() ? find.i64(0) : 0;
}

std::optional<HistorySession> HistoryStore::latest_session(std::string_view kind) {
  if (!db_) return std::nullopt;
  Stmt q = db_->stmt("SELECT id FROM sessions WHERE kind=?1 ORDER BY updated DESC, id DESC LIMIT 1");
  q.bind(1, kind);
  return q.row() ? session(q.i64(0)) : std::nullopt;
}

std::int64_t HistoryStore::add_event(std::int64_t session, const HistoryEvent& e) {
  if (!db_ || session == 0 || refused()) return 0;
  // One transaction for the event and the session's time: both or neither survive a kill.
  if (!db_->exec("BEGIN")) return wrote(db_->failed());
  Stmt ins = db_->stmt(
           "INSERT INTO events(session_id, at, kind, model, question, text, note) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  ins.bind(1, session).bind(2, e.at).bind(3, e.kind).bind(4, cut(e.model, 40)).bind(5, cut(e.question, 4096))
      .bind(6, cut(e.text, MAX_EVENT_TEXT)).bind(7, cut(e.note, 4096));
  bool ok = ins.run() || db_->failed();
  std::int64_t id = ok ? sqlite3_last_insert_rowid(db_->handle) : 0;
  if (ok) {
    Stmt touch = db_->stmt("UPDATE sessions SET updated=max(updated, ?2) WHERE id=?1");
    ok = touch.bind(1, session).bind(2, e.at).run() || db_->failed();
  }
  return wrote(db_->finish(ok)) ? id : 0;
}

bool HistoryStore::append_text(std::int64_t event_id, std::string_view piece) {
  return append_texts({{event_id, piece}});
}

bool HistoryStore::append_texts(const std::vector<std::pair<std::int64_t, std::string_view>>& pieces) {
  if (!db_ || pieces.empty() || refused()) return false;
  const bool batch = pieces.size() > 1;
  if (batch && !db_->exec("BEGIN")) return wrote(db_->failed());
  bool ok = true;
  sqlite3_stmt* s = db_->append;
  for (const auto& [event_id, piece] : pieces) {
    sqlite3_bind_int64(s, 1, event_id);
    sqlite3_bind_text(s, 2, piece.data(), static_cast<int>(std::min(piece.size(), MAX_EVENT_TEXT)), SQLITE_STATIC);
    // Fails when the event is gone (its session deleted), or when there is no room.
    ok = sqlite3_step(s) == SQLITE_DONE || db_->failed();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (!ok) break;
  }
  return wrote(batch ? db_->finish(ok) : ok);
}

bool HistoryStore::update_text(std::int64_t event_id, std::string_view text, double now) {
  if (!db_ || event_id == 0 || refused()) return false;
  // The text, its pieces and the session's time in one commit.
  if (!db_->exec("BEGIN")) return wrote(db_->failed());
  Stmt up = db_->stmt("UPDATE events SET text=?2 WHERE id=?1");
  bool ok = up.bind(1, event_id).bind(2, cut(text, MAX_EVENT_TEXT)).run() || db_->failed();
  if (ok && sqlite3_changes(db_->handle) == 0) {
    db_->finish(false);  // the event is gone: nothing failed
    return false;
  }
  if (ok) {
    Stmt fold = db_->stmt("DELETE FROM pieces WHERE event_id=?1");
    ok = fold.bind(1, event_id).run() || db_->failed();
  }
  if (ok) {
    Stmt touch = db_->stmt(
               "UPDATE sessions SET updated=max(updated, ?2) WHERE id=(SELECT session_id FROM events WHERE id=?1)");
    ok = touch.bind(1, event_id).bind(2, now).run() || db_->failed();
  }
  return wrote(db_->finish(ok));
}

std::vector<HistorySession> HistoryStore::sessions(std::string_view query, std::size_t limit) {
  std::vector<HistorySession> out;
  if (!db_) return out;
  const bool search = !query.empty();
  // The preview is the first event text that matches (or the first text at all).
  Stmt q = db_->stmt(search ?
      "SELECT s.id, s.kind, s.ext_id, s.title, s.started, s.updated,"
      " (SELECT count(*) FROM events WHERE session_id=s.id),"
      " (SELECT CASE WHEN text LIKE ?1 ESCAPE '\\' THEN text WHEN question LIKE ?1 ESCAPE '\\' THEN question ELSE note END"
      "    FROM events WHERE session_id=s.id AND (text LIKE ?1 ESCAPE '\\' OR question LIKE ?1 ESCAPE '\\' OR note LIKE ?1 ESCAPE '\\')"
      "    ORDER BY id LIMIT 1)"
      " FROM sessions s WHERE s.title LIKE ?1 ESCAPE '\\' OR EXISTS(SELECT 1 FROM events WHERE session_id=s.id AND"
      "   (text LIKE ?1 ESCAPE '\\' OR question LIKE ?1 ESCAPE '\\' OR note LIKE ?1 ESCAPE '\\'))"
      "   OR EXISTS(SELECT 1 FROM pieces p JOIN events e ON e.id=p.event_id WHERE e.session_id=s.id AND"
      "   p.text LIKE ?1 ESCAPE '\\')"
      " ORDER BY s.updated DESC, s.id DESC LIMIT ?2" :
      "SELECT s.id, s.kind, s.ext_id, s.title, s.started, s.updated,"
      " (SELECT count(*) FROM events WHERE session_id=s.id),"
      " (SELECT text FROM events WHERE session_id=s.id AND text<>'' ORDER BY id LIMIT 1)"
      " FROM sessions s WHERE ?1 IS NOT NULL ORDER BY s.updated DESC, s.id DESC LIMIT ?2");
  q.bind(1, search ? contains_pattern(query) : std::string()).bind(2, static_cast<std::int64_t>(limit));
  while (q.row()) {
    HistorySession s{q.i64(0), q.text(1), q.text(2), q.text(3), q.real(4), q.real(5), q.i64(6), {}};
    std::string preview = q.text(7);
    if (search) {
      // Centre the preview on the match so the searched words show.
      std::string lower = preview, needle(query);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t at = lower.find(needle);
      if (at != std::string::npos && at > PREVIEW_CHARS / 3) {
        std::size_t from = at - PREVIEW_CHARS / 3;
        while (from < preview.size() && (static_cast<unsigned char>(preview[from]) & 0xC0) == 0x80) ++from;
        preview = "…" + preview.substr(from);
      }
    }
    s.preview = cut(preview, PREVIEW_CHARS);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<HistorySession> HistoryStore::session(std::int64_t id) {
  if (!db_) return std::nullopt;
  Stmt q = db_->stmt(
         "SELECT id, kind, ext_id, title, started, updated, (SELECT count(*) FROM events WHERE session_id=?1)"
         " FROM sessions WHERE id=?1");
  q.bind(1, id);
  if (!q.row()) return std::nullopt;
  return HistorySession{q.i64(0), q.text(1), q.text(2), q.text(3), q.real(4), q.real(5), q.i64(6), {}};
}

std::vector<HistoryEvent> HistoryStore::events(std::int64_t session) {
  std::vector<HistoryEvent> out;
  if (!db_) return out;
  Stmt q = db_->stmt("SELECT id, at, kind, model, question, text, note FROM events WHERE session_id=?1 ORDER BY id");
  q.bind(1, session);
  while (q.row()) out.push_back({q.i64(0), q.real(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6)});
  db_->add_pieces(out, session);
  return out;
}

bool HistoryStore::remove(std::int64_t session) {
  if (!db_ || refused()) return false;
  Stmt del = db_->stmt("DELETE FROM sessions WHERE id=?1");
  if (!del.bind(1, session).run()) return false;
  const bool removed = sqlite3_changes(db_->handle) > 0;
  db_->exec("PRAGMA incremental_vacuum");
  return removed;
}

std::uint64_t HistoryStore::used_bytes() {
  if (!db_) return 0;
  Stmt pages = db_->stmt("PRAGMA page_count");
  Stmt free_pages = db_->stmt("PRAGMA freelist_count");
  Stmt size = db_->stmt("PRAGMA page_size");
  if (!pages.row() || !free_pages.row() || !size.row()) return 0;
  const auto used = std::max<std::int64_t>(0, pages.i64(0) - free_pages.i64(0));
  return static_cast<std::uint64_t>(used) * static_cast<std::uint64_t>(size.i64(0)) + wal_bytes();
}

std::uint64_t HistoryStore::wal_bytes() const {
  if (!db_) return 0;
  std::filesystem::path wal = file_;
  wal += "-wal";
  std::error_code ec;
  const auto n = std::filesystem::file_size(wal, ec);
  return ec ? 0 : n;
}

int HistoryStore::prune(std::uint64_t max_bytes, std::int64_t keep) {
  if (!db_ || refused() || used_bytes() <= max_bytes) return 0;
  // The log counts too: it is copied back and cut before sessions go, and after each one.
  const auto cut_log = [this] { db_->truncate_log(); };
  cut_log();
  int removed = 0;
  while (used_bytes() > max_bytes) {
    {
      // Its statements are finished before the log is copied (a running one locks it).
      Stmt oldest = db_->stmt("SELECT id FROM sessions WHERE id<>?1 ORDER BY updated, id LIMIT 1");
      oldest.bind(1, keep);
      if (!oldest.row()) break;
      const std::int64_t id = oldest.i64(0);
      Stmt del = db_->stmt("DELETE FROM sessions WHERE id=?1");
      if (!del.bind(1, id).run()) break;
    }
    ++removed;
    db_->exec("PRAGMA incremental_vacuum");
    cut_log();
  }
  return removed;
}

}  // namespace orvalin::service
