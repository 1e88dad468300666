// The helper supervisor against scripted stand-in helpers: frame cutting, status lines, the
// permission flag, the helper's life and how it is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "audio/capture_hooks.hpp"
#include "audio/helper/mac_system_capture.hpp"

using namespace std::chrono_literals;
using orvalin::audio::CaptureFrame;
using orvalin::audio::FrameQueue;
using orvalin::audio::MacSystemCapture;
namespace fs = std::filesystem;
namespace audio = orvalin::audio;

namespace {

const std::string kFakeHelper = FAKE_LOOPCATCH_PATH;

// The stand-in's output: byte k of the stream is k % 251.
std::string pattern_bytes(std::size_t from, std::size_t count) {
  std::string s(count, '\0');
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Standard error (where the log goes) redirected into a file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/orvalin-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Runs MacSystemCapture on the stand-in helper with the given plan.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("FAKE_LOOPCATCH_GATE"); }
  void TearDown() override {
    capture_.reset();
    if (gate_fd_ >= 0) ::close(gate_fd_);
    if (!gate_path_.empty()) ::unlink(gate_path_.c_str());
  }

  MacSystemCapture& start(const std::string& plan, audio::HelperLocator locate = [] {
    return std::optional<std::string>(kFakeHelper);
  }) {
    set_env("FAKE_LOOPCATCH_PLAN", plan);
    capture_ = std::make_unique<MacSystemCapture>("system", std::nullopt, queue_, std::move(locate));
    capture_->start();
    return *capture_;
  }

  // A FIFO the stand-in waits on at each "gate" step; open() lets it go one step further.
  void make_gate() {
    gate_path_ = "/tmp/orvalin-gate-" + std::to_string(::getpid());
    ::unlink(gate_path_.c_str());
    ASSERT_EQ(::mkfifo(gate_path_.c_str(), 0600), 0);
    gate_fd_ = ::open(gate_path_.c_str(), O_RDWR);  // read-write: never blocks, keeps the FIFO alive
    ASSERT_GE(gate_fd_, 0);
    set_env("FAKE_LOOPCATCH_GATE", gate_path_);
  }
  void open_gate() { ASSERT_EQ(::write(gate_fd_, "g", 1), 1); }

  std::vector<CaptureFrame> drain() {
    std::vector<CaptureFrame> frames;
    while (auto f = queue_.try_pop()) frames.push_back(std::move(*f));
    return frames;
  }

  FrameQueue queue_;
  std::unique_ptr<MacSystemCapture> capture_;
  std::string gate_path_;
  int gate_fd_ = -1;
};

}  // namespace

// Whatever sizes the reads come in, frames are the stream's consecutive 640-byte pieces, put as
// soon as the last byte of each has arrived; the remainder waits.
TEST(FrameCutter, CutsConsecutiveFramesAcrossReads) {
  struct Case {
    std::vector<std::size_t> reads;
    std::vector<std::size_t> frames_after_read;  // total frames put once each read is handled
    std::size_t pending;
  };
  const Case cases[] = {
      {{100, 600, 580}, {0, 1, 2}, 0},
      {{1000}, {1}, 360},
      {{640}, {1}, 0},
      {{639, 1}, {0, 1}, 0},
      {{1, 1918, 1}, {0, 2, 3}, 0},
      {{2000}, {3}, 80},
  };
  for (const auto& c : cases) {
    audio::FrameCutter cutter;
    std::vector<std::string> frames;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      cutter.append(pattern_bytes(offset, c.reads[i]), [&](std::string f) { frames.push_back(std::move(f)); });
      offset += c.reads[i];
      EXPECT_EQ(frames.size(), c.frames_after_read[i]) << "read " << i << " of case with " << c.reads.size();
    }
    EXPECT_EQ(cutter.pending(), c.pending);
    for (std::size_t f = 0; f < frames.size(); ++f) EXPECT_EQ(frames[f], pattern_bytes(f * 640, 640)) << f;
  }
}

TEST(StatusLines, PermissionWordsInAnyCaseSetTheFlag) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;  // nullopt: blank, skipped
    bool permission;
  };
  const Case cases[] = {
      {"PERMISSION_OR_CONTENT_ERROR: The operation could not be completed.",
       "PERMISSION_OR_CONTENT_ERROR: The operation could not be completed.", true},
      {"START_ERROR: TCC refused the request", "START_ERROR: TCC refused the request", true},
      {"STREAM_STOPPED: The user DECLINED capture", "STREAM_STOPPED: The user DECLINED capture", true},
      {"CAPTURE_STARTED sr_req=48000->16000 mono", "CAPTURE_STARTED sr_req=48000->16000 mono", false},
      {"START_ERROR: Connection refused", "START_ERROR: Connection refused", false},
      {"NO_DISPLAY\r", "NO_DISPLAY", false},
      {"  \t spaced out \t ", "spaced out", false},
      {"", std::nullopt, false},
      {" \t\r", std::nullopt, false},
      {"\xff\xfe", std::nullopt, false},  // nothing left once undecodable bytes are dropped
      {"bad \xc3 byte \xe6\x97\xa5 kept", "bad  byte \xe6\x97\xa5 kept", false},
  };
  for (const auto& c : cases) {
    const auto line = audio::scan_status_line(c.raw);
    ASSERT_EQ(line.has_value(), c.text.has_value()) << c.raw;
    if (!line) continue;
    EXPECT_EQ(line->text, *c.text);
    EXPECT_EQ(line->permission, c.permission) << c.raw;
  }
}

TEST(StatusLines, SplitterBoundsLinesAndKeepsAnUnfinishedLast) {
  audio::StatusLineSplitter splitter;
  std::vector<std::string> lines;
  const auto take = [&](std::string_view l) { lines.emplace_back(l); };
  splitter.append("one\ntw", take);
  splitter.append("o\n\nthree", take);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", ""}));
  splitter.finish(take);
  EXPECT_EQ(lines.back(), "three");

  lines.clear();
  splitter.append(std::string(audio::MAX_STATUS_LINE * 2 + 5, 'x') + "\n", take);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), audio::MAX_STATUS_LINE);
  EXPECT_EQ(lines[2], "xxxxx");
}

TEST(HelperPath, SettingFirstThenTheFirstCandidateThatExists) {
  const fs::path dir = fs::temp_directory_path() / ("orvalin-helper-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Helpers");
  fs::create_directories(dir / "MacOS");
  std::ofstream(dir / "set") << "x";
  std::ofstream(dir / "Helpers" / "loopcatch") << "x";
  fs::create_directories(dir / "dir-entry");
  const std::string set = (dir / "set").string();
  const fs::path unnormalised = dir / "MacOS" / ".." / "Helpers" / "loopcatch";
  const fs::path missing = dir / "nothing" / "loopcatch";

  struct Case {
    std::optional<std::string> setting;
    std::vector<fs::path> candidates;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {set, {unnormalised}, set},
      {missing.string(), {missing, unnormalised}, unnormalised.string()},  // ".." kept as it was
      {std::string(), {unnormalised}, unnormalised.string()},
      {std::nullopt, {dir / "dir-entry"}, (dir / "dir-entry").string()},  // any kind of entry counts
      {std::nullopt, {missing}, std::nullopt},
      {missing.string(), {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::pick_helper(c.setting, c.candidates), c.expected);
  fs::remove_all(dir);
}

// With the setting naming nothing, the search goes on as if it were unset; on Linux it ends at the
// helper in the build tree.
TEST(HelperPath, SettingThatNamesNothingIsIgnored) {
  set_env("MO_MAC_AUDIO_HELPER", "/nonexistent/orvalin/loopcatch");
  EXPECT_EQ(audio::helper_path(), audio::pick_helper(std::nullopt, audio::helper_candidates()));
  EXPECT_EQ(audio::helper_path(), std::optional<std::string>(LOOPCATCH_PATH));
  set_env("MO_MAC_AUDIO_HELPER", kFakeHelper);
  EXPECT_EQ(audio::helper_path(), kFakeHelper);
  ::unsetenv("MO_MAC_AUDIO_HELPER");
  EXPECT_FALSE(audio::native_mac_available());
}

// Reads of 100, 600 and 580 bytes: a frame after the second read (bytes 0-639) and one after the
// third (bytes 640-1279), nothing left over; the helper's end is seen and it is reaped.
TEST_F(Supervisor, CutsFramesFromTheHelpersReads) {
  make_gate();
  auto& cap = start("out:100|gate|out:600|gate|out:580|gate|exit:0");
  ASSERT_TRUE(wait_for([&] { return cap.helper_started(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue_.size(), 0u) << "100 bytes make no frame";

  open_gate();
  auto first = queue_.pop_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "system");
  EXPECT_EQ(first->samples, pattern_bytes(0, 640));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue_.size(), 0u) << "60 bytes wait for the next read";

  open_gate();
  auto second = queue_.pop_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->samples, pattern_bytes(640, 640));

  open_gate();
  ASSERT_TRUE(wait_for([&] { return cap.exited(); }));
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_FALSE(cap.last_error());
  EXPECT_TRUE(process_gone(*cap.helper_pid()));  // reaped, not a zombie
}

TEST_F(Supervisor, PartialFrameAtTheEndIsDropped) {
  auto& cap = start("out:1000|exit:0");
  ASSERT_TRUE(wait_for([&] { return cap.exited(); }));
  std::this_thread::sleep_for(50ms);
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].samples, pattern_bytes(0, 640));
}

// A refused permission: one status line, exit 2. The flag is set, the line is logged with the
// prefix, no frame is put, and the helper counts as exited.
TEST_F(Supervisor, PermissionErrorLineSetsLastError) {
  LogCapture log;
  auto& cap = start("err:PERMISSION_OR_CONTENT_ERROR: The user declined TCCs for application|exit:2");
  ASSERT_TRUE(wait_for([&] { return cap.exited() && cap.last_error().has_value(); }));
  EXPECT_EQ(cap.last_error(), "screen_recording_permission");
  EXPECT_TRUE(cap.permission_blocked());
  EXPECT_EQ(queue_.size(), 0u);
  ASSERT_TRUE(wait_for([&] { return !log.lines_with("[loopcatch]").empty(); }));
  const auto lines = log.lines_with("[loopcatch]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" - INFO - [loopcatch] PERMISSION_OR_CONTENT_ERROR: The user declined TCCs for application"),
            std::string::npos)
      << lines[0];
}

TEST_F(Supervisor, CapitalisedTccSetsLastError) {
  auto& cap = start("err:START_ERROR: TCC denied|exit:4");
  ASSERT_TRUE(wait_for([&] { return cap.last_error().has_value(); }));
  EXPECT_EQ(cap.last_error(), "screen_recording_permission");
}

// Blank lines are neither scanned nor logged; the started line is only logged. A helper that is
// running and has not complained is not blocked.
TEST_F(Supervisor, BlankLinesAreSkippedAndStartedLineOnlyLogged) {
  LogCapture log;
  auto& cap = start("err:|err:   |errhex:0d0a|err:CAPTURE_STARTED sr_req=48000->16000 mono|errhex:ff0a|hang");
  ASSERT_TRUE(wait_for([&] { return !log.lines_with("CAPTURE_STARTED").empty(); }));
  std::this_thread::sleep_for(100ms);
  const auto lines = log.lines_with("[loopcatch]");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("[loopcatch] CAPTURE_STARTED sr_req=48000->16000 mono"), std::string::npos);
  EXPECT_EQ(cap.last_status_line(), "CAPTURE_STARTED sr_req=48000->16000 mono");  // blanks do not replace it
  EXPECT_FALSE(cap.last_error());
  EXPECT_FALSE(cap.exited());
  EXPECT_FALSE(cap.permission_blocked());
}

// stop() terminates a running helper without waiting, and after it returns no frame is put.
TEST_F(Supervisor, StopEndsTheHelperAndTheFrames) {
  auto& cap = start("stream");
  ASSERT_TRUE(queue_.pop_for(5s));
  const int pid = *cap.helper_pid();
  cap.stop();
  const auto after_stop = queue_.size();
  ASSERT_TRUE(wait_for([&] { return cap.exited(); }, 2s));
  EXPECT_TRUE(process_gone(pid));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue_.size(), after_stop);
  cap.stop();  // again: nothing more happens
  EXPECT_FALSE(cap.last_error());
}

// A stop() that comes before the helper is running still ends it as soon as it is spawned. The
// helper is looked up only once stop() has returned: without that, a busy machine may let the
// reader spawn the helper and put a frame before the test thread gets to call stop().
TEST_F(Supervisor, StopBeforeSpawnStillEndsTheHelper) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto& cap = start("stream", [stopped] {
    wait_for([&] { return stopped->load(); });
    return std::optional<std::string>(kFakeHelper);
  });
  cap.stop();
  stopped->store(true);
  ASSERT_TRUE(wait_for([&] { return cap.exited(); }));
  EXPECT_EQ(queue_.size(), 0u);
}

// Destroying the object stops the helper; the reader threads outlive it safely.
TEST_F(Supervisor, DestructionStopsTheHelper) {
  auto& cap = start("stream");
  ASSERT_TRUE(queue_.pop_for(5s));
  const int pid = *cap.helper_pid();
  capture_.reset();
  ASSERT_TRUE(wait_for([&] { return process_gone(pid); }));
}

// End of the sample stream while the helper lives on: the supervisor terminates it.
TEST_F(Supervisor, ClosedOutputTerminatesTheHelper) {
  auto& cap = start("out:640|closeout|hang");
  ASSERT_TRUE(queue_.pop_for(5s));
  ASSERT_TRUE(wait_for([&] { return cap.exited(); }));
}

// The helper must die on SIGTERM and get none of our descriptors, however the parent's signals
// and descriptors are set up (the launcher blocks signals for its watcher thread).
TEST_F(Supervisor, HelperGetsCleanSignalsAndNoInheritedDescriptors) {
  LogCapture log;
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  ::signal(SIGPIPE, SIG_IGN);
  auto& cap = start("fds|sigs|hang");
  ASSERT_TRUE(wait_for([&] { return cap.helper_started(); }));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  ASSERT_TRUE(wait_for([&] { return !log.lines_with("[loopcatch] SIGS").empty(); }));
  const std::string fd_line = log.lines_with("[loopcatch] FDS").at(0);
  std::istringstream fds(fd_line.substr(fd_line.find("FDS") + 3));
  int count = 0;
  for (int fd; fds >> fd; ++count) EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked into the helper";
  EXPECT_GE(count, 2);  // at least its standard output and error
  EXPECT_NE(log.lines_with("[loopcatch] SIGS term_blocked=0 pipe_ignored=0").size(), 0u) << log.text();
  cap.stop();
  EXPECT_TRUE(wait_for([&] { return cap.exited(); }, 2s)) << "SIGTERM blocked or ignored in the helper";
  ::close(stray);
}

TEST_F(Supervisor, MissingHelperIsLoggedAndNothingRuns) {
  LogCapture log;
  auto& cap = start("exit:0", [] { return std::optional<std::string>(); });
  ASSERT_TRUE(wait_for([&] { return !log.lines_with("loopcatch helper 不存在").empty(); }));
  EXPECT_NE(log.lines_with("loopcatch helper 不存在")[0].find(" - ERROR - "), std::string::npos);
  EXPECT_FALSE(cap.helper_started());
  EXPECT_FALSE(cap.exited());
  EXPECT_FALSE(cap.last_error());
  EXPECT_FALSE(cap.permission_blocked());
}

TEST_F(Supervisor, UnrunnableHelperIsASpawnError) {
  LogCapture log;
  const std::string not_a_program = fs::temp_directory_path().string();
  auto& cap = start("exit:0", [&] { return std::optional<std::string>(not_a_program); });
  ASSERT_TRUE(wait_for([&] { return !log.lines_with("spawn loopcatch 失败: ").empty(); }));
  EXPECT_FALSE(cap.helper_started());
}

// The real search: MO_MAC_AUDIO_HELPER names the helper that is run.
TEST_F(Supervisor, SettingChoosesTheHelper) {
  set_env("MO_MAC_AUDIO_HELPER", kFakeHelper);
  auto& cap = start("out:640|hang", audio::helper_path);
  auto frame = queue_.pop_for(5s);
  ::unsetenv("MO_MAC_AUDIO_HELPER");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->samples, pattern_bytes(0, 640));
  cap.stop();
}

// What the pages are told about a blocked helper: the permission on macOS; elsewhere the helper's
// own words and where to look, and never a permission that does not exist there.
TEST(HelperBlock, SaysWhatIsReallyWrongOnEachPlatform) {
  struct Case {
    bool on_mac;
    std::optional<std::string> said;
    bool screen_recording;
    std::vector<std::string> reason_has;
  };
  const Case cases[] = {
      {true, std::string("PERMISSION_OR_CONTENT_ERROR: declined"), true, {}},
      {true, std::nullopt, true, {}},
      {false, std::string("START_ERROR: Connection refused"), false, {"(START_ERROR: Connection refused)", "PulseAudio"}},
      {false, std::nullopt, false, {"without saying why", "PulseAudio"}},
  };
  for (const Case& c : cases) {
    const auto block = audio::describe_helper_block(c.on_mac, c.said);
    EXPECT_EQ(block.screen_recording, c.screen_recording) << c.said.value_or("-");
    for (const auto& part : c.reason_has) EXPECT_NE(block.reason.find(part), std::string::npos) << block.reason;
    EXPECT_EQ(block.reason.find("Screen Recording"), std::string::npos) << block.reason;
  }
}
