// Request bodies of the service's JSON routes (and the screenshot upload), sent to the real route
// handlers in-process: no socket, no answer-server link, a voice assistant that was never started
// and a scratch screenshot folder. The first input byte picks the route, the rest is the body
// (for the upload: a Content-Type line, then the body).
//
// Every answer must be a success or a refusal with a JSON {"detail": text}; a handler that throws
// (the server would answer 500) or a refusal that leaves a file behind is a finding.
#include "core/voice_assistant.hpp"
#include "service/relay.hpp"
#include "service/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace orvalin;

namespace {
// Aborting is what makes a broken rule a finding: libFuzzer reports the abort as a crash and saves
// the input, and the printed text tells which rule failed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json_routes: %s\n", what);
    std::abort();
  }
}

struct Route {
  const char* path;
  bool multipart;
  bool server_asr;  // the assistant and settings of a server-side recognition run
};
// The order is part of the input format: the first byte modulo 8 is the index, so moving or
// inserting an entry changes which route saved inputs reach.
constexpr Route ROUTES[] = {
    {"/api/interview/bind", false, false}, {"/api/asr_text", false, false},
    {"/api/claude_text", false, false},    {"/api/screenshot_send", false, false},
    {"/api/answer_me", false, false},      {"/api/audio_source", false, false},
    {"/api/recognition_mode", false, true}, {"/api/screenshot", true, false},
};

// Both device lookups answer "none" and the capture factory returns a null source, so a handler
// that touches audio opens no real device.
audio::CaptureHooks no_devices() {
  audio::CaptureHooks h;
  h.get_system_audio_cfg = [] { return std::optional<audio::AudioDeviceConfig>(); };
  h.get_microphone_cfg = [] { return std::optional<audio::AudioDeviceConfig>(); };
  h.make_capture = [](const std::string&, const audio::AudioDeviceConfig&, audio::FrameQueue&) {
    return std::unique_ptr<audio::CaptureSource>();
  };
  return h;
}

// Built once and shared by all inputs, so whatever one input changes here is still there for the
// next. `ioc` is declared first and therefore destroyed last, after the assistants and the stream
// that were built on it.
struct World {
  asio::io_context ioc{1};
  fs::path root;
  fs::path shots;
  std::unique_ptr<service::Service> svc;
  std::shared_ptr<core::VoiceAssistant> meeting_assistant;
  std::shared_ptr<core::VoiceAssistant> server_assistant;
  std::optional<boost::beast::tcp_stream> stream;
  fs::path lookup;  // holds "shot-1.png"; "outside.png" sits in its parent

  World() {
    std::error_code ec;
    // On Linux /dev/shm is held in memory, which keeps the many small file writes off the disk;
    // the process id in the name keeps parallel fuzzing processes out of each other's folders.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("orvalin-fuzz-routes-" + std::to_string(::getpid()));
    shots = root / "screenshots";
    fs::create_directories(shots);
    lookup = root / "lookup";
    fs::create_directories(lookup);
    std::ofstream(lookup / "shot-1.png") << "png";
    std::ofstream(root / "outside.png") << "png";
    service::Settings s;
    s.server_ws_url = "ws://127.0.0.1:9/ws/client";
    s.asr_location = "meeting";
    svc = std::make_unique<service::Service>(ioc, s, service::Folders{root, shots});
    meeting_assistant = std::make_shared<core::VoiceAssistant>(ioc.get_executor(), "flux", "meeting", nullptr, 120,
                                                                no_devices());
    server_assistant = std::make_shared<core::VoiceAssistant>(ioc.get_executor(), "flux", "server", nullptr, 120,
                                                               no_devices());
    stream.emplace(ioc);
  }
  ~World() {
    // The service goes before the folders it was given are deleted.
    svc.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::size_t shot_count() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(shots, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  void clear_shots() {
    std::error_code ec;
    for (fs::directory_iterator it(shots, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, because the loop condition tests `ec`: one failed removal must not
      // end the sweep.
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
};

// A success must be a JSON object too; only the non-200 answers need a non-empty "detail" string.
void check_answer(const net::Response& res) {
  const auto status = res.result_int();
  check(status == 200 || status == 400 || status == 404 || status == 422 || status == 503, "unexpected status");
  json::error_code ec;
  const json::value body = json::parse(res.body(), ec);
  check(!ec && body.is_object(), "answer is not a JSON object");
  if (status != 200) {
    const auto* detail = body.get_object().if_contains("detail");
    check(detail && detail->is_string() && !detail->get_string().empty(), "refusal without a detail text");
  }
}

// A screenshot id taken from the body is looked up literally: whatever it names, the match is a
// file directly inside the folder.
void check_lookup(World& w, std::string_view body) {
  json::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return;
  const auto* id = v.get_object().if_contains("id");
  if (!id || !id->is_string()) return;
  // Finding nothing is fine. An id that climbs out of the folder could reach outside.png in the
  // parent, and that match would fail the check.
  if (auto found = service::find_screenshot(w.lookup, std::string_view(id->get_string())))
    check(found->parent_path() == w.lookup && found->filename() == "shot-1.png", "lookup left the screenshot folder");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  // For example, a first byte of 10 gives 10 % 8 = 2, the route /api/claude_text.
  const Route& route = ROUTES[bytes[0] % std::size(ROUTES)];
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  net::Request req{http::verb::post, route.path, 11};
  req.set(http::field::host, "127.0.0.1:8000");
  if (route.multipart) {
    // The bytes "a/b\nxyz" become the type "a/b" and the body "xyz"; without a newline the type is
    // empty and all the bytes are the body.
    const auto nl = rest.find('\n');
    const std::string_view type = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    req.set(http::field::content_type, type);
    rest = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  } else {
    req.set(http::field::content_type, "application/json");
  }
  req.body() = std::string(rest);
  // Must follow the body assignment, since the Content-Length is computed from the body.
  req.prepare_payload();

  // Session and recognition mode are set afresh before each request, so they follow from the route
  // and not from what an earlier input left behind.
  w.svc->session.unbind();
  w.svc->settings.asr_location = route.server_asr ? "server" : "meeting";
  w.svc->session.adopt_assistant(route.server_asr ? w.server_assistant : w.meeting_assistant);

  const net::Handler* handler = w.svc->router().find(http::verb::post, route.path);
  check(handler != nullptr, "route not registered");
  net::Exchange ex{req, *w.stream, net::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000), route.path, ""};

  bool done = false;
  std::exception_ptr error;
  std::optional<net::Response> res;
  // This only queues the handler; it runs inside `run()` below. The completion captures locals by
  // reference, and `ex` and `req` must also live until then.
  asio::co_spawn(w.ioc, (*handler)(ex), [&](std::exception_ptr e, std::optional<net::Response> r) {
    error = e;
    res = std::move(r);
    done = true;
  });
  // A context that ran out of work stays stopped. Without the restart, `run()` would return at
  // once from the second input on and `done` would stay false.
  w.ioc.restart();
  w.ioc.run();
  check(done, "handler did not finish");
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz_json_routes: %s threw: %s\n", route.path, e.what());
    }
    std::abort();
  }
  check(!ex.taken_over && res.has_value(), "handler took the connection over");
  check_answer(*res);

  const std::size_t written = w.shot_count();
  if (route.multipart && res->result_int() == 200) {
    check(written == 1, "an accepted upload stores exactly one file");
  } else {
    check(written == 0, "a refused or non-upload request left a file");
  }
  // Empties the folder for the next input; otherwise a second accepted upload would count 2 files
  // and fail the check for exactly one.
  w.clear_shots();
  if (std::string_view(route.path) == "/api/screenshot_send") check_lookup(w, rest);
  return 0;
}
