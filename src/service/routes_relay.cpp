// Text and screenshot relays: questions and stored screenshots go to the answer server through
// the link; uploads from the screenshot worker are stored and previewed on every page.
#include "service/relay.hpp"
#include "base/names.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/server_bridge.hpp"
#include "net/multipart.hpp"
#include "platform/processes.hpp"
#include "service/json_body.hpp"
#include "service/service.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>

namespace orvalin::service {
namespace fs = std::filesystem;
using net::Exchange;
using net::Response;
using Answer = asio::awaitable<std::optional<Response>>;

namespace {

// Uploads keep only these extensions, so a stored file is never served as a page or script.
constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"};

// Takes the object by value, so a caller can pass a braced literal or move in an object it has
// already built.
Response ok_object(json::object o) { return net::json_response(http::status::ok, o); }

// The relays return this before they touch the link, because `session.link()` is dereferenced
// straight after the check.
Response not_connected() {
  return net::detail_response(http::status::service_unavailable, "Server not connected, please wait");
}

// For a link that was up but whose send returned false. The status is the same as for a missing
// link; only the text differs.
Response send_failed() { return net::detail_response(http::status::service_unavailable, "Failed to send to server"); }

// "client_ts": a number or null; sets `bad` for anything else.
std::optional<double> optional_number(const json::object& o, const char* name, bool& bad) {
  // `bad` is set here but never cleared, so a caller can read several members with one flag and
  // test it once at the end.
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    bad = true;
    return std::nullopt;
  }
  // Integers are accepted as well as fractions: 5 in the body becomes 5.0.
  return v->to_number<double>();
}

// One checked relay question. `final` stays true when the body leaves it out.
struct AsrText {
  std::string text;
  bool final = true;
  std::optional<double> client_ts;
  std::optional<std::string> client_msg_id;
};

// Returns either the checked members or the finished refusal, so the caller tests for a Response
// first and sends it on unchanged.
std::variant<AsrText, Response> read_asr_text(const net::Request& req) {
  auto parsed = parse_object_body(req);
  if (auto* r = std::get_if<Response>(&parsed)) return std::move(*r);
  const auto& o = std::get<json::object>(parsed);
  AsrText a;
  const auto* text = o.if_contains("text");
  if (!text || !text->is_string()) return unprocessable("text is required and must be text");
  a.text = std::string(text->get_string());
  // An explicit null is refused here, unlike for "client_ts", where null counts as absent.
  if (const auto* f = o.if_contains("final")) {
    if (!f->is_bool()) return unprocessable("final must be a boolean");
    a.final = f->get_bool();
  }
  bool bad = false;
  a.client_ts = optional_number(o, "client_ts", bad);
  a.client_msg_id = optional_text(o, "client_msg_id", bad);
  if (bad) return unprocessable("client_ts must be a number and client_msg_id text");
  return a;
}

// Both text relays: strip, refuse, send through the link.
Answer relay_text(SessionController& session, HistoryRecorder& history, const net::Request& req, bool claude) {
  auto parsed = read_asr_text(req);
  if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
  auto& a = std::get<AsrText>(parsed);
  // An owned string, because it is used again for the history after the send has suspended this
  // coroutine.
  const std::string trimmed(text::trim_unicode_space(a.text));
  if (trimmed.empty()) co_return net::detail_response(http::status::bad_request, "Text cannot be empty");
  // Nothing suspends between this check and the dereference below, so the loop cannot run other
  // work that takes the link down in between.
  if (!session.link_up()) co_return not_connected();
  core::ServerBridge& bridge = *session.link();
  bool sent;
  if (claude) sent = co_await bridge.send_claude_text(trimmed, a.final, a.client_ts, a.client_msg_id);
  else sent = co_await bridge.send_asr_text(trimmed, a.final, a.client_ts, a.client_msg_id);
  if (!sent) co_return send_failed();
  // Recorded only after the send succeeded, so a question that never left does not appear in the
  // history.
  history.question(trimmed, claude ? "claude" : "chatgpt");
  co_return ok_object({{"ok", true}});
}

// Writes beside the target and renames over it, so a failed write never leaves a partial file
// under the screenshot's name.
bool write_whole(const fs::path& target, const std::string& data, std::string& error) {
  // The temporary file lies in the target's own folder, so the rename stays on one file system.
  // The process id keeps two running programs from writing to the same temporary name.
  fs::path tmp = target;
  tmp += ".part-" + std::to_string(platform::current_pid());
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing brings out errors still waiting in the buffer; the one test below then covers a
    // failed open, write or flush.
    out.flush();
    if (!out) {
      error = "write failed";
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    // The message is taken first, because the removal on the next line overwrites `ec`.
    error = ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Checks the form, derives an id from the clock, stores the bytes, then gives the same preview
// object to the pages and to the uploader.
Answer upload_screenshot(PageHub& pages, const fs::path& folder, Exchange& ex) {
  std::string why;
  auto parts = net::parse_multipart(ex.req[http::field::content_type], ex.req.body(), &why);
  if (!parts) co_return unprocessable("A multipart form with a file part is required: " + why);
  const net::MultipartPart* file = net::find_part(*parts, "file");
  if (!file) co_return unprocessable("A multipart form with a file part is required");
  const std::string declared = file->content_type.value_or("");
  // With position 0, `rfind` tests only the beginning: "image/png" passes and "text/image/" does
  // not. A part without a content type counts as "" and is refused.
  if (declared.rfind("image/", 0) != 0)
    co_return net::detail_response(http::status::bad_request, "Only image files are accepted");

  // One clock reading feeds both the id and the preview's timestamp, so the two agree.
  const auto now = clock::now();
  const double t = clock::unix_seconds(now);
  // Two uploads in the same millisecond must not share a name (the second would replace the
  // first): a taken id gets a number.
  const std::string stamp = "shot-" + std::to_string(clock::unix_milliseconds(now));
  std::string id = stamp;
  // The search ignores the extension, so a .png and a .jpg from the same millisecond still get
  // different ids: the second ends in "-2", the third in "-3". Nothing suspends between this
  // search and the write, so another upload on the loop cannot claim the id meanwhile.
  for (int n = 2; find_screenshot(folder, id); ++n) id = stamp + "-" + std::to_string(n);
  const std::string name = id + stored_extension(file->filename.value_or(""));
  const fs::path path = folder / name;
  std::string error;
  if (!write_whole(path, file->data, error)) {
    log::error("❌ Failed to save screenshot " + path.string() + ": " + error);
    co_return net::detail_response(http::status::internal_server_error, "Failed to save screenshot");
  }
  log::info("✅ Screenshot saved: " + path.string());

  json::object preview;
  preview["type"] = "screenshot_preview";
  preview["id"] = id;
  preview["url"] = "/static/screenshots/" + name;
  preview["timestamp"] = t;
  // Sent before the next line moves the object into the reply.
  pages.send(preview);
  co_return ok_object(std::move(preview));
}

// Sends a screenshot that is already stored: the body carries its id, and the file is looked up in
// the folder.
Answer screenshot_send(SessionController& session, const fs::path& folder, const net::Request& req) {
  auto parsed = parse_object_body(req);
  if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
  const auto& o = std::get<json::object>(parsed);
  const auto* idv = o.if_contains("id");
  if (!idv || !idv->is_string()) co_return unprocessable("id is required and must be text");
  const std::string id(idv->get_string());
  bool bad = false;
  auto prompt = optional_text(o, "prompt", bad);
  auto client_ts = optional_number(o, "client_ts", bad);
  auto client_msg_id = optional_text(o, "client_msg_id", bad);
  if (bad) co_return unprocessable("prompt and client_msg_id must be text, client_ts a number");

  // Checked before the folder is searched, so a missing link is reported even when the id is
  // unknown.
  if (!session.link_up()) co_return not_connected();
  auto found = find_screenshot(folder, id);
  if (!found) co_return net::detail_response(http::status::not_found, "Screenshot file not found");
  if (!co_await session.link()->send_screenshot(*found, prompt, id, client_ts, client_msg_id))
    co_return send_failed();
  co_return ok_object({{"ok", true}, {"shot_id", id}});
}

}  // namespace

// Finds the stored file for an id whatever its extension: "shot-1" matches "shot-1.png", but
// neither "shot-12.png" nor "shot-1-2.png".
std::optional<fs::path> find_screenshot(const fs::path& folder, std::string_view id) {
  // Ids come from request bodies, so separators, NUL and ".." are refused before the folder is
  // read. The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::nullopt;
  std::error_code ec;
  // The error-code overloads make a missing or unreadable folder end the loop with no match
  // instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first: it requires at least one character after the dot and keeps
    // `name[id.size()]` within the name.
    if (name.size() <= id.size() + 1 || name.compare(0, id.size(), id) != 0 || name[id.size()] != '.') continue;
    std::error_code sec;
    // `symlink_status` does not follow links, so a symbolic link in the folder is passed over.
    if (fs::is_regular_file(it->symlink_status(sec)) && !sec) return it->path();
  }
  return std::nullopt;
}

// Takes only the extension from the client's file name: "C:\pics\A.PNG" gives ".png", while
// "notes.html" and "photo" give ".jpg".
std::string stored_extension(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const auto dot = filename.rfind('.');
  // No suffix: no dot, a name that only starts with a dot, or a name ending in a dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return ".jpg";
  const std::string ext = text::ascii_lower(filename.substr(dot));
  if (std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), ext) == IMAGE_EXTENSIONS.end()) return ".jpg";
  return ext;
}

// The handlers hold the session, history and pages by reference, so these must outlive the router;
// the folder path is copied.
void register_relay_routes(net::Router& router, SessionController& session, HistoryRecorder& history, PageHub& pages,
                           const fs::path& screenshot_dir) {
  router.add({http::verb::post}, "/api/asr_text",
             [&session, &history](Exchange& ex) { return relay_text(session, history, ex.req, false); });
  router.add({http::verb::post}, "/api/claude_text",
             [&session, &history](Exchange& ex) { return relay_text(session, history, ex.req, true); });
  router.add({http::verb::post}, "/api/screenshot",
             [&pages, screenshot_dir](Exchange& ex) { return upload_screenshot(pages, screenshot_dir, ex); });
  router.add({http::verb::post}, "/api/screenshot_send",
             [&session, screenshot_dir](Exchange& ex) { return screenshot_send(session, screenshot_dir, ex.req); });
}

}  // namespace orvalin::service
