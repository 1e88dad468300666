// Status routes, page serving, static folders and request bounds, over real HTTP.
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace orvalin::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

// Boost.JSON objects keep the order in which members were parsed, so comparing the key list with a
// vector also checks the order in the body.
TEST(Status, HealthMembersInOrderAndRootPage) {
  orvalin::service::Settings s;
  s.recognition_mode = "nova2";
  ServiceFixture svc(test_options(s));
  auto health = http_request(svc.port(), "GET", "/health");
  ASSERT_EQ(health.status, 200);
  // Kept in a named value because `o` is a reference into it; a temporary would be gone after the
  // next line.
  const json::value hv = health.json();
  const auto& o = hv.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "app", "pid", "recognition_mode", "server_connected", "mobile_clients"}));
  EXPECT_EQ(o.at("app"), "Orvalin");
  // The fixture runs the service on a thread of this process, so both see the same pid.
  EXPECT_EQ(o.at("pid").as_int64(), ::getpid());
  EXPECT_EQ(o.at("recognition_mode"), "nova2");
  EXPECT_EQ(o.at("server_connected"), false);
  EXPECT_EQ(o.at("mobile_clients"), 0);

  auto root = http_request(svc.port(), "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<h3>Orvalin is running</h3><p>Phone access: <a href='/mobile'>/mobile</a></p>");
}

TEST(Status, StartupBlockIsLogged) {
  // Declared before the service so that its first log lines are already captured.
  StderrCapture err;
  orvalin::service::Settings s;
  s.asr_location = "server";
  // Only the log has to show this number: test_options asks for port 0, so 8123 need not be free
  // on the machine.
  s.client_port = 8123;
  {
    // The inner block destroys the fixture, which stops the service and joins its thread, so the
    // shutdown line is written before the log is read below.
    ServiceFixture svc(test_options(s));
  }
  const std::string log = err.text();
  EXPECT_NE(log.find(" - INFO - 🚀 Orvalin starting\n"), std::string::npos);
  EXPECT_NE(log.find(" - INFO -    Recognition mode : FLUX\n"), std::string::npos);
  EXPECT_NE(log.find(" - INFO -    ASR location     : server  (send PCM to server)\n"), std::string::npos);
  EXPECT_NE(log.find(" - INFO -    Local port       : 8123\n"), std::string::npos);
  EXPECT_NE(log.find("Orvalin shutting down..."), std::string::npos);
}

TEST(Http, RefusalsHaveTheirStatusAndDetail) {
  ServiceFixture svc(test_options());
  struct Case { std::string method, target, body; int status; };
  // The four 422 bodies are an object without session_id, text that is not JSON, an array instead
  // of an object, and a session_id that is a number. The last body is 17 * 1024 * 1024 =
  // 17,825,792 bytes and must be refused for its size, whatever it contains.
  const std::vector<Case> cases{
      {"GET", "/no/such/page", "", 404},
      {"POST", "/api/interview/bind", "{}", 422},
      {"POST", "/api/interview/bind", "not json", 422},
      {"POST", "/api/interview/bind", "[1,2]", 422},
      {"POST", "/api/interview/bind", "{\"session_id\": 5}", 422},
      {"POST", "/api/interview/bind", std::string(17 * 1024 * 1024, 'x'), 413},
  };
  for (const auto& c : cases) {
    auto r = http_request(svc.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Both json() and as_object() throw on other content, so a refusal in plain text fails the
    // test too.
    EXPECT_TRUE(r.json().as_object().contains("detail")) << r.body;
  }
}

TEST(Http, CorsAnswersOnlyOwnOrigins) {
  ServiceFixture svc(test_options());
  // The port is assigned by the system, so the service's own origin can only be put together at
  // run time.
  const std::string own = "http://127.0.0.1:" + std::to_string(svc.port());
  auto mine = http_request(svc.port(), "GET", "/health", "", {{"Origin", own}});
  EXPECT_EQ(mine.headers["access-control-allow-origin"], own);
  auto foreign = http_request(svc.port(), "GET", "/health", "", {{"Origin", "https://evil.example"}});
  // Absence is checked with count, since operator[] would add an empty entry and hide the
  // difference between a missing and an empty header.
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
  auto preflight = http_request(svc.port(), "OPTIONS", "/api/asr_text", "",
                                {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
}

// Gives each test fresh folders with a few known files. meeting.html and the mobile page are left
// out on purpose, as the tests check the answers for missing pages. The folders are members, so
// they outlive the service a test body creates.
class Pages : public ::testing::Test {
 protected:
  TempDir static_dir, shots, outside;
  void SetUp() override {
    std::ofstream(static_dir.path / "login.html") << "<p>login</p>";
    std::ofstream(static_dir.path / "app.css") << "body{}";
    fs::create_directories(static_dir.path / "assets");
    std::ofstream(static_dir.path / "assets" / "x.js") << "1";
    std::ofstream(shots.path / "shot-1.jpg") << "JPEG";
    std::ofstream(outside.path / "secret.txt") << "secret";
    // The link lies inside the static folder but its target does not; following it would put the
    // word "secret" in the body.
    fs::create_symlink(outside.path / "secret.txt", static_dir.path / "link.txt");
  }
};

TEST_F(Pages, ServedFreshWithTheirTypeOrTheirMissingAnswer) {
  ServiceFixture svc(test_options({}, orvalin::service::Folders{static_dir.path, shots.path}));
  auto login = http_request(svc.port(), "GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "<p>login</p>");
  EXPECT_EQ(login.headers["cache-control"], "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(login.headers["pragma"], "no-cache");
  EXPECT_EQ(login.headers["expires"], "0");
  // rfind with position 0 can match only at the start, so this accepts "text/html" with or without
  // a charset after it.
  EXPECT_EQ(login.headers["content-type"].rfind("text/html", 0), 0u);

  auto meeting = http_request(svc.port(), "GET", "/meeting");
  EXPECT_EQ(meeting.status, 404);
  EXPECT_EQ(meeting.json().at("detail"), "meeting.html missing");

  // A missing mobile page is answered with 200 and a hint in HTML, unlike /meeting, which gives
  // 404 with a JSON detail.
  auto mobile = http_request(svc.port(), "GET", "/mobile");
  EXPECT_EQ(mobile.status, 200);
  EXPECT_EQ(mobile.body, "<h3>Please place static/index_integrated.html in the static/ directory</h3>");

  // A page added while running is served at once.
  std::ofstream(static_dir.path / "meeting.html") << "m";
  EXPECT_EQ(http_request(svc.port(), "GET", "/meeting").status, 200);
}

TEST_F(Pages, StaticFoldersServeInsideAndNothingOutside) {
  ServiceFixture svc(test_options({}, orvalin::service::Folders{static_dir.path, shots.path}));
  auto css = http_request(svc.port(), "GET", "/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"].rfind("text/css", 0), 0u);
  EXPECT_EQ(http_request(svc.port(), "GET", "/static/assets/x.js").status, 200);
  // This file exists only in the shots folder, so a 200 shows that /static/screenshots maps there
  // and not to a subfolder of static_dir.
  auto shot = http_request(svc.port(), "GET", "/static/screenshots/shot-1.jpg");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.headers["content-type"], "image/jpeg");
  EXPECT_EQ(shot.headers["x-content-type-options"], "nosniff");

  // http_request sends the target as written, without resolving dots as a browser would, so these
  // reach the service unchanged. Refusal does not depend on the file being absent:
  // /static/screenshots/../app.css would resolve to the app.css served above, and /static/assets
  // is an existing folder.
  for (const char* bad : {"/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd",
                          "/static/assets/%2E%2E/%2E%2E/etc/passwd", "/static/..%2fetc%2fpasswd",
                          "/static/..%5c..%5cetc%5cpasswd", "/static//etc/passwd", "/static/%2fetc%2fpasswd",
                          "/static/link.txt", "/static/screenshots/../app.css", "/static/assets",
                          "/static/x%00.css", "/static/%zz"}) {
    auto r = http_request(svc.port(), "GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << bad;
  }
}
