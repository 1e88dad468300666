// Pages, the static folders, the phone address and forgetting paired phones.
#include "service/service.hpp"
#include "net/http_util.hpp"
#include "base/names.hpp"

#include <boost/beast/http.hpp>

#include <fstream>
#include <sstream>

namespace orvalin::service {
namespace fs = std::filesystem;
using net::Exchange;
using net::Response;

namespace {
// Files are read whole into memory before sending, so this bounds one reply; a file of exactly
// 67108864 bytes is still served.
constexpr std::uintmax_t MAX_SERVED_FILE_BYTES = 64ull * 1024 * 1024;

std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  // Turns away folders and devices as well as absent files; the callers see one nullopt for every
  // cause.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec || size > MAX_SERVED_FILE_BYTES) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set_nocache(Response& res) {
  res.set(http::field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::expires, "0");
}

}  // namespace

// The file under `root` named by the URL path remainder, or nullopt when the remainder is not a
// plain relative path that stays inside `root` (encoded dots, backslashes, absolute paths, NULs and
// symlinks leading out are all refused).
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view url_rest) {
  // Decoding comes before every check, so "%2e%2e" is already ".." when the segments are compared.
  auto decoded = net::percent_decode(url_rest);
  if (!decoded || decoded->empty()) return std::nullopt;
  // On Windows a backslash separates folders too, and the loop below splits at "/" only.
  if (decoded->find('\\') != std::string::npos) return std::nullopt;
  fs::path rel;
  size_t pos = 0;
  const std::string& d = *decoded;
  if (d.front() == '/') return std::nullopt;
  // Runs once more when the position equals the size, so the empty segment after a trailing slash
  // is seen: "css/" and "a//b" are refused, "css/site.css" gives two segments.
  while (pos <= d.size()) {
    size_t slash = d.find('/', pos);
    std::string seg = d.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    rel /= seg;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::error_code ec;
  // The root is resolved as well; a root reached through a link would otherwise never match the
  // resolved target.
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Follows links and needs the file to exist, so an absent file ends here as nullopt.
  fs::path target = fs::canonical(canon_root / rel, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: "static-old" does not count as inside
  // "static". The root must be used up completely for the target to lie within it.
  auto [r, t] = std::mismatch(canon_root.begin(), canon_root.end(), target.begin(), target.end());
  if (r != canon_root.end()) return std::nullopt;
  return target;
}

namespace {
// The handler owns its prefix and root, since it is called long after registration. The prefix
// must be the one it is registered under, because its length is cut from the path.
net::Handler folder_handler(std::string prefix, fs::path root) {
  return [prefix = std::move(prefix), root = std::move(root)](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    std::string_view rest = std::string_view(ex.path).substr(prefix.size());
    auto file = resolve_inside(root, rest);
    std::optional<std::string> body = file ? read_file(*file) : std::nullopt;
    // A refused path, an absent file and one over the size limit all get the same 404.
    if (!body) co_return net::detail_response(http::status::not_found, "Not Found");
    Response res = net::text_response(http::status::ok, std::move(*body), net::mime_type_for(file->filename().string()));
    // Keeps the browser to the type given here, which comes from the resolved file's name.
    res.set("X-Content-Type-Options", "nosniff");
    co_return res;
  };
}
}  // namespace

void register_static_routes(net::Router& router, const Folders& folders) {
  const std::vector<http::verb> get_head{http::verb::get, http::verb::head};
  // Added without looking for the folder, so screenshots can be served as soon as it exists; until
  // then each request gets a 404.
  router.add_prefix(get_head, "/static/screenshots/", folder_handler("/static/screenshots/", folders.screenshot_dir));
  std::error_code ec;
  // Checked once, at registration: a static folder created later is not served by this run.
  if (fs::is_directory(folders.static_dir, ec)) {
    router.add_prefix(get_head, "/static/", folder_handler("/static/", folders.static_dir));
  }
}

void register_page_routes(net::Router& router, const fs::path& static_dir) {
  struct Page { const char* path; const char* file; };
  static constexpr Page pages[] = {
      {"/login", "login.html"},         {"/desktop-auth", "desktop-auth.html"},
      {"/app", "app.html"},             {"/interview", "interview.html"},
      {"/meeting", "meeting.html"},     {"/register", "register.html"},
      {"/mobile", "index_integrated.html"}, {"/history", "history.html"},
  };
  for (const auto& page : pages) {
    router.add({http::verb::get}, page.path, [static_dir, page](Exchange&) -> asio::awaitable<std::optional<Response>> {
      // Read again on each request, so an edited page shows at the next load without a restart.
      auto body = read_file(static_dir / page.file);
      Response res;
      if (body) {
        res = net::text_response(http::status::ok, std::move(*body), net::mime_type_for(page.file));
      } else if (std::string_view(page.path) == "/mobile") {
        // A hint with status 200 for this one page; the others answer 404 with the file's name.
        res = net::html_response(http::status::ok,
                                 "<h3>Please place static/index_integrated.html in the static/ directory</h3>");
      } else {
        res = net::detail_response(http::status::not_found, std::string(page.file) + " missing");
      }
      // Covers the hint and the 404 too, so a browser does not hold on to them once the file is
      // there.
      set_nocache(res);
      co_return res;
    });
  }
  // Browsers ask for the icon on every page load; a 404 there is a console error on each page.
  router.add({http::verb::get, http::verb::head}, "/favicon.ico", [static_dir](Exchange&) -> asio::awaitable<std::optional<Response>> {
    auto body = read_file(static_dir / "favicon.ico");
    if (!body) co_return net::detail_response(http::status::not_found, "Not Found");
    Response res = net::text_response(http::status::ok, std::move(*body), "image/x-icon");
    // One day in seconds (24 * 60 * 60), unlike the pages, which are not cached.
    res.set(http::field::cache_control, "max-age=86400");
    co_return res;
  });
}

void register_pairing_routes(net::Router& router, Service& svc) {
  router.add({http::verb::get}, "/api/lan_url", [&svc](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    const std::string_view host = net::host_without_port(ex.req[http::field::host]);
    json::object o;
    // The second argument says whether the request came from this computer, judged by the
    // connection's address and not by the Host header.
    o["url"] = svc.lan_url(host, is_loopback(ex.remote.address()));
    co_return net::json_response(http::status::ok, o);
  });
  // "Forget paired phones": a new pairing key; only the person at this computer may ask.
  router.add({http::verb::post}, "/api/pairing/forget", [&svc](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    if (!is_loopback(ex.remote.address())) {
      co_return net::detail_response(http::status::forbidden, "Paired phones can be forgotten only on the computer itself.");
    }
    // Comes before the address is built, so the reply is made after the key has changed.
    svc.forget_paired_phones();
    const std::string_view host = net::host_without_port(ex.req[http::field::host]);
    // The literal true is known from the loopback check above.
    co_return net::json_response(http::status::ok, json::object{{"ok", true}, {"url", svc.lan_url(host, true)}});
  });
}

}  // namespace orvalin::service
