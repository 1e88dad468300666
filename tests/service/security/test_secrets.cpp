// A whole session of the real program with known secret values: sign-in token bound, a text
// relayed and answered, a meeting answer, pass-through calls, a page on /ws/mobile, then a stop.
// Not one secret may appear in any byte the program wrote (standard output, standard error, the
// log file), in any of the forms it could be written in.
#include "devserver.hpp"
#include "harness.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>

namespace {
using namespace orvalin::launcher::testing;
using orvalin::testing::eventually;
using orvalin::testing::http_request;
using orvalin::testing::WsPage;
namespace json = boost::json;

std::string base64(const std::string& s, bool url) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  }
  return out;
}

std::string url_encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every form a secret could be written in: as it is, base64 (plain and URL-safe) and URL-encoded.
std::vector<std::string> forms(const std::string& secret) {
  return {secret, base64(secret, false), base64(secret, true), url_encoded(secret)};
}

// Secrets with characters that change under each encoding.
const std::map<std::string, std::string> SECRETS{
    {"MEETING_SECRET", "meet-K3y/9+shared=secret"},
    {"OPENAI_API_KEY", "sk-test-0penai+Key/7Q=="},
    {"DASHSCOPE_API_KEY", "sk-dash&scope?9f2c#"},
    {"DEEPGRAM_API_KEY", "dg-4a7e-secret deepgram"},
    {"ws token", "ws-T0ken+link/secret"},
    {"password", "pw-Corr3ct Horse!"},
};

TEST(Secrets, NoSecretInAnyOutputOfAWholeSession) {
  struct Run { const char* name; bool no_console; };
  for (const Run run : {Run{"console", false}, Run{"no console: everything goes to the log file", true}}) {
    SCOPED_TRACE(run.name);
    orvalin::devserver::DevServerOptions dopt;
    dopt.verbose = false;
    dopt.answer_delay = std::chrono::milliseconds(0);
    dopt.ws_token = SECRETS.at("ws token");
    dopt.meeting_key = SECRETS.at("MEETING_SECRET");
    dopt.demo_user = std::make_pair(std::string("alice"), SECRETS.at("password"));
    orvalin::devserver::DevServer answers(dopt);
    std::string error;
    ASSERT_TRUE(answers.listen("127.0.0.1", 0, error)) << error;
    answers.start_thread();
    const std::string dev = "127.0.0.1:" + std::to_string(answers.port());

    Scratch scratch;
    const unsigned short port = free_ports();
    ProgramOptions options;
    options.no_console = run.no_console;
    options.env = {
        {"SERVER_WS_URL", "ws://" + dev + "/ws/client?token=" + url_encoded(SECRETS.at("ws token"))},
        {"SERVER_HTTP_BASE", "http://" + dev},
        {"ASR_LOCATION", "meeting"},
        {"MEETING_SECRET", SECRETS.at("MEETING_SECRET")},
        {"OPENAI_API_KEY", SECRETS.at("OPENAI_API_KEY")},
        {"DASHSCOPE_API_KEY", SECRETS.at("DASHSCOPE_API_KEY")},
        {"DEEPGRAM_API_KEY", SECRETS.at("DEEPGRAM_API_KEY")},
    };
    Program program(scratch, port, options);
    ASSERT_TRUE(program.wait_healthy(port)) << program.dump();
    const std::string url = http_request(port, "GET", "/api/lan_url").json().at("url").as_string().c_str();
    const std::string key = url.substr(url.find("?key=") + 5);
    ASSERT_GE(key.size(), 43u) << url;

    // Sign-in through the pass-through; the token it hands out is a secret too.
    auto login = http_request(port, "POST", "/api/auth/login",
                              json::serialize(json::object{{"username", "alice"}, {"password", SECRETS.at("password")}}));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.json().at("token").as_string().c_str();
    auto created = http_request(port, "POST", "/api/interview/sessions", "{}", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string session = created.json().at("session_id").as_string().c_str();
    auto bound = http_request(port, "POST", "/api/interview/bind",
                              json::serialize(json::object{{"session_id", session}, {"user_token", token}, {"username", "alice"}}));
    ASSERT_EQ(bound.status, 200) << bound.body;
    ASSERT_TRUE(eventually([&] { return http_request(port, "GET", "/health").json().at("server_connected") == true; },
                           std::chrono::seconds(15)));

    WsPage page(port);
    ASSERT_EQ(page.read_json()->at("type"), "system_status");
    auto asked = http_request(port, "POST", "/api/asr_text", R"({"text": "What is a mutex?"})");
    ASSERT_EQ(asked.status, 200) << asked.body;
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      auto event = page.read_json();
      if (!event) break;
      answered = event->at("type") == "answer_done";
    }
    EXPECT_TRUE(answered) << "the answer stream reached the page";

    // The meeting answer carries X-Meeting-Key upstream (or is refused for want of sound).
    auto meeting = http_request(port, "POST", "/api/answer_me", R"({"meeting_id": "m-1"})");
    EXPECT_TRUE(meeting.status == 200 || meeting.status == 400) << meeting.status << " " << meeting.body;
    // Pass-through with the bound token, and with a wrong one of the caller's own.
    EXPECT_EQ(http_request(port, "GET", "/api/auth/me").status, 200);
    EXPECT_EQ(http_request(port, "GET", "/api/auth/me", "", {{"Authorization", "Bearer " + SECRETS.at("OPENAI_API_KEY")}}).status, 401);
    page.close();

    program.signal(SIGTERM);
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(30)));
    answers.stop();

    const std::string out = program.dump();
    const fs::path log_file = scratch.state / "Orvalin" / "orvalin.log";
    const std::string log = read_file(log_file);
    if (run.no_console) {
      ASSERT_NE(log.find("Orvalin shutting down..."), std::string::npos) << "the log file holds the session";
    } else {
      ASSERT_NE(out.find("Orvalin shutting down..."), std::string::npos) << "the output holds the session";
    }
    auto secrets = SECRETS;
    secrets["user token"] = token;
    for (const auto& [name, secret] : secrets) {
      for (const auto& form : forms(secret)) {
        EXPECT_EQ(out.find(form), std::string::npos) << name << " as '" << form << "' in the output:\n" << out;
        EXPECT_EQ(log.find(form), std::string::npos) << name << " as '" << form << "' in the log file";
      }
    }
    // The pairing key pairs a phone: it is shown once, on the console line meant for the person at
    // this computer, and never written to the log file.
    const std::string line = "📱 Phone access: http://";
    for (const auto& form : forms(key)) EXPECT_EQ(log.find(form), std::string::npos) << "pairing key in the log file";
    if (run.no_console) {
      EXPECT_NE(log.find(line), std::string::npos) << "the phone line, with the key hidden";
    } else {
      // (The phone line is said again, last, once the service answers.)
      ASSERT_NE(out.find(key), std::string::npos);
      for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        const size_t line_start = out.rfind('\n', at) + 1;
        EXPECT_EQ(out.compare(line_start, line.size(), line), 0) << "the key is on a phone line and nowhere else";
      }
    }
  }
}

}  // namespace
