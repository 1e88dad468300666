// The history: what the recorder keeps from the events pages receive, search, export, delete,
// the size bound (the write-ahead log in it), a full disk, a damaged file, and the preferences file.
#include "service/history_recorder.hpp"
#include "service/history_store.hpp"
#include "service/preferences.hpp"
#include "service/service.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

namespace {
namespace json = boost::json;
using namespace orvalin::service;
using orvalin::testing::TempDir;

json::object event(std::string_view text) { return json::parse(text).as_object(); }

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(store.open(dir.path / "history.db", error)) << error;
  }
  TempDir dir;
  HistoryStore store;
  HistoryRecorder recorder{store};
};

TEST_F(History, KeepsSentencesQuestionsStreamedAnswersAndMeetingAnswers) {
  recorder.interview_bound("page-session-1");
  recorder.observe(event(R"({"type":"voice_recognition","text":"Tell me about yourself","final":true})"));
  recorder.observe(event(R"({"type":"voice_recognition","text":"Tell me ab","final":false})"));  // partial: not kept
  recorder.observe(event(R"({"type":"voice_recognition","text":"   "})"));
  recorder.question("How would you design a cache?", "claude");
  recorder.observe(event(R"({"type":"answer_start","answer_id":"a1","model":"claude","question":"How would you design a cache?"})"));
  recorder.observe(event(R"({"type":"answer_delta","answer_id":"a1","model":"claude","delta":"Start with "})"));
  // Mid-stream the pieces so far are stored already.
  auto mid = store.events(recorder.current_session());
  ASSERT_EQ(mid.size(), 3u);
  EXPECT_EQ(mid[2].text, "Start with ");
  recorder.observe(event(R"({"type":"answer_delta","answer_id":"a1","model":"claude","delta":"an LRU."})"));
  recorder.observe(event(R"({"type":"answer_done","answer_id":"a1","model":"claude","full_text":"Start with an LRU map."})"));
  recorder.observe(event(R"({"type":"screenshot_preview","id":"x"})"));  // not history

  const auto id = recorder.meeting_answer_begin("meeting-9", "keep it short");
  // Server-sent events split anywhere, as they come off the network.
  recorder.meeting_answer_data(id, "data: {\"type\":\"delta\",\"delta\":\"Say \"}\n\nda");
  recorder.meeting_answer_data(id, "ta: {\"type\":\"delta\",\"delta\":\"yes.\"}\r\n\r\n");
  recorder.meeting_answer_data(id, "data: not json\n\n");

  const auto sessions = store.sessions("", 10);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].kind, "meeting");  // newest first
  EXPECT_EQ(sessions[1].kind, "interview");
  EXPECT_EQ(sessions[1].events, 3);

  const auto items = store.events(sessions[1].id);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "heard");
  EXPECT_EQ(items[0].text, "Tell me about yourself");
  EXPECT_EQ(items[1].kind, "question");
  EXPECT_EQ(items[1].model, "claude");
  EXPECT_EQ(items[2].kind, "answer");
  EXPECT_EQ(items[2].question, "How would you design a cache?");
  EXPECT_EQ(items[2].text, "Start with an LRU map.");

  const auto meeting = store.events(sessions[0].id);
  ASSERT_EQ(meeting.size(), 1u);
  EXPECT_EQ(meeting[0].note, "keep it short");
  EXPECT_EQ(meeting[0].text, "Say yes.");

  // A closed and reopened store has it all (the file is the only state).
  store.close();
  std::string error;
  ASSERT_TRUE(store.open(dir.path / "history.db", error)) << error;
  EXPECT_EQ(store.events(sessions[1].id).size(), 3u);
}

// A lost link ends every open answer as cut off; the server, restarted, counts its ids from the
// start again, and its next answer with an old id is a new entry, not more of the old one.
TEST_F(History, AnswersCutOffByALostLinkEndAndANewAnswerWithTheSameIdIsNew) {
  recorder.interview_bound("cut-1");
  recorder.observe(event(R"({"type":"answer_start","answer_id":"ans-1","model":"chatgpt","question":"Q1"})"));
  recorder.observe(event(R"({"type":"answer_delta","answer_id":"ans-1","chunk":"Half of "})"));
  recorder.cut_off("link lost");
  recorder.observe(event(R"({"type":"answer_start","answer_id":"ans-1","model":"chatgpt","question":"Q2"})"));
  recorder.observe(event(R"({"type":"answer_delta","answer_id":"ans-1","token":"New."})"));
  recorder.observe(event(R"({"type":"answer_done","answer_id":"ans-1"})"));
  const auto items = store.events(recorder.current_session());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].question, "Q1");
  EXPECT_EQ(items[0].text, "Half of \n\n(cut off: link lost)");
  EXPECT_EQ(items[1].question, "Q2");
  EXPECT_EQ(items[1].text, "New.");
}

// The name typed on the start page titles the session; binding alone stores nothing; the export
// writes a question once whichever of the question and its answer came first, and is named after
// the title and the day.
TEST_F(History, TitledSessionsAreMadeWithTheirFirstItemAndExportCleanly) {
  recorder.interview_bound("visit-only", "Nothing here");
  EXPECT_TRUE(store.sessions("", 10).empty()) << "a bound session that stores nothing is not made";
  recorder.interview_bound("acme-2", "Acme / backend: round 2");
  recorder.question("Why Acme?", "chatgpt");
  recorder.observe(event(R"({"type":"answer_done","answer_id":"a","question":"Why Acme?","full_text":"Because."})"));
  recorder.observe(event(R"({"type":"answer_start","answer_id":"b","question":"What next?"})"));
  recorder.question("What next?", "chatgpt");  // the page's request answered after the server's start
  recorder.observe(event(R"({"type":"answer_done","answer_id":"b","full_text":"Lunch."})"));
  const auto sessions = store.sessions("", 10);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].title, "Acme / backend: round 2");
  const std::string md = history_markdown(sessions[0], store.events(sessions[0].id));
  for (const char* q : {"Why Acme?", "What next?"}) {
    EXPECT_EQ(md.find(q), md.rfind(q)) << q << " written more than once:\n" << md;
    EXPECT_NE(md.find(q), std::string::npos) << md;
  }
  const std::string name = history_file_name(sessions[0]);
  EXPECT_EQ(name.rfind("Acme-backend-round-2-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("Acme-backend-round-2-2026-12-19.md").size()) << name;
  HistorySession untitled = sessions[0];
  untitled.title = "Interview 2026-12-19 15:59";
  untitled.started = 0;
  EXPECT_EQ(history_file_name(untitled).rfind("Interview-2026-12-19-15-59", 0), 0u) << history_file_name(untitled);
}

// A streaming answer is stored piece by piece (a long one must not cost a rewrite per piece),
// and what is read back is always the whole text so far: mid-stream, after a rewrite, and after
// the program stopped without the answer's end.
TEST_F(History, AStreamingAnswerReadsWholeAtEveryMomentAndAfterAStop) {
  recorder.interview_bound("s1");
  const auto delta = [&](std::string_view id, const std::string& text) {
    json::object e{{"type", "answer_delta"}, {"answer_id", id}, {"delta", text}};
    recorder.observe(e);
  };
  std::string expected;
  for (int i = 0; i < 150; ++i) {  // past two folds of the pieces into the text
    const std::string piece = "part " + std::to_string(i) + ". ";
    expected += piece;
    delta("long", piece);
    if (i % 37 == 0) {
      EXPECT_EQ(store.events(recorder.current_session()).back().text, expected) << i;
    }
  }
  EXPECT_EQ(store.events(recorder.current_session()).back().text, expected);
  EXPECT_EQ(store.sessions("part 149.", 10).size(), 1u);  // found while still a piece

  // A full text that changes the beginning replaces what was stored; pieces continue it.
  delta("fix", "Hello wrld");
  recorder.observe(event(R"({"type":"answer_delta","answer_id":"fix","full_text":"Hello world!"})"));
  delta("fix", " Bye.");
  EXPECT_EQ(store.events(recorder.current_session()).back().text, "Hello world! Bye.");

  const auto meeting = recorder.meeting_answer_begin("m1", "");
  recorder.meeting_answer_data(meeting, "data: {\"delta\":\"Cut \"}\n\ndata: {\"delta\":\"short\"}\n\n");

  // Stopped without any end: every piece is there after reopening, and only once, however often
  // the file is opened.
  const auto session = recorder.current_session();
  for (int round = 0; round < 2; ++round) {
    store.close();
    std::string error;
    ASSERT_TRUE(store.open(dir.path / "history.db", error)) << error;
    const auto items = store.events(session);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, expected);
    EXPECT_EQ(items[1].text, "Hello world! Bye.");
    const auto kept = store.events(store.sessions("", 10).front().id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "Cut short");
  }
}

// The write-ahead log is copied back into the database file by the store's own checkpointer (the
// writer never does it on the event loop): what was committed reaches the file itself, which a
// reader that ignores the log sees, without any further write.
TEST_F(History, CommittedEventsReachTheDatabaseFileWithoutFurtherWrites) {
  recorder.interview_bound("s1");
  for (int i = 0; i < 50; ++i) recorder.question("question " + std::to_string(i), "chatgpt");
  const std::string uri = "file:" + (dir.path / "history.db").string() + "?immutable=1";
  std::int64_t in_file = 0;
  for (int tries = 0; tries < 50 && in_file < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      in_file = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
    sqlite3_close_v2(db);
  }
  EXPECT_EQ(in_file, 50);
}

TEST_F(History, SearchFindsTextAnywhereAndTakesWildcardsLiterally) {
  recorder.interview_bound("s1");
  recorder.question("What is 100% uptime worth?", "chatgpt");
  recorder.interview_bound("s2");
  recorder.observe(event(R"({"type":"voice_recognition","text":"We use Kubernetes and snake_case names"})"));
  const auto meeting = recorder.meeting_answer_begin("m1", "mention Postgres");
  recorder.meeting_answer_data(meeting, "data: {\"delta\":\"Fine.\"}\n\n");

  struct Case { const char* query; std::vector<std::string> kinds; };
  const Case cases[] = {
      {"kubernetes", {"interview"}},   // case-insensitive
      {"100%", {"interview"}},         // '%' is a character, not "anything"
      {"0% u", {"interview"}},
      {"snake_case", {"interview"}},
      {"snake%case", {}},
      {"e_c", {"interview"}},          // "snakE_Case"
      {"a_e", {}},                     // '_' is not "any one character"
      {"postgres", {"meeting"}},       // notes are searched
      {"nothing like this", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    for (const auto& s : store.sessions(c.query, 10)) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.kinds) << c.query;
  }
  const auto hit = store.sessions("Kubernetes", 10);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_NE(hit[0].preview.find("Kubernetes"), std::string::npos);
}

TEST_F(History, ExportsMarkdownAndDeletes) {
  recorder.interview_bound("s1");
  recorder.observe(event(R"({"type":"voice_recognition","text":"Reverse a list","audio_source":"system"})"));
  recorder.observe(event(R"({"type":"voice_recognition","text":"Sure, with slicing","audio_source":"microphone"})"));
  recorder.observe(event(R"({"type":"answer_done","answer_id":"a","model":"chatgpt","question":"Reverse a list",)"
                         R"("full_text":"Use slicing:\n\n```python\nxs[::-1]\n```"})"));
  const auto s = store.session(recorder.current_session());
  ASSERT_TRUE(s);
  const std::string md = history_markdown(*s, store.events(s->id));
  EXPECT_EQ(md.rfind("# Interview", 0), 0u) << md;
  EXPECT_NE(md.find("> Reverse a list"), std::string::npos) << md;
  // Who was heard is kept: the other party in the system audio, the user in the microphone.
  EXPECT_NE(md.find("heard · Them**\n\n> Reverse a list"), std::string::npos) << md;
  EXPECT_NE(md.find("heard · You**\n\n> Sure, with slicing"), std::string::npos) << md;
  EXPECT_EQ(store.events(s->id).at(0).note, "system");
  EXPECT_NE(md.find("```python\nxs[::-1]\n```"), std::string::npos) << md;


  EXPECT_TRUE(store.remove(s->id));
  EXPECT_FALSE(store.session(s->id));
  EXPECT_TRUE(store.events(s->id).empty());
  EXPECT_FALSE(store.remove(s->id));
}

// Text from outside renders no HTML and no script link in the export; code stays as written.
TEST(HistoryExport, RawHtmlIsEscapedAndScriptLinksPointNowhere) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>"},
      {"<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>"},
      {"[click](javascript:alert(1)) and [ok](https://example.org)", "[click](#) and [ok](https://example.org)"},
      {"[x]( JavaScript:alert(1))", "[x](#)"},
      {"[x](data:text/html,hi)", "[x](#)"},
      {"[ref]: javascript:alert(1)", "[ref]: #"},
      {"<javascript:alert(1)>", "&lt;javascript:alert(1)>"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"`vector<int>` in code", "`vector<int>` in code"},
      {"```cpp\nstd::vector<int> v;\n```\n<b>", "```cpp\nstd::vector<int> v;\n```\n&lt;b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_markdown(c.in), c.out) << c.in;
  HistorySession s{1, "interview", "x", "<b>Title</b>", 0, 0, 1, {}};
  const std::string md = history_markdown(s, {{1, 0, "answer", "chatgpt", "<i>q</i>", "[a](javascript:x)", {}}});
  EXPECT_EQ(md.find('<'), std::string::npos) << md;
  EXPECT_EQ(md.find("javascript:"), std::string::npos) << md;
}

TEST_F(History, PastTheBoundTheOldestSessionsGoButNeverTheCurrentOne) {
  const std::string answer(20000, 'x');
  for (int i = 0; i < 12; ++i) {
    recorder.interview_bound("s" + std::to_string(i));
    recorder.question(answer, "chatgpt");
  }
  const auto before = store.used_bytes();
  ASSERT_GT(before, 12u * 20000u);
  const std::uint64_t bound = 100 * 1024;
  const int removed = store.prune(bound, recorder.current_session());
  EXPECT_GT(removed, 0);
  EXPECT_LE(store.used_bytes(), bound);
  const auto left = store.sessions("", 100);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.front().id, recorder.current_session());
  EXPECT_EQ(left.size(), 12u - static_cast<std::size_t>(removed));
  // The oldest went first: what is left is the newest run of sessions.
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].ext_id, "s" + std::to_string(11 - i));
  // A bound smaller than the current session alone keeps the current session.
  store.prune(1, recorder.current_session());
  EXPECT_EQ(store.sessions("", 100).size(), 1u);
}

// One long answer streamed fast (pieces folded into its text every so often, each fold a rewrite)
// keeps the write-ahead log within a few times its bound, and the log counts in the size used.
TEST_F(History, AFastLongAnswerKeepsTheLogShortAndTheLogCountsInTheSize) {
  recorder.interview_bound("s1");
  const auto wal = dir.path / "history.db-wal";
  std::uintmax_t peak = 0;
  for (int i = 0; i < 12000; ++i) {
    json::object e{{"type", "answer_delta"}, {"answer_id", "long"}, {"delta", "word " + std::to_string(i) + " "}};
    recorder.observe(e);
    if (i % 250 == 0) {
      std::error_code ec;
      peak = std::max(peak, std::filesystem::file_size(wal, ec));
      EXPECT_GE(store.used_bytes(), store.wal_bytes());
    }
  }
  RecordProperty("wal_peak_kib", static_cast<int>(peak >> 10));
  EXPECT_LT(peak, 4 * WAL_RESTART_BYTES) << "the log grew to " << (peak >> 20) << " MiB";
}

// A database damaged on disk is set aside under a new name (never deleted) and a new one started;
// nothing new is written into the damage.
TEST(HistoryFile, ADamagedFileIsSetAsideAndANewOneStarted) {
  TempDir dir;
  const auto file = dir.path / "history.db";
  {
    HistoryStore store;
    HistoryRecorder recorder{store};
    std::string error;
    ASSERT_TRUE(store.open(file, error)) << error;
    for (int i = 0; i < 7; ++i) {
      recorder.interview_bound("s" + std::to_string(i));
      for (int j = 0; j < 20; ++j) recorder.question(std::string(2000, static_cast<char>('a' + j)), "chatgpt");
    }
  }
  const auto size = std::filesystem::file_size(file);
  const std::uintmax_t page = 4096;
  ASSERT_GT(size / page, 30u);
  {
    // 20 pages of noise, never the header page.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 random(35);
    for (int i = 0; i < 20; ++i) {
      const std::uintmax_t at = (1 + random() % (size / page - 1)) * page;
      std::string noise(page, '\0');
      for (auto& c : noise) c = static_cast<char>(random());
      f.seekp(static_cast<std::streamoff>(at));
      f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
  }
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.open(file, error)) << error;
  ASSERT_FALSE(store.set_aside().empty());
  EXPECT_EQ(store.set_aside().parent_path(), dir.path);
  EXPECT_EQ(std::filesystem::file_size(store.set_aside()), size) << "the damaged file was not kept as it was";
  EXPECT_TRUE(store.sessions("", 10).empty());
  EXPECT_NE(store.begin_session("interview", "new", "New", 1.0), 0);
  // The new file is sound: opened again, nothing is set aside.
  store.close();
  ASSERT_TRUE(store.open(file, error)) << error;
  EXPECT_TRUE(store.set_aside().empty());
  EXPECT_EQ(store.sessions("", 10).size(), 1u);
}

// A full disk: two long answers and a meeting answer (in a meeting not stored yet) stream while
// there is no room. The failure is logged once and told as the problem; what could not be written
// waits in memory, is not told as kept, and is written, whole, once there is room again. The disk
// is a small tmpfs of its own (mounting needs root).
TEST(HistoryFile, AFullDiskIsToldOnceAndNothingIsLostWhenRoomReturns) {
  TempDir dir;
  const auto mnt = dir.path / "small";
  std::filesystem::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  HistoryStore store;
  HistoryRecorder recorder{store};
  std::string error;
  ASSERT_TRUE(store.open(mnt / "history.db", error)) << error;
  recorder.interview_bound("s1");
  recorder.question("before the disk filled", "chatgpt");
  // Fill what is left.
  {
    std::ofstream filler(mnt / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
  }
  ::testing::internal::CaptureStderr();
  std::string expected[2];
  for (int a = 0; a < 2; ++a) {
    const std::string id = "answer-" + std::to_string(a);
    recorder.observe(json::object{{"type", "answer_start"}, {"answer_id", id}});
    for (int i = 0; i < 3000; ++i) {
      const std::string piece = "piece" + std::to_string(i) + ".";
      expected[a] += piece;
      recorder.observe(json::object{{"type", "answer_delta"}, {"answer_id", id}, {"delta", piece}});
    }
    recorder.observe(json::object{{"type", "answer_done"}, {"answer_id", id}});
  }
  recorder.question("while full", "chatgpt");
  const auto meeting = recorder.meeting_answer_begin("meeting-while-full", "be brief");
  ASSERT_NE(meeting, 0) << "a meeting answer whose start cannot be stored is still followed";
  std::string meeting_text;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "m" + std::to_string(i) + " ";
    meeting_text += piece;
    recorder.meeting_answer_data(meeting, "data: {\"delta\":\"" + piece + "\"}\n\n");
  }
  EXPECT_FALSE(recorder.kept());
  recorder.meeting_answer_end(meeting);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(recorder.problem().find("storing failed"), std::string::npos) << recorder.problem();
  EXPECT_FALSE(recorder.kept());
  std::size_t told = 0;
  for (auto at = log.find("History: storing failed"); at != std::string::npos; at = log.find("History: storing failed", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log;

  std::filesystem::remove(mnt / "filler");
  recorder.flush();
  EXPECT_EQ(recorder.problem(), "");
  const auto items = store.events(recorder.current_session());
  std::vector<std::string> texts;
  for (const auto& e : items) texts.push_back(e.text);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "before the disk filled");
  EXPECT_EQ(texts[1].size(), expected[0].size());
  EXPECT_EQ(texts[1], expected[0]);
  EXPECT_EQ(texts[2], expected[1]);
  EXPECT_EQ(texts[3], "while full");
  EXPECT_TRUE(recorder.kept());
  const auto meetings = store.sessions("be brief", 10);
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0].kind, "meeting");
  const auto answer = store.events(meetings[0].id);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].note, "be brief");
  EXPECT_EQ(answer[0].text, meeting_text);
}

// The history settings through the service: a change that cannot be saved answers 500 and is not
// applied; damaged preferences keep the history off, with the reason shown, until the user chooses.
TEST(HistoryApi, SettingsApplyOnlyOnceSavedAndDamagedPreferencesFailClosed) {
  using orvalin::testing::http_request;
  TempDir data, shots;
  std::ofstream(data.path / "preferences.json") << R"({"history_enabled": tru)";
  orvalin::testing::ServiceFixture svc(
      orvalin::testing::test_options({}, Folders{default_folders().static_dir, shots.path, data.path}));
  auto state = http_request(svc.port(), "GET", "/api/history").json();
  EXPECT_EQ(state.at("enabled"), false);
  ASSERT_TRUE(state.at("problem").is_string()) << state;
  EXPECT_NE(std::string(state.at("problem").as_string()).find("preferences.json"), std::string::npos) << state;
  // Left as it was for the user to see, not overwritten at start.
  std::ifstream kept(data.path / "preferences.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"history_enabled": tru)");

  // The replacement cannot be written (its temporary name is taken by a folder).
  std::filesystem::create_directory(data.path / "preferences.json.new");
  auto refused = http_request(svc.port(), "POST", "/api/history/settings", R"({"enabled": true, "max_mb": 7})");
  EXPECT_EQ(refused.status, 500) << refused.body;
  state = http_request(svc.port(), "GET", "/api/history").json();
  EXPECT_EQ(state.at("enabled"), false);
  EXPECT_EQ(state.at("max_mb"), 500);

  std::filesystem::remove(data.path / "preferences.json.new");
  auto saved = http_request(svc.port(), "POST", "/api/history/settings", R"({"enabled": true, "max_mb": 7})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  state = http_request(svc.port(), "GET", "/api/history").json();
  EXPECT_EQ(state.at("enabled"), true);
  EXPECT_EQ(state.at("kept"), true);
  EXPECT_EQ(state.at("max_mb"), 7);
  EXPECT_TRUE(state.at("problem").is_null()) << state;
  EXPECT_TRUE(Preferences::load(data.path / "preferences.json").history_enabled);
}

// A page reloaded after the program itself restarted shows the session's earlier items.
TEST(HistoryApi, AReloadAfterTheProgramRestartedShowsTheRunningSession) {
  using orvalin::testing::http_request;
  TempDir data, shots;
  const Folders folders{default_folders().static_dir, shots.path, data.path};
  {
    orvalin::testing::ServiceFixture before(orvalin::testing::test_options({}, folders));
    ASSERT_EQ(http_request(before.port(), "POST", "/api/interview/bind", R"({"session_id":"page-1"})").status, 200);
    before.on_loop([](Service& s) { s.history().recorder().question("Asked before the restart", "chatgpt"); });
  }
  orvalin::testing::ServiceFixture after(orvalin::testing::test_options({}, folders));
  for (const bool bound : {false, true}) {
    if (bound) {
      ASSERT_EQ(http_request(after.port(), "POST", "/api/interview/bind", R"({"session_id":"page-1"})").status, 200);
    }
    const auto current = http_request(after.port(), "GET", "/api/history/current").json();
    const auto& items = current.at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << "bound again: " << bound << " " << current;
    EXPECT_EQ(items[0].at("text"), "Asked before the restart");
  }
}

// A file damaged while the program runs (here: every page but the first overwritten, under the
// open store) is found by the next read that touches the damage: /api/history says it is not
// kept and why, the log says so once, and nothing more is written into it.
TEST(HistoryApi, AFileDamagedWhileRunningIsToldOnceAndTakesNoMoreWrites) {
  using orvalin::testing::http_request;
  TempDir data, shots;
  orvalin::testing::ServiceFixture svc(
      orvalin::testing::test_options({}, Folders{default_folders().static_dir, shots.path, data.path}));
  svc.on_loop([](Service& s) {
    for (int i = 0; i < 5; ++i) {
      s.history().recorder().interview_bound("s" + std::to_string(i));
      for (int j = 0; j < 10; ++j) s.history().recorder().question(std::string(2000, static_cast<char>('a' + j)), "chatgpt");
    }
  });
  auto state = http_request(svc.port(), "GET", "/api/history").json();
  ASSERT_EQ(state.at("kept"), true) << state;
  ASSERT_EQ(state.at("sessions").as_array().size(), 5u);

  const auto file = data.path / "history.db";
  {
    // Everything into the file itself and the log started over, as the store's own checkpoints
    // do; the store then reads its pages from the file again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);
    const std::uintmax_t page = 4096, size = std::filesystem::file_size(file);
    ASSERT_GT(size / page, 20u);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 random(34);
    std::string noise(size - page, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    f.seekp(static_cast<std::streamoff>(page));
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }

  orvalin::testing::StderrCapture log;
  for (int read = 0; read < 2; ++read) {
    state = http_request(svc.port(), "GET", "/api/history").json();
    EXPECT_EQ(state.at("kept"), false) << state;
    ASSERT_TRUE(state.at("problem").is_string()) << state;
    EXPECT_NE(std::string(state.at("problem").as_string()).find("damaged"), std::string::npos) << state;
  }
  const auto before = std::filesystem::file_size(file);
  svc.on_loop([](Service& s) {
    s.history().recorder().interview_bound("after");
    s.history().recorder().question("not into the damage", "chatgpt");
  });
  EXPECT_EQ(http_request(svc.port(), "POST", "/api/history/delete", R"({"id": 1})").status, 503);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  std::error_code ec;
  std::filesystem::path wal = file;
  wal += "-wal";
  EXPECT_EQ(std::filesystem::file_size(wal, ec), 0u) << "written into the damaged file's log";
  const std::string said = log.text();
  std::size_t told = 0;
  for (auto at = said.find("damaged"); at != std::string::npos; at = said.find("damaged", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << said;
}

// After a restart nothing is bound until the page binds again: meanwhile the running session is
// the one written moments before the stop (a reloaded page shows it, what is heard goes on in it);
// a page that binds another session, or a last session long over, starts afresh.
TEST_F(History, AfterARestartTheRunningSessionIsTheBoundOneOrTheOneInUseMomentsBefore) {
  recorder.interview_bound("page-1", "Acme");
  recorder.question("Before the restart", "chatgpt");
  const auto first = recorder.current_session();
  ASSERT_NE(first, 0);
  const auto restart = [&] {
    store.close();
    std::string error;
    ASSERT_TRUE(store.open(dir.path / "history.db", error)) << error;
  };
  restart();
  {
    HistoryRecorder restarted{store};
    EXPECT_EQ(restarted.running_session(), first) << "a page reloaded before it binds again";
    restarted.observe(event(R"({"type":"voice_recognition","text":"Heard before the page binds again"})"));
    restarted.interview_bound("page-1");
    EXPECT_EQ(restarted.running_session(), first);
    EXPECT_EQ(store.events(first).size(), 2u);
  }
  restart();
  {
    HistoryRecorder restarted{store};
    restarted.interview_bound("page-1");  // bound before anything is stored in this run
    EXPECT_EQ(restarted.running_session(), first);
  }
  restart();
  {
    HistoryRecorder restarted{store};
    restarted.interview_bound("page-2");
    EXPECT_EQ(restarted.running_session(), 0) << "a new session has nothing to show yet";
    restarted.question("In the new session", "chatgpt");
    EXPECT_NE(restarted.running_session(), first);
    EXPECT_NE(restarted.running_session(), 0);
  }

  HistoryStore old_store;
  std::string error;
  ASSERT_TRUE(old_store.open(dir.path / "old.db", error)) << error;
  const double long_ago = static_cast<double>(std::time(nullptr)) - 2 * 3600;
  const auto over = old_store.begin_session("interview", "yesterday", "Yesterday", long_ago);
  ASSERT_NE(old_store.add_event(over, {0, long_ago, "question", "chatgpt", {}, "Long ago", {}}), 0);
  HistoryRecorder next_day{old_store};
  EXPECT_EQ(next_day.running_session(), 0);
  next_day.question("Today", "chatgpt");
  EXPECT_NE(next_day.current_session(), over);
}

TEST_F(History, OffKeepsNothingNew) {
  recorder.set_enabled(false);
  recorder.interview_bound("s1");
  recorder.question("not kept", "chatgpt");
  recorder.observe(event(R"({"type":"voice_recognition","text":"not kept either"})"));
  EXPECT_EQ(recorder.meeting_answer_begin("m", ""), 0);
  EXPECT_TRUE(store.sessions("", 10).empty());
}

TEST(Preferences, RoundTripAndMalformedMembersFallBackOneByOne) {
  TempDir dir;
  const auto file = dir.path / "sub" / "preferences.json";
  EXPECT_EQ(Preferences::load(file).history_max_mb, DEFAULT_HISTORY_MAX_MB);  // no file: defaults

  Preferences p;
  p.history_enabled = false;
  p.history_max_mb = 42;
  p.microphone = "USB headset";
  p.output = "Speakers";
  std::string error;
  ASSERT_TRUE(p.save(file, error)) << error;
  const auto back = Preferences::load(file);
  EXPECT_FALSE(back.history_enabled);
  EXPECT_EQ(back.history_max_mb, 42u);
  EXPECT_EQ(back.microphone, "USB headset");
  EXPECT_EQ(back.output, "Speakers");

  // Saving what the file already says leaves it alone; a change of the same length is written.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(file, old_time);
  ASSERT_TRUE(p.save(file, error)) << error;
  EXPECT_EQ(std::filesystem::last_write_time(file), old_time);
  p.microphone = "USB headseT";
  ASSERT_TRUE(p.save(file, error)) << error;
  EXPECT_EQ(Preferences::load(file).microphone, "USB headseT");
  EXPECT_NE(std::filesystem::last_write_time(file), old_time);

  // Malformed members fall back one by one; a history switch that is not true or false, or a
  // file that is not ours at all, fails closed: the history stays off until the user chooses.
  std::ofstream(file) << R"({"history_enabled":true,"history_max_mb":0,"microphone":"","output":")"
                      << std::string(MAX_DEVICE_NAME + 1, 'o') << R"("})";
  const auto bad = Preferences::load(file);
  EXPECT_TRUE(bad.history_enabled);
  EXPECT_FALSE(bad.damaged);
  EXPECT_EQ(bad.history_max_mb, DEFAULT_HISTORY_MAX_MB);
  EXPECT_FALSE(bad.microphone);
  EXPECT_FALSE(bad.output);
  for (const char* damaged : {R"({"history_enabled":"no"})", "{not json", "", "[true]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(file) << damaged;
    const auto p = Preferences::load(file);
    EXPECT_FALSE(p.history_enabled);
    EXPECT_TRUE(p.damaged);
  }
  std::filesystem::remove(file);
  EXPECT_TRUE(Preferences::load(file).history_enabled);  // no file at all: the first run's defaults
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
}

}  // namespace
