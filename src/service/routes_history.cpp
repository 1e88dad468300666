// The history page and its API: list and search sessions, open one, export it as Markdown,
// delete it, and the history settings. Behind the access gate like every route: loopback and
// paired pages only.
#include "service/json_body.hpp"
#include "service/service.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <charconv>

namespace orvalin::service {
using net::Exchange;
using net::Response;
using Answer = asio::awaitable<std::optional<Response>>;

namespace {
// Passed to the store as the limit for one listing, so a history with more sessions than this
// gives a list of at most 500.
constexpr std::size_t MAX_LISTED_SESSIONS = 500;
// Compared with the size of the decoded text, so it counts UTF-8 bytes: 66 Chinese characters of
// three bytes (198) pass, 67 (201) are refused.
constexpr std::size_t MAX_QUERY_CHARS = 200;

// The "id" of a query string as a positive number. The parse must use up the whole text, so "12x"
// is refused because it stops at the x; an empty value, "+5", 0, a negative number and one too
// large for 64 bits are refused too.
std::optional<std::int64_t> id_param(std::string_view query) {
  auto text = net::query_param(query, "id");
  std::int64_t id = 0;
  if (!text || text->empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size() || id <= 0) return std::nullopt;
  return id;
}

// The fields shared by the session list, the running session and a single opened session; the
// latter two add "items" to this object.
json::object session_json(const HistorySession& s) {
  return {{"id", s.id},           {"kind", s.kind},       {"title", s.title}, {"started", s.started},
          {"updated", s.updated}, {"events", s.events},   {"preview", s.preview}};
}

// Sent by both the list and the settings routes, so a page reads the same members after loading
// and after a change. "enabled" comes from the preferences while "kept" comes from the recorder;
// "problem" is null when there is nothing to report.
json::object settings_json(HistoryKeeper& history) {
  const auto problem = history.problem();
  return {{"enabled", history.preferences().history_enabled},
          {"kept", history.recorder().kept()},
          {"max_mb", history.preferences().history_max_mb},
          {"used_bytes", history.store().used_bytes()},
          {"problem", problem ? json::value(*problem) : json::value(nullptr)}};
}

// RFC 5987's value form: letters, digits and a few marks as they are, every other byte %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be an invalid argument to isalnum and a
  // negative index into HEX. The letter é is the bytes C3 A9; C3 gives the digits 12 and 3, so the
  // whole becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
  }
  return out;
}

json::array items_json(const std::vector<HistoryEvent>& list) {
  json::array events;
  for (const auto& e : list) {
    events.push_back(json::object{{"id", e.id}, {"at", e.at}, {"kind", e.kind}, {"model", e.model},
                                  {"question", e.question}, {"text", e.text}, {"note", e.note}});
  }
  return events;
}

// The shared 404 for an id that is well formed but names no session; a malformed id is turned away
// earlier with a different answer.
Response not_found() { return net::detail_response(http::status::not_found, "No such session in the history"); }
}  // namespace

void register_history_routes(net::Router& router, HistoryKeeper& history) {
  router.add({http::verb::get}, "/api/history", [&history](Exchange& ex) -> Answer {
    std::string q = net::query_param(ex.query, "q").value_or("");
    if (q.size() > MAX_QUERY_CHARS) co_return unprocessable("q is longer than 200 bytes");
    json::array list;
    for (const auto& s : history.store().sessions(q, MAX_LISTED_SESSIONS)) list.push_back(session_json(s));
    json::object o = settings_json(history);
    o["sessions"] = std::move(list);
    co_return net::json_response(http::status::ok, o);
  });

  // The running session, as "/api/history/session" gives one: a page opened again (reloaded,
  // also after the program restarted) shows what this session said and answered so far. No
  // session yet: no items.
  router.add({http::verb::get}, "/api/history/current", [&history](Exchange&) -> Answer {
    // Zero means that no session is running, and the store is then not asked at all.
    const std::int64_t current = history.recorder().running_session();
    auto s = current ? history.store().session(current) : std::nullopt;
    json::object o{{"id", nullptr}, {"items", json::array()}};
    // An ordinary state for a page, so it gets status 200 with a null id and an empty list, not
    // the 404 of the route below. A running id that the store does not find ends here as well.
    if (!s) co_return net::json_response(http::status::ok, o);
    // Replaces the whole object, null id included, so "items" has to be set after this and not
    // before.
    o = session_json(*s);
    o["items"] = items_json(history.store().events(current));
    co_return net::json_response(http::status::ok, o);
  });

  router.add({http::verb::get}, "/api/history/session", [&history](Exchange& ex) -> Answer {
    auto id = id_param(ex.query);
    if (!id) co_return unprocessable("id must be a positive whole number");
    auto s = history.store().session(*id);
    if (!s) co_return not_found();
    json::object o = session_json(*s);
    o["items"] = items_json(history.store().events(*id));
    co_return net::json_response(http::status::ok, o);
  });

  router.add({http::verb::get}, "/api/history/export", [&history](Exchange& ex) -> Answer {
    auto id = id_param(ex.query);
    if (!id) co_return unprocessable("id must be a positive whole number");
    auto s = history.store().session(*id);
    if (!s) co_return not_found();
    Response res = net::text_response(http::status::ok, history_markdown(*s, history.store().events(*id)),
                                      "text/markdown; charset=utf-8");
    // The name as the user gave it (UTF-8 in filename*), with a plain fallback for old clients.
    const std::string name = history_file_name(*s);
    std::string plain;
    // One underscore for each byte outside ASCII, not for each character: "é.md" becomes "__.md"
    // here, while filename* carries the real name.
    for (unsigned char c : name) plain.push_back(c < 0x80 ? static_cast<char>(c) : '_');
    res.set(http::field::content_disposition,
            "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percent_encoded(name));
    res.set(http::field::cache_control, "no-store");
    co_return res;
  });

  router.add({http::verb::post}, "/api/history/delete", [&history](Exchange& ex) -> Answer {
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    const auto& body = std::get<json::object>(parsed);
    const auto* id = body.if_contains("id");
    // The body must hold a JSON integer; the text "5" is refused, although the query routes read
    // their id from text.
    if (!id || !id->is_int64() || id->get_int64() <= 0) co_return unprocessable("id must be a positive whole number");
    // A false result has two causes, told apart by asking for damage first. Without that order a
    // damaged store would be reported as a session that does not exist.
    if (!history.store().remove(id->get_int64())) {
      if (!history.store().damage().empty()) {
        co_return net::detail_response(http::status::service_unavailable,
                                       "The history file is damaged, so nothing is deleted from it; it is set aside "
                                       "and a new one started when Orvalin starts again.");
      }
      co_return not_found();
    }
    co_return net::json_response(http::status::ok, json::object{{"ok", true}});
  });

  router.add({http::verb::post}, "/api/history/settings", [&history](Exchange& ex) -> Answer {
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    const auto& body = std::get<json::object>(parsed);
    // Works on a copy, so a refused member leaves the current settings untouched even when an
    // earlier member was accepted. A member that is absent or null keeps its present value.
    Preferences next = history.preferences();
    if (const auto* e = body.if_contains("enabled"); e && !e->is_null()) {
      if (!e->is_bool()) co_return unprocessable("enabled must be true or false");
      next.history_enabled = e->get_bool();
    }
    if (const auto* m = body.if_contains("max_mb"); m && !m->is_null()) {
      // The integer check comes first because get_int64 needs that type; 5.0 is parsed as a double
      // and is refused. The bounds are cast to signed so that a negative number compares as
      // negative.
      if (!m->is_int64() || m->get_int64() < static_cast<std::int64_t>(MIN_HISTORY_MAX_MB) ||
          m->get_int64() > static_cast<std::int64_t>(MAX_HISTORY_MAX_MB))
        co_return unprocessable("max_mb must be a whole number from 1 to 102400");
      // Kept as 64 bits because the shift to bytes below needs them: the largest value, 102400,
      // becomes 107374182400 bytes.
      next.history_max_mb = static_cast<std::uint64_t>(m->get_int64());
    }
    std::string error;
    // Must succeed before the pruning below, so a choice that could not be saved deletes no
    // history. The copy is moved away here, so later lines read the preferences back from the
    // keeper.
    if (!history.change(std::move(next), error)) {
      co_return net::detail_response(http::status::internal_server_error, "The settings could not be saved: " + error);
    }
    // A smaller bound takes effect at once.
    history.store().prune(history.preferences().history_max_mb << 20, history.recorder().current_session());
    // Built after the pruning, so "used_bytes" is asked for once the new bound has been applied.
    co_return net::json_response(http::status::ok, settings_json(history));
  });
}

}  // namespace orvalin::service
