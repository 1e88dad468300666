// Text and screenshot relays on the real service, with the development answer server as the
// other end of the link.
#include "answer_server.hpp"
#include "service/relay.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace orvalin::testing;
using namespace std::chrono_literals;

// Seconds since the epoch with a fraction, the same scale as client_ts and the preview's
// timestamp, so they can be compared directly.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A multipart body with one part named `field`; no Content-Type line when `type` is empty.
std::string form(const std::string& field, const std::string& filename, const std::string& type,
                 const std::string& data) {
  // The boundary must be the one that upload() names in its header. Each delimiter line is "--"
  // plus the boundary, and the closing one has "--" after it as well.
  std::string b = "--XyZb0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (!filename.empty()) b += "; filename=\"" + filename + "\"";
  b += "\r\n";
  if (!type.empty()) b += "Content-Type: " + type + "\r\n";
  return b + "\r\n" + data + "\r\n--XyZb0undary--\r\n";
}

// Takes a complete body, so that tests can also send malformed ones that form() would not build.
HttpResult upload(unsigned short port, const std::string& body) {
  return http_request(port, "POST", "/api/screenshot", body, {{"Content-Type", "multipart/form-data; boundary=XyZb0undary"}});
}

// The service linked to a development answer server (or to nothing, when `link` is false).
class RelayTest : public ::testing::Test {
 protected:
  // Called by each test itself rather than from SetUp, because the test decides whether there is a
  // link. It returns void, as ASSERT_TRUE requires.
  void start(bool link) {
    answers = start_answer_server();
    orvalin::service::Settings s;
    if (link) s.server_ws_url = client_socket_url(*answers);
    // Uploads go to the temporary folder while the static files stay the default ones, so a test
    // can look at the stored pictures without touching real ones.
    svc = std::make_unique<ServiceFixture>(
        test_options(s, orvalin::service::Folders{orvalin::service::default_folders().static_dir, shots.path}));
    if (link) {
      // The link comes up in the background. Without this wait the first relay of a test could be
      // answered with 503.
      ASSERT_TRUE(eventually([&] { return http_request(svc->port(), "GET", "/health").json().at("server_connected") == true; }));
    }
  }
  void TearDown() override {
    // The service goes first, so it is not left trying to reconnect to an answer server that has
    // stopped. The check on answers covers a test that ended before start() set it.
    svc.reset();
    if (answers) answers->stop();
  }
  // Messages the answer server got, once `count` have arrived.
  std::vector<orvalin::devserver::Received> got(std::size_t count) {
    // On a timeout this records a failure but still returns what there is, possibly fewer than
    // count or, at other times, more. Callers therefore assert the exact size before they index.
    EXPECT_TRUE(eventually([&] { return answers->received().size() >= count; }));
    return answers->received();
  }
  HttpResult post(const std::string& path, const std::string& body) {
    return http_request(svc->port(), "POST", path, body);
  }

  // Members are destroyed in reverse order, so the folder outlives the service that writes to it.
  TempDir shots;
  std::unique_ptr<orvalin::devserver::DevServer> answers;
  std::unique_ptr<ServiceFixture> svc;
};

// ---- text relays --------------------------------------------------------------------------------

TEST_F(RelayTest, TextRelaysStripAndSendToTheirModel) {
  start(true);
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case c : {Case{"/api/asr_text", "asr_text"}, Case{"/api/claude_text", "claude_asr_text"}}) {
    // The records of the previous path are dropped, so got(2) counts only the two messages of this
    // round.
    answers->clear_records();
    auto r = post(c.path, R"({"text": " \u3000 what is RAII?\n "})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json::parse(R"({"ok": true})"));
    auto r2 = post(c.path, R"({"text": "second", "final": false, "client_ts": 12.5, "client_msg_id": "m-1"})");
    EXPECT_EQ(r2.status, 200) << r2.body;

    auto msgs = got(2);
    ASSERT_EQ(msgs.size(), 2u);
    const auto first = json::parse(msgs[0].text).as_object();
    EXPECT_EQ(first.at("type"), c.type);
    EXPECT_EQ(first.at("text"), "what is RAII?");
    EXPECT_EQ(first.at("final"), true);  // omitted final is sent as true
    EXPECT_NEAR(first.at("client_ts").to_number<double>(), now_s(), 30);  // null: filled in by the link
    EXPECT_FALSE(first.at("client_msg_id").as_string().empty());
    const auto second = json::parse(msgs[1].text).as_object();
    EXPECT_EQ(second.at("final"), false);
    // 12.5 has an exact binary form, so equality is fair here, whereas the filled-in time above
    // needs a tolerance.
    EXPECT_EQ(second.at("client_ts"), 12.5);
    EXPECT_EQ(second.at("client_msg_id"), "m-1");
  }
}

TEST_F(RelayTest, TextRelayRefusals) {
  start(true);
  struct Case {
    const char* body;
    int status;
    const char* detail;  // null: any detail
  };
  // Blank text in a well-formed request is 400 with a fixed detail; a missing field, a wrong type
  // or a body that is not a JSON object is 422. Values are not converted, so "yes" is no boolean
  // and 7 is no message id.
  const Case cases[] = {
      {R"({"text": "   "})", 400, "Text cannot be empty"},
      {R"({"text": "\u3000\t"})", 400, "Text cannot be empty"},
      {R"({})", 422, nullptr},
      {R"({"text": 5})", 422, nullptr},
      {R"({"text": "x", "final": "yes"})", 422, nullptr},
      {R"({"text": "x", "client_ts": "now"})", 422, nullptr},
      {R"({"text": "x", "client_msg_id": 7})", 422, nullptr},
      {R"(["text"])", 422, nullptr},
      {"text=hello", 422, nullptr},
  };
  for (const char* path : {"/api/asr_text", "/api/claude_text"}) {
    for (const auto& c : cases) {
      auto r = post(path, c.body);
      EXPECT_EQ(r.status, c.status) << path << " " << c.body;
      if (c.detail) {
        EXPECT_EQ(r.json().at("detail"), c.detail) << c.body;
      }
    }
  }
  // A message sent by mistake would need a moment to arrive; checking at once could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(answers->received().empty()) << "nothing is sent on a refusal";
}

TEST_F(RelayTest, LinkDownAnswers503ButBlankTextStill400) {
  start(false);
  // The picture really exists, so the 503 further down comes from the missing link and not from a
  // failed lookup.
  const fs::path stored = shots.path / "shot-1.jpg";
  std::ofstream(stored) << "jpeg";
  for (const char* path : {"/api/asr_text", "/api/claude_text"}) {
    auto r = post(path, R"({"text": "hello"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json().at("detail"), "Server not connected, please wait");
    // Blank text is refused with its own detail even without a link, which fixes the order of the
    // two checks.
    EXPECT_EQ(post(path, R"({"text": "  "})").json().at("detail"), "Text cannot be empty");
  }
  auto r = post("/api/screenshot_send", R"({"id": "shot-1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json().at("detail"), "Server not connected, please wait");
}

TEST_F(RelayTest, RelayWhileTheLinkReconnectsAnswers503) {
  start(true);
  // Refusal is switched on before the clients are dropped; the other way round, the service could
  // reconnect in between and the link would not stay down.
  answers->set_socket_fault(orvalin::devserver::SocketFault::refuse);
  answers->drop_clients();
  ASSERT_TRUE(eventually([&] { return http_request(svc->port(), "GET", "/health").json().at("server_connected") == false; }));
  EXPECT_EQ(post("/api/asr_text", R"({"text": "hello"})").status, 503);
}

// ---- screenshot upload --------------------------------------------------------------------------

TEST_F(RelayTest, UploadStoresUnderNewIdAndPreviewsOnEveryPage) {
  start(false);
  struct Case {
    const char* filename;
    const char* type;
    const char* ext;
  };
  // The extension comes from the file name, not from the content type: ".hidden" sent as image/png
  // is stored as ".jpg". It is lowercased, so "pic.Webp" gives ".webp", and a missing or unlisted
  // one falls back to ".jpg".
  const Case cases[] = {
      {"screenshot.jpg", "image/jpeg", ".jpg"},
      {"SHOT.PNG", "image/png", ".png"},
      {"noext", "image/jpeg", ".jpg"},
      {".hidden", "image/png", ".jpg"},
      {"C:\\Users\\me\\Desktop\\pic.Webp", "image/webp", ".webp"},
      {"x.html", "image/png", ".jpg"},      // only image extensions are kept
      {"evil.svg", "image/svg+xml", ".jpg"},
  };
  WsPage page(svc->port());
  // With the greeting out of the way, the next event on the page is the preview of the first
  // upload.
  ASSERT_TRUE(page.read_json());  // greeting
  StderrCapture err;
  for (const auto& c : cases) {
    // The explicit length 2 keeps the zero byte, which would otherwise end the literal. Zero and
    // 0xFF show that the data passes through upload, storage and download unchanged.
    const std::string data = std::string("pic-") + c.filename + std::string("\0\xFF", 2);
    const double before = now_s();
    auto r = upload(svc->port(), form("file", c.filename, c.type, data));
    ASSERT_EQ(r.status, 200) << c.filename << " " << r.body;
    const auto preview = r.json().as_object();
    std::vector<std::string> keys;
    for (const auto& kv : preview) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "url", "timestamp"}));
    EXPECT_EQ(preview.at("type"), "screenshot_preview");
    const std::string id(preview.at("id").as_string());
    const double ts = preview.at("timestamp").to_number<double>();
    // The millisecond of slack allows for a timestamp that carries less precision than the local
    // clock.
    EXPECT_GE(ts, before - 0.001);
    // The id is the timestamp in whole milliseconds, cut off and not rounded: 1700000000.25 gives
    // "shot-1700000000250". The sum must be done in double as here, or the last digit could
    // differ.
    EXPECT_EQ(id, "shot-" + std::to_string(static_cast<long long>(ts * 1000.0))) << "id from the same instant";
    const std::string name = id + c.ext;
    EXPECT_EQ(preview.at("url"), json::value("/static/screenshots/" + name)) << c.filename;
    EXPECT_EQ(read_all(shots.path / name), data);
    EXPECT_TRUE(err.wait_for("✅ Screenshot saved: " + (shots.path / name).string()));

    auto event = page.read_json();
    ASSERT_TRUE(event);
    // The uploading client and the pages get the same object, so either can use its id for a later
    // screenshot_send.
    EXPECT_EQ(*event, r.json()) << "the answer equals the broadcast";

    // The URL from the preview must work as given, although the pictures lie outside the static
    // folder in this test.
    auto served = http_request(svc->port(), "GET", "/static/screenshots/" + name);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, data);
    EXPECT_EQ(served.headers["x-content-type-options"], "nosniff");
    std::this_thread::sleep_for(2ms);  // the next upload gets its own millisecond
  }
}

// Uploads in the same millisecond each keep their own file and id.
TEST_F(RelayTest, UploadsAtOnceNeverShareAName) {
  start(false);
  constexpr int count = 30;
  // Each thread writes only its own element and the vector is never resized meanwhile, so no lock
  // is needed. The elements are read after all the joins.
  std::vector<std::string> ids(count);
  std::vector<std::thread> senders;
  for (int i = 0; i < count; ++i) {
    // The index is captured by value, since the loop goes on changing i while the thread runs.
    senders.emplace_back([&, i] {
      // Every picture has its own content, so a file overwritten by another upload shows up below
      // as a missing content.
      auto r = upload(svc->port(), form("file", "s.jpg", "image/jpeg", "picture " + std::to_string(i)));
      if (r.status == 200) ids[i] = r.json().at("id").as_string().c_str();
    });
  }
  for (auto& t : senders) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  // A failed upload leaves its slot empty. Removing the empty id makes the count fall short of 30
  // instead of letting it pass as one more name.
  distinct.erase("");
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(count));
  std::set<std::string> contents;
  for (const auto& f : std::filesystem::directory_iterator(shots.path)) contents.insert(read_all(f.path()));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(count));
  for (const auto& id : distinct) EXPECT_TRUE(orvalin::service::find_screenshot(shots.path, id)) << id;
}

TEST_F(RelayTest, UploadRefusals) {
  start(false);
  struct Case {
    std::string body;
    int status;
    const char* detail;
  };
  // A part without a Content-Type is refused as no image even though it is named pic.jpg. A wrong
  // field name and a body without its closing boundary are 422, as the form itself is unusable.
  const Case cases[] = {
      {form("file", "notes.txt", "text/plain", "hello"), 400, "Only image files are accepted"},
      {form("file", "pic.jpg", "", "hello"), 400, "Only image files are accepted"},
      {form("upload", "pic.jpg", "image/jpeg", "hello"), 422, nullptr},
      {"--XyZb0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nunterminated", 422,
       nullptr},
  };
  WsPage page(svc->port());
  ASSERT_TRUE(page.read_json());
  for (const auto& c : cases) {
    auto r = upload(svc->port(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.detail) {
      EXPECT_EQ(r.json().at("detail"), c.detail);
    }
  }
  auto not_form = http_request(svc->port(), "POST", "/api/screenshot", "{}");
  EXPECT_EQ(not_form.status, 422);
  EXPECT_TRUE(fs::is_empty(shots.path)) << "nothing stored on a refusal";
  // The greeting was read before the uploads, so any event within these 200 ms would have to come
  // from one of them.
  EXPECT_FALSE(page.read_json(200ms)) << "nothing broadcast on a refusal";
}

// ---- screenshot relay ---------------------------------------------------------------------------

TEST_F(RelayTest, StoredScreenshotIsSentWithItsIdAndPrompt) {
  start(true);
  // The content is six bytes, a multiple of three, so its base64 form "aGVsbG8h" ends without
  // padding.
  auto up = upload(svc->port(), form("file", "s.png", "image/png", "hello!"));
  ASSERT_EQ(up.status, 200);
  const std::string id(up.json().at("id").as_string());

  auto r = post("/api/screenshot_send", R"({"id": ")" + id + R"(", "prompt": "解释", "client_msg_id": "c-9"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"ok": true, "shot_id": ")" + id + "\"}"));
  auto msgs = got(1);
  ASSERT_EQ(msgs.size(), 1u);
  const auto m = json::parse(msgs[0].text).as_object();
  EXPECT_EQ(m.at("type"), "screenshot_send");
  EXPECT_EQ(m.at("image_b64"), "aGVsbG8h");
  EXPECT_EQ(m.at("shot_id"), json::value(id));
  EXPECT_EQ(m.at("prompt"), "解释");
  EXPECT_EQ(m.at("client_msg_id"), "c-9");

  // Ids that name no stored file, however they are spelled, are 404 and send nothing.
  std::ofstream(shots.path.parent_path() / "outside.jpg") << "x";
  // The file outside.jpg does exist one level up, so "../outside" would find it if the id were
  // used as a path. "shot-*" would match the stored picture if it were used as a pattern.
  for (const char* bad : {"shot-0", "../outside", "shot-*", "", "./" }) {
    auto nf = post("/api/screenshot_send", std::string(R"({"id": ")") + bad + "\"}");
    EXPECT_EQ(nf.status, 404) << bad;
    EXPECT_EQ(nf.json().at("detail"), "Screenshot file not found") << bad;
  }
  // This file lies outside the test's own folder, so it has to be removed by hand.
  fs::remove(shots.path.parent_path() / "outside.jpg");
  // A missing id or one that is not a string is a malformed request, 422, while the empty string
  // above is a valid string that names nothing, 404.
  EXPECT_EQ(post("/api/screenshot_send", R"({"prompt": "x"})").status, 422);
  EXPECT_EQ(post("/api/screenshot_send", R"({"id": 5})").status, 422);
  std::this_thread::sleep_for(100ms);
  // The single message is the successful send from the start of the test.
  EXPECT_EQ(answers->received().size(), 1u);
}

TEST(FindScreenshot, TakesTheIdLiterally) {
  TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.path / name) << "x"; };
  touch("shot-1.jpg");
  touch("shot-12.png");
  touch("shot-2");
  touch("shot-3.");
  // The name fits the id "shot-4" but it is a folder, and only a regular file may be found.
  fs::create_directory(dir.path / "shot-4.d");
  // The link points to a picture that is itself found under "shot-1", so a miss for "shot-5" shows
  // that links are not followed.
  fs::create_symlink(dir.path / "shot-1.jpg", dir.path / "shot-5.jpg");
  touch("shot-a.b.jpg");
  // The id must equal the whole name before its last extension: "shot-1" finds shot-1.jpg and not
  // shot-12.png, and "shot-a.b" keeps its inner dot. A name with no extension, or with a bare dot
  // at the end, is not found.
  const std::pair<const char*, const char*> cases[] = {
      {"shot-1", "shot-1.jpg"}, {"shot-12", "shot-12.png"}, {"shot-a.b", "shot-a.b.jpg"},
      {"shot-2", nullptr},      {"shot-3", nullptr},        {"shot-4", nullptr},
      {"shot-5", nullptr},      {"shot-*", nullptr},        {"shot-?", nullptr},
      {"../shot-1", nullptr},   {"x/../shot-1", nullptr},   {"", nullptr},
      {"..", nullptr},          {"shot", nullptr},
  };
  for (const auto& [id, expected] : cases) {
    auto found = orvalin::service::find_screenshot(dir.path, id);
    if (!expected) {
      // The streamed text is evaluated only when the expectation fails, that is when found holds a
      // path, so the dereference is valid.
      EXPECT_FALSE(found) << id << " matched " << found->string();
    } else {
      ASSERT_TRUE(found) << id;
      EXPECT_EQ(found->filename(), expected);
    }
  }
}

}  // namespace
