#include "service/history_recorder.hpp"

#include "base/clock.hpp"
#include "base/local_time.hpp"
#include "base/utf8.hpp"
#include "service/answer_event.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace orvalin::service {
namespace json = boost::json;

namespace {
// Answers being written at once; more means ends were lost, and the oldest are let go.
constexpr std::size_t MAX_OPEN_ANSWERS = 64;
// The size bound is checked every this many stored events (and at each new session).
constexpr unsigned BOUND_CHECK_EVERY = 64;
// A streaming answer's pieces are folded into its text every this many pieces.
constexpr unsigned FOLD_EVERY = 64;
// A meeting answer's stream is read event by event; an event longer than this is dropped.
constexpr std::size_t MAX_SSE_EVENT = 1 << 20;

std::string member_text(const json::object& o, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const auto* v = o.if_contains(n); v && v->is_string()) return std::string(v->get_string());
  }
  return {};
}

std::string local_title(const char* what, double unix_seconds) {
  std::tm tm{};
  char buf[64] = "";
  if (clock::to_local_tm(static_cast<std::time_t>(unix_seconds), tm)) std::strftime(buf, sizeof buf, " %Y-%m-%d %H:%M", &tm);
  return std::string(what) + buf;
}
}  // namespace

HistoryRecorder::~HistoryRecorder() = default;

void HistoryRecorder::use_executor(boost::asio::any_io_executor executor, std::chrono::milliseconds batch,
                                   std::chrono::milliseconds retry) {
  timer_.emplace(std::move(executor));
  batch_ = batch;
  retry_ = retry;
}

void HistoryRecorder::set_enabled(bool on) {
  enabled_ = on;
  if (!on) {
    gathered_.clear();
    open_answers_.clear();
    meetings_.clear();
    unsaved_.clear();
    unsaved_bytes_ = 0;
  }
}

std::string HistoryRecorder::problem() const {
  std::string p;
  if (!store_.damage().empty()) {
    p = "the history file is damaged (" + store_.damage() +
        "): nothing more is stored in it, and it is set aside and a new one started when Orvalin starts again";
  } else if (failing_ || let_go_) {
    p = "storing failed (" + failure_ + ")";
  } else {
    return {};
  }
  const std::size_t waiting = unsaved_.size() + open_answers_.size() + meetings_.size();
  if (waiting && store_.damage().empty()) {
    p += "; " + std::to_string(waiting) + " events wait in memory and are written when storing works again";
  }
  if (let_go_) p += "; " + std::to_string(let_go_) + " could not be kept";
  return p;
}

bool HistoryRecorder::kept() const {
  if (!enabled() || failing_ || !unsaved_.empty() || !store_.damage().empty()) return false;
  const auto stored = [](const auto& open) { return !open.second.pending; };
  return std::all_of(open_answers_.begin(), open_answers_.end(), stored) &&
         std::all_of(meetings_.begin(), meetings_.end(), stored);
}

void HistoryRecorder::noted() {
  const std::string& error = store_.write_error();
  if (!error.empty()) {
    failure_ = error;
    if (!failing_) {
      failing_ = true;
      // A damaged file was told by the store when it was found.
      if (store_.damage().empty()) {
        log::warning("⚠️ History: storing failed (" + error + "); what is not stored waits in memory (up to " +
                     std::to_string(MAX_UNSAVED_BYTES >> 20) + " MiB) and is written when storing works again");
      }
    }
  } else if (failing_ && unsaved_.empty()) {
    failing_ = false;
    log::info("History: storing works again; everything that waited is stored" +
              (let_go_ ? " but " + std::to_string(let_go_) + " events that could not be kept" : std::string()));
    let_go_ = 0;
  }
}

void HistoryRecorder::keep_unsaved(const SessionRef& session, std::int64_t event_id, HistoryEvent e) {
  unsaved_bytes_ += e.text.size() + e.question.size() + e.note.size();
  unsaved_.push_back({session, event_id, std::move(e)});
  while (unsaved_bytes_ > MAX_UNSAVED_BYTES && unsaved_.size() > 1) {
    const auto& old = unsaved_.front().event;
    unsaved_bytes_ -= old.text.size() + old.question.size() + old.note.size();
    unsaved_.pop_front();
    ++let_go_;
  }
  schedule();
}

void HistoryRecorder::retry_unsaved() {
  last_retry_ = std::chrono::steady_clock::now();
  while (!unsaved_.empty()) {
    Unsaved& u = unsaved_.front();
    bool ok;
    if (u.event_id) {
      ok = store_.update_text(u.event_id, u.event.text, clock::unix_seconds());
    } else {
      const std::int64_t session = resolve(u.session);
      ok = session && store_.add_event(session, u.event) != 0;
    }
    if (!ok && !store_.write_error().empty()) break;  // still failing: try again later
    // Stored, or its session is gone (deleted from the history page meanwhile).
    unsaved_bytes_ -= u.event.text.size() + u.event.question.size() + u.event.note.size();
    unsaved_.pop_front();
  }
  noted();
}

void HistoryRecorder::forget_pieces(std::int64_t event_id) { gathered_.erase(event_id); }

void HistoryRecorder::flush_pieces() {
  if (gathered_.empty()) return;
  std::vector<std::pair<std::int64_t, std::string_view>> batch;
  for (auto& [id, g] : gathered_) {
    if (g.text->size() > g.stored->length) batch.emplace_back(id, std::string_view(*g.text).substr(g.stored->length));
  }
  bool ok = batch.empty() || store_.append_texts(batch);
  if (!ok && store_.write_error().empty()) {
    // One of them is gone (its session deleted): the others one by one.
    for (auto& [id, piece] : batch) {
      Gathered& g = gathered_.at(id);
      if (store_.append_text(id, piece)) {
        g.stored->length = g.text->size();
        ++g.stored->pieces;
      }
    }
    ok = store_.write_error().empty();
  } else if (ok) {
    for (auto& [id, piece] : batch) {
      Gathered& g = gathered_.at(id);
      g.stored->length = g.text->size();
      ++g.stored->pieces;
    }
  }
  if (ok) gathered_.clear();
  noted();
}

void HistoryRecorder::flush() {
  flush_pieces();
  if (!unsaved_.empty()) retry_unsaved();
}

void HistoryRecorder::finish() {
  flush();
  finished_ = true;
  if (timer_) timer_->cancel();
  if (const std::size_t left = unsaved_.size() + open_answers_.size() + meetings_.size(); left && !kept()) {
    log::warning("⚠️ History: " + std::to_string(left) + " events could not be stored before the stop (" + problem() + ")");
  }
}

void HistoryRecorder::schedule() {
  if (finished_) return;
  if (!timer_) {
    // No loop to wait on: pieces go at once, retries at most once per interval.
    flush_pieces();
    if (!unsaved_.empty() && std::chrono::steady_clock::now() - last_retry_ >= retry_) retry_unsaved();
    return;
  }
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_->expires_after(failing_ ? retry_ : batch_);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // the recorder is going away
    timer_armed_ = false;
    flush();
    if (!gathered_.empty() || !unsaved_.empty()) schedule();
  });
}

void HistoryRecorder::interview_bound(std::string_view session_id, std::string_view title) {
  resume_looked_ = true;  // a bound session is the running one
  if (!title.empty()) current_title_ = std::string(title);
  if (current_ext_ == session_id) return;
  // Remembered even while off, so what follows a later switch-on goes to this session. The
  // session itself is made with the first thing stored in it: a page that stores nothing (a
  // visit to the meeting page) leaves no empty session behind.
  current_ext_ = std::string(session_id);
  current_title_ = std::string(title);
  current_ = 0;
  flush_pieces();
  gathered_.clear();
  open_answers_.clear();
  if (enabled()) keep_in_bound();
}

void HistoryRecorder::resume_last_session() {
  // The bound session lives as long as the program; a restarted one knows none until the page
  // binds it again (it does when it sees the restart). What it hears and answers meanwhile, and
  // what a page reloaded meanwhile shows, belong to the session it was writing when it stopped,
  // if that was moments ago; an older one was over.
  if (resume_looked_ || !current_ext_.empty() || !store_.is_open()) return;
  resume_looked_ = true;
  const auto last = store_.latest_session("interview");
  const double since = clock::unix_seconds() - std::chrono::duration<double>(RESUME_WITHIN).count();
  if (!last || last->updated < since) return;
  current_ = last->id;
  current_ext_ = last->ext_id;
  current_title_ = last->title;
}

std::int64_t HistoryRecorder::running_session() {
  resume_last_session();
  if (!current_ && !current_ext_.empty()) current_ = store_.find_session("interview", current_ext_);
  return current_;
}

HistoryRecorder::SessionRef HistoryRecorder::interview_ref() {
  resume_last_session();
  if (current_) return {current_, "interview", current_ext_, current_title_};
  // Events before any page bound a session (a phone asking on its own) still have a home.
  const double now = clock::unix_seconds();
  if (current_ext_.empty()) current_ext_ = "started-" + std::to_string(static_cast<long long>(now * 1000));
  return {0, "interview", current_ext_, current_title_.empty() ? local_title("Interview", now) : current_title_};
}

std::int64_t HistoryRecorder::resolve(SessionRef& s) {
  if (s.id) return s.id;
  if (s.kind == "interview" && s.ext_id == current_ext_ && current_) return s.id = current_;
  s.id = store_.begin_session(s.kind, s.ext_id, s.title, clock::unix_seconds());
  noted();
  if (s.id && s.kind == "interview" && s.ext_id == current_ext_) current_ = s.id;
  return s.id;
}

std::int64_t HistoryRecorder::interview_session() {
  SessionRef s = interview_ref();
  return resolve(s);
}

std::int64_t HistoryRecorder::add(SessionRef& session, const HistoryEvent& e) {
  const std::int64_t sid = resolve(session);
  if (!sid) return 0;
  std::int64_t id = store_.add_event(sid, e);
  if (!id && store_.write_error().empty() && sid == current_) {
    // The session was deleted from the history page while in use: it starts again.
    current_ = 0;
    gathered_.clear();
    open_answers_.clear();
    session = interview_ref();
    if (resolve(session)) id = store_.add_event(session.id, e);
  }
  noted();
  if (++since_bound_check_ >= BOUND_CHECK_EVERY) keep_in_bound();
  return id;
}

void HistoryRecorder::keep_in_bound() {
  since_bound_check_ = 0;
  store_.prune(max_bytes_, current_);
}

void HistoryRecorder::store_text(std::int64_t& event_id, StoredText& stored, const std::string& text, bool whole,
                                 std::optional<HistoryEvent>& pending, SessionRef& session) {
  if (!event_id) {
    // Its first insert failed: it is inserted whole (with the text so far) once storing works.
    if (!pending) return;
    HistoryEvent e = *pending;
    e.text = text;
    const std::int64_t sid = resolve(session);
    event_id = sid ? store_.add_event(sid, e) : 0;
    noted();
    if (!event_id) {
      if (whole) keep_unsaved(session, 0, std::move(e));
      return;
    }
    pending.reset();
    stored = {text.size(), 0, false};
    return;
  }
  const bool continues = !stored.rewritten && text.size() >= stored.length;
  if (continues && text.size() == stored.length && (stored.pieces == 0 || !whole)) return;  // nothing new
  if (continues && !whole) {
    if (stored.length >= MAX_EVENT_TEXT) return;  // the store keeps no more; the end writes it whole
    if (stored.pieces < FOLD_EVERY) {
      gathered_[event_id] = {&stored, &text};
      if (!timer_ || failing_) {
        // At once (or, while failing, at the next retry, which the schedule makes).
        if (!failing_) flush_pieces();
        else schedule();
      } else {
        schedule();
      }
      return;
    }
  }
  // Whole: the answer ended, its text changed other than at the end, or enough pieces piled up.
  forget_pieces(event_id);
  if (store_.update_text(event_id, text, clock::unix_seconds())) {
    stored = {text.size(), 0, false};
  } else if (whole && !store_.write_error().empty()) {
    keep_unsaved(session, event_id, HistoryEvent{event_id, clock::unix_seconds(), {}, {}, {}, text, {}});
  }
  noted();
}

// `text` becomes `full`; what is stored of it is marked when `full` does not continue it.
void HistoryRecorder::replace_text(std::string& text, StoredText& stored, std::string full) {
  if (full.size() < stored.length || full.compare(0, stored.length, text, 0, stored.length) != 0) stored.rewritten = true;
  text = std::move(full);
}

void HistoryRecorder::question(std::string_view text, std::string_view model) {
  if (!enabled() || text.empty()) return;
  HistoryEvent e{0, clock::unix_seconds(), "question", std::string(model), {}, std::string(text), {}};
  SessionRef session = interview_ref();
  if (!add(session, e) && !store_.write_error().empty()) keep_unsaved(session, 0, std::move(e));
}

void HistoryRecorder::observe(const json::object& event) {
  if (!enabled()) return;
  const std::string type = member_text(event, {"type"});
  if (type == "voice_recognition") {
    if (const auto* f = event.if_contains("final"); f && f->is_bool() && !f->get_bool()) return;
    std::string text = member_text(event, {"text"});
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    // Who was heard ("system": the other party, "microphone": the user) goes in the note.
    HistoryEvent e{0, clock::unix_seconds(), "heard", {}, {}, std::move(text), member_text(event, {"audio_source"})};
    SessionRef session = interview_ref();
    if (!add(session, e) && !store_.write_error().empty()) keep_unsaved(session, 0, std::move(e));
    return;
  }
  // The answer server's answers: a start, pieces, an end (or an error), sharing an id; read as
  // the pages read them.
  const std::optional<AnswerEvent> answer = read_answer_event(event);
  if (!answer || !answer->id) return;
  const std::string& key = *answer->id;
  auto it = open_answers_.find(key);
  if (it == open_answers_.end()) {
    if (open_answers_.size() >= MAX_OPEN_ANSWERS) {
      forget_pieces(open_answers_.begin()->second.event_id);
      open_answers_.erase(open_answers_.begin());
    }
    HistoryEvent e{0, clock::unix_seconds(), "answer", answer->model, answer->question.value_or(""), {}, {}};
    SessionRef session = interview_ref();
    const std::int64_t id = add(session, e);
    OpenAnswer open{id, session, {}, {}, {}};
    if (!id && !store_.write_error().empty()) open.pending = std::move(e);
    it = open_answers_.emplace(key, std::move(open)).first;
  }
  OpenAnswer& a = it->second;
  if (answer->error) {
    a.text += (a.text.empty() ? "" : "\n\n") + std::string("(error) ") + *answer->error;
  } else {
    if (answer->delta && a.text.size() < MAX_EVENT_TEXT) a.text += *answer->delta;
    if (answer->full && (answer->done || answer->full->size() >= a.text.size())) replace_text(a.text, a.stored, *answer->full);
  }
  store_text(a.event_id, a.stored, a.text, answer->done, a.pending, a.session);
  if (answer->done) {
    forget_pieces(a.event_id);
    open_answers_.erase(it);
  }
}

void HistoryRecorder::cut_off(std::string_view reason) {
  for (auto& [key, a] : open_answers_) {
    a.text += (a.text.empty() ? "" : "\n\n") + std::string("(cut off: ") + std::string(reason) + ")";
    store_text(a.event_id, a.stored, a.text, true, a.pending, a.session);
    forget_pieces(a.event_id);
  }
  open_answers_.clear();
}

std::int64_t HistoryRecorder::meeting_answer_begin(std::string_view meeting_id, std::string_view note) {
  if (!enabled()) return 0;
  const double now = clock::unix_seconds();
  MeetingStream m;
  m.session = {0, "meeting", std::string(meeting_id), local_title("Meeting", now)};
  HistoryEvent e{0, now, "meeting_answer", {}, {}, {}, std::string(note)};
  m.event_id = add(m.session, e);
  if (!m.event_id && !store_.write_error().empty()) m.pending = std::move(e);
  if (!m.event_id && !m.pending) return 0;  // its meeting was deleted meanwhile, or the store is closed
  if (meetings_.size() >= MAX_OPEN_ANSWERS) {
    forget_pieces(meetings_.begin()->second.event_id);
    meetings_.erase(meetings_.begin());
  }
  meetings_.emplace(++last_meeting_handle_, std::move(m));
  return last_meeting_handle_;
}

void HistoryRecorder::meeting_answer_data(std::int64_t handle, std::string_view bytes) {
  auto it = meetings_.find(handle);
  if (it == meetings_.end()) return;
  MeetingStream& m = it->second;
  // Lines may end in CRLF; without the CRs an event ends at the first blank line.
  for (char c : bytes) {
    if (c != '\r') m.partial.push_back(c);
  }
  std::size_t end;
  while ((end = m.partial.find("\n\n")) != std::string::npos) {
    std::string block = m.partial.substr(0, end);
    m.partial.erase(0, end + 2);
    std::string data;
    std::size_t pos = 0;
    while (pos < block.size()) {
      std::size_t nl = block.find('\n', pos);
      std::string_view line(block.data() + pos, (nl == std::string::npos ? block.size() : nl) - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += line;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    boost::system::error_code ec;
    json::value v = json::parse(data, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.get_object();
    if (const auto* d = o.if_contains("delta"); d && d->is_string() && m.text.size() < MAX_EVENT_TEXT) m.text += d->get_string();
    std::string full = member_text(o, {"full_text", "answer", "text"});
    if (!full.empty() && full.size() >= m.text.size()) replace_text(m.text, m.stored, std::move(full));
  }
  if (m.partial.size() > MAX_SSE_EVENT) m.partial.clear();
  store_text(m.event_id, m.stored, m.text, false, m.pending, m.session);
}

void HistoryRecorder::meeting_answer_end(std::int64_t handle) {
  auto it = meetings_.find(handle);
  if (it == meetings_.end()) return;
  MeetingStream& m = it->second;
  store_text(m.event_id, m.stored, m.text, true, m.pending, m.session);
  forget_pieces(m.event_id);
  meetings_.erase(it);
}

namespace {
bool starts_with_scheme(std::string_view rest, std::string_view scheme) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '<' || rest[i] == '\t')) ++i;
  if (rest.size() - i < scheme.size()) return false;
  for (std::size_t k = 0; k < scheme.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(rest[i + k])) != scheme[k]) return false;
  }
  return true;
}

bool unsafe_link(std::string_view rest) {
  return starts_with_scheme(rest, "javascript:") || starts_with_scheme(rest, "vbscript:") ||
         starts_with_scheme(rest, "data:");
}
}  // namespace

// Text of the history as Markdown that renders no HTML of its own and no script link: outside
// code, "<" and "&" are written as entities (so a tag or an autolink shows as text), and a link
// or a link definition whose target is javascript:, vbscript: or data: points nowhere ("#").
// Code (fenced blocks and `spans`) is left as it was: it renders literally anyway.
std::string safe_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool fenced = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const std::size_t first = line.find_first_not_of(" \t");
    const std::string_view lead = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      fenced = !fenced;
      out += line;
    } else if (fenced) {
      out += line;
    } else {
      // A link definition "[label]: target".
      if (lead.starts_with('[')) {
        const std::size_t close = lead.find("]:");
        if (close != std::string_view::npos && unsafe_link(lead.substr(close + 2))) {
          line = line.substr(0, first + close + 2);
          out += std::string(line) + " #";
          line = {};
        }
      }
      bool code = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '`') code = !code;
        if (!code && c == '<') {
          out += "&lt;";
        } else if (!code && c == '&') {
          out += "&amp;";
        } else if (!code && c == '(' && i > 0 && line[i - 1] == ']' && unsafe_link(line.substr(i + 1))) {
          // [text](javascript:...): the target up to its closing parenthesis becomes "#".
          std::size_t end = i + 1;
          for (int depth = 1; end < line.size(); ++end) {
            if (line[end] == '(') ++depth;
            if (line[end] == ')' && --depth == 0) break;
          }
          out += "(#)";
          i = end;
        } else {
          out += c;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

std::string history_markdown(const HistorySession& s, const std::vector<HistoryEvent>& stored) {
  // Every text comes from outside (the answer server, what was heard): none renders as HTML.
  std::vector<HistoryEvent> events = stored;
  for (auto& e : events) {
    e.text = safe_markdown(e.text);
    e.question = safe_markdown(e.question);
    e.note = safe_markdown(e.note);
  }
  std::string md = "# " + safe_markdown(s.title) + "\n\n";
  auto quote = [](const std::string& text) {
    std::string out = "> ";
    for (char c : text) {
      out += c;
      if (c == '\n') out += "> ";
    }
    return out + "\n\n";
  };
  auto when = [](double at) {
    std::tm tm{};
    char buf[32] = "";
    if (clock::to_local_tm(static_cast<std::time_t>(at), tm)) std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf);
  };
  // An answer carries the question it answers, and the question asked from a page is kept as an
  // item of its own next to it (before or after, as the server's start and the page's request
  // crossed): such a question is written once, with its answer.
  const auto answered_beside = [&](std::size_t i) {
    for (std::size_t j : {i - 1, i + 1}) {
      if (j < events.size() && events[j].kind == "answer" && events[j].question == events[i].text) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const HistoryEvent& e = events[i];
    const std::string who = e.model == "claude" ? "Claude" : "ChatGPT";
    if (e.kind == "heard") {
      const std::string speaker = e.note == "system" ? " · Them" : e.note == "microphone" ? " · You" : "";
      md += "**" + when(e.at) + " · heard" + speaker + "**\n\n" + quote(e.text);
    } else if (e.kind == "question") {
      if (!answered_beside(i)) md += "**" + when(e.at) + " · asked " + who + "**\n\n" + quote(e.text);
    } else if (e.kind == "answer") {
      md += "## " + when(e.at) + " · " + who + " answered\n\n";
      if (!e.question.empty()) md += quote(e.question);
      md += e.text + "\n\n";
    } else if (e.kind == "meeting_answer") {
      md += "## " + when(e.at) + " · meeting answer\n\n";
      if (!e.note.empty()) md += "*Note:* " + e.note + "\n\n";
      md += e.text + "\n\n";
    }
  }
  return md;
}

std::string history_file_name(const HistorySession& s) {
  // The title as a file name: letters, digits and a few marks kept (UTF-8 letters too), any run
  // of anything else one hyphen; then the day the session started.
  std::string name;
  for (unsigned char c : s.title) {
    const bool keep = std::isalnum(c) || c >= 0x80 || c == '-' || c == '_' || c == '.';
    if (keep) name.push_back(static_cast<char>(c));
    else if (!name.empty() && name.back() != '-') name.push_back('-');
  }
  while (!name.empty() && (name.back() == '-' || name.back() == '.')) name.pop_back();
  while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.erase(0, 1);
  name = std::string(utf8::truncate_bytes(name, 80));
  std::tm tm{};
  char day[16] = "";
  if (clock::to_local_tm(static_cast<std::time_t>(s.started), tm)) std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  const std::string date(day);
  if (name.empty()) name = s.kind == "meeting" ? "Meeting" : "Interview";
  // A title made of the date already ("Interview 2026-12-19 15:59") keeps it once.
  if (!date.empty() && name.find(date) == std::string::npos) name += "-" + date;
  return name + ".md";
}

}  // namespace orvalin::service
