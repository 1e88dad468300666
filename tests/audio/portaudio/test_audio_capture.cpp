// AudioCapture on real PortAudio devices. The sentence test plays espeak-ng speech into a PulseAudio
// null sink and records the sink's monitor through the default microphone that microphone selection
// finds (ALSA "default" routed to PulseAudio); it starts a PulseAudio daemon when none answers and
// skips, saying why, when that is impossible.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/frame_conversion.hpp"
#include "audio/portaudio/audio_capture.hpp"
#include "audio/portaudio/mic_audio_capture.hpp"
#include "audio/portaudio/sys_audio_capture_v3.hpp"

namespace orvalin {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls done() about every 10 ms, so the callable runs many times and must be harmless to repeat.
// The check after the loop catches a condition that came true during the last sleep, and it means
// a zero limit still tests once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(FrameQueue, AConsumerThatFallsBehindLosesTheOldestFramesAndMemoryStaysBounded) {
  audio::FrameQueue q(5);
  // Twelve pushes into five places push out frames 0 to 6, which gives the seven drops below and
  // leaves 7 to 11.
  for (int i = 0; i < 12; ++i) q.push({"mic", std::to_string(i)});
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(q.take_dropped(), 7u);
  EXPECT_EQ(q.take_dropped(), 0u) << "each drop is reported once";
  for (int i = 7; i < 12; ++i) EXPECT_EQ(q.try_pop()->samples, std::to_string(i)) << "the newest frames are kept, in order";
  EXPECT_FALSE(q.try_pop());
  EXPECT_EQ(audio::FrameQueue().capacity(), 200u) << "two seconds of 10 ms frames by default";
}

// The frames of one delivery enter together: one wake-up for all of them, in order, a frame apart
// in time; past the capacity the oldest go as with single frames.
TEST(FrameQueue, OneDeliveryOfSeveralFramesWakesTheConsumerOnce) {
  audio::FrameQueue q(3);
  int wakes = 0;
  q.set_notify([&] { ++wakes; });
  std::vector<float> mono(2 * audio::FRAME_SAMPLES);
  // Integer division marks the frames: samples of the first hold 1.0 and samples of the second
  // hold 2.0, so a popped frame can be recognised by its first sample.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i / audio::FRAME_SAMPLES + 1);
  const auto heard = clock_type::now();
  audio::queue_frames(mono, "mic", q, heard);
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(q.size(), 2u);
  // The second delivery makes four frames for three places, so the oldest, 1.0 at heard - 20ms, is
  // dropped.
  audio::queue_frames(mono, "mic", q, heard + 20ms);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q.take_dropped(), 1u);
  std::vector<std::pair<float, clock_type::time_point>> got;
  while (auto f = q.try_pop()) {
    // samples holds the floats as raw bytes, so the first one is read back through a cast.
    got.emplace_back(reinterpret_cast<const float*>(f->samples.data())[0], f->captured);
  }
  // A frame carries the time it began, counted back from the delivery time. The delivery at heard
  // + 20ms holds two 10 ms frames, so they began at heard and heard + 10ms; the survivor of the
  // first delivery began at heard - 10ms.
  const std::vector<std::pair<float, clock_type::time_point>> expected = {
      {2.0f, heard - 10ms}, {1.0f, heard}, {2.0f, heard + 10ms}};
  EXPECT_EQ(got, expected);
}

TEST(AudioCapture, NullOrDeviceLessConfigEndsSilentlyWithoutFrames) {
  // The first entry is no configuration at all, the second a default-constructed one whose device
  // was not set. Both must finish without a log line.
  for (const std::optional<audio::AudioDeviceConfig>& cfg :
       {std::optional<audio::AudioDeviceConfig>{}, std::optional<audio::AudioDeviceConfig>{audio::AudioDeviceConfig{}}}) {
    // Declared before the capture, so it is destroyed after it and the capture never refers to a
    // dead queue.
    audio::FrameQueue q;
    testing::internal::CaptureStderr();
    audio::AudioCapture cap("microphone", cfg, q);
    cap.start();
    // The result is stored rather than asserted here, so the captured stderr is collected before a
    // check can fail.
    const bool ended = wait_until([&] { return cap.finished(); }, 2000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(log, "");
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(AudioCapture, DeviceThatCannotOpenLogsOneFailureLine) {
  struct Case {
    const char* what;
    int device, channels;
    double samplerate;
  };
  // Each case spoils one setting and keeps the other two plausible, so the open fails for a
  // different reason each time.
  const Case cases[] = {
      {"no such device index", 4000, 1, 16000},
      {"absurd channel count", 0, 1000, 16000},
      {"negative rate", 0, 1, -16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audio::AudioDeviceConfig cfg;
    cfg.device = c.device;
    cfg.channels = c.channels;
    cfg.samplerate = c.samplerate;
    audio::FrameQueue q;
    testing::internal::CaptureStderr();
    audio::AudioCapture cap("system", cfg, q);
    cap.start();
    const bool ended = wait_until([&] { return cap.finished(); }, 5000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(log.find(" - ERROR - [system] Recording failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Audio capture started"), std::string::npos) << log;
    // Exactly one newline means one line in total: a retry that logged again or an extra message
    // would raise the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(q.size(), 0u);
  }
}

// Log lines of the audio folder as "LEVEL message".
class AudioLog {
 public:
  // The sink is global to the audio folder and its lambdas hold this, so the object must outlive
  // the code that logs through it. The null first entry leaves debug messages out of lines_.
  AudioLog() {
    audio::set_log_sink(audio::LogSink{
        nullptr,
        [this](std::string_view m) { add("INFO " + std::string(m)); },
        [this](std::string_view m) { add("WARNING " + std::string(m)); },
        [this](std::string_view m) { add("ERROR " + std::string(m)); },
    });
  }
  // Puts back the default sink, not whichever was installed before, so two of these must not
  // overlap.
  ~AudioLog() { audio::set_log_sink(audio::default_log_sink()); }
  // Returns a copy made under the lock, because a capture may log from another thread while the
  // test reads.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LevelMeter, DeviceThatDoesNotOpenStopsWithTheError) {
  AudioLog log;
  audio::AudioDeviceConfig cfg;
  cfg.device = 4000;
  cfg.channels = 1;
  cfg.samplerate = 16000;
  std::atomic<bool> stop{false};
  std::ostringstream out;
  // stop stays false throughout, so the call can return only because the open failed, not because
  // it was told to end.
  EXPECT_FALSE(audio::start_capture(cfg, "SYS", stop, out));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 is a starts-with test; the reason after the prefix comes from PortAudio
  // and is left unchecked.
  EXPECT_EQ(lines[0].rfind("WARNING 设备 4000 打开失败: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ERROR Failed to open capture stream");
  EXPECT_EQ(out.str(), "");
}

// ---- PulseAudio ----

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Makes sure a PulseAudio daemon with the null sink "vsink" answers and is the default sink and
// source. Returns the reason when that cannot be done.
std::optional<std::string> ensure_pulseaudio(bool& started_here) {
  // Cleared first, so an early return cannot leave the caller believing it owns a daemon.
  started_here = false;
  if (shell("command -v pactl >/dev/null 2>&1 && command -v paplay >/dev/null 2>&1") != 0) {
    return "pactl/paplay are not installed (pulseaudio-utils)";
  }
  if (shell("command -v espeak-ng >/dev/null 2>&1") != 0) return "espeak-ng is not installed";
  if (shell("pactl info >/dev/null 2>&1") != 0) {
    if (shell("command -v pulseaudio >/dev/null 2>&1") != 0) return "no PulseAudio daemon and pulseaudio is not installed";
    // As root this prints a warning about --system and runs all the same.
    const int rc = shell(
        "pulseaudio -n --daemonize --exit-idle-time=-1 --load='module-null-sink sink_name=vsink' "
        "--load=module-native-protocol-unix >/dev/null 2>&1");
    if (rc != 0 || !wait_until([] { return shell("pactl info >/dev/null 2>&1") == 0; }, 5000ms)) {
      return "PulseAudio could not be started (pulseaudio exited with " + std::to_string(rc) + ")";
    }
    // Set only once the daemon answers; TearDown uses it to decide whether to kill the daemon.
    started_here = true;
  }
  // A daemon that was already running may lack the sink. Looking first avoids loading a second
  // vsink on later tests.
  if (shell("pactl list short sinks 2>/dev/null | grep -q vsink") != 0 &&
      shell("pactl load-module module-null-sink sink_name=vsink >/dev/null 2>&1") != 0) {
    return "the null sink vsink could not be loaded";
  }
  // Playback into vsink comes back out of vsink.monitor. Making the monitor the default source is
  // what leads microphone selection to the played sentence.
  if (shell("pactl set-default-sink vsink && pactl set-default-source vsink.monitor") != 0) {
    return "vsink could not be made the default sink and source";
  }
  return std::nullopt;
}

// One received frame. The time is when the test popped it, not when it was recorded, so frames
// that waited in the queue all look as recent as the moment they were drained.
struct Arrival {
  clock_type::time_point at;
  std::size_t bytes;
  double level;
};

class PulseCapture : public testing::Test {
 protected:
  // A skip here prevents the test body from running, but TearDown still runs, so a daemon started
  // before a later skip is stopped.
  void SetUp() override {
    if (auto reason = ensure_pulseaudio(started_here_)) GTEST_SKIP() << "PulseAudio unavailable: " << *reason;
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvalin-capture-XXXXXX";
    if (!mkdtemp(tmpl)) GTEST_SKIP() << "no temporary folder: " << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped early; nothing was created then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (started_here_) shell("pulseaudio --kill >/dev/null 2>&1");  // only the daemon this test started
  }
  std::string dir_;
  bool started_here_ = false;
};

// Drains `q` for `seconds`, timing every frame's arrival.
void drain(audio::FrameQueue& q, std::vector<Arrival>& out, std::chrono::milliseconds span) {
  const auto end = clock_type::now() + span;
  while (clock_type::now() < end) {
    // The short wait lets the loop look at the deadline even when no frames arrive, so the call
    // overruns span by little more than 20 ms.
    if (auto f = q.pop_for(20ms)) {
      std::vector<float> s(f->samples.size() / 4);
      std::memcpy(s.data(), f->samples.data(), s.size() * 4);
      out.push_back({clock_type::now(), f->samples.size(), audio::dbfs(s)});
    }
  }
}

double max_level(const std::vector<Arrival>& frames, clock_type::time_point from, clock_type::time_point to) {
  // An empty window returns -200, which is below the -120 dBFS that dbfs gives for digital
  // silence, so the two can be told apart in the printed output.
  double m = -200;
  for (const Arrival& a : frames) {
    if (a.at >= from && a.at < to) m = std::max(m, a.level);
  }
  return m;
}

TEST_F(PulseCapture, SpokenSentenceRaisesTheLevelOfEveryCapturePath) {
  const std::string wav = dir_ + "/sentence.wav";
  ASSERT_EQ(shell("espeak-ng -w " + wav + " 'Tell me about a project you are proud of, and what you would do differently.'"), 0);

  const auto mic = audio::get_microphone_cfg();
  ASSERT_TRUE(mic.has_value()) << "no microphone found although PulseAudio runs";

  // The chosen microphone configuration plus the two conversion paths a device can force on it.
  struct Path {
    const char* what;
    audio::AudioDeviceConfig cfg;
  };
  std::vector<Path> paths = {{"chosen microphone", *mic}};
  // Frames are at 16 kHz. 48000 / 16000 is exactly 3, so dropping samples is enough; 44100 / 16000
  // is 2.75625 and needs a real resampler.
  for (auto [ch, sr] : {std::pair{2, 48000}, std::pair{2, 44100}}) {
    audio::AudioDeviceConfig c = *mic;
    c.channels = ch;
    c.samplerate = sr;
    paths.push_back({sr == 48000 ? "stereo 48 kHz (every 3rd sample)" : "stereo 44.1 kHz (polyphase)", c});
  }

  // The captures refer to their queues, so the queues live on the heap, where growing the vector
  // does not move them, and are declared first so that they are destroyed last.
  std::vector<std::unique_ptr<audio::FrameQueue>> queues;
  std::vector<std::unique_ptr<audio::AudioCapture>> captures;
  testing::internal::CaptureStderr();
  for (const Path& p : paths) {
    queues.push_back(std::make_unique<audio::FrameQueue>());
    captures.push_back(std::make_unique<audio::AudioCapture>("microphone", p.cfg, *queues.back()));
    captures.back()->start();
  }
  // Every path must be running before the sentence plays.
  ASSERT_TRUE(wait_until([&] {
    for (auto& q : queues) {
      if (q->size() == 0) return false;
    }
    return true;
  }, 5000ms)) << testing::internal::GetCapturedStderr();

  // Sized up front so that the vector never reallocates: each drain thread appends only to its own
  // frames[i], which is why no lock is needed.
  std::vector<std::vector<Arrival>> frames(paths.size());
  auto drain_all = [&](std::chrono::milliseconds span) {
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < paths.size(); ++i) ts.emplace_back([&, i] { drain(*queues[i], frames[i], span); });
    for (auto& t : ts) t.join();
  };
  drain_all(700ms);  // settle, and the silence before
  const auto play_start = clock_type::now();
  std::thread player([&] { shell("paplay -d vsink " + wav); });
  // Drain while the sentence plays and for 2 s after it ends.
  std::vector<std::thread> ts;
  // Tells the drain threads that the player has ended. They read it between slices of 100 ms, then
  // drain for another 2 s.
  std::atomic<bool> playing{true};
  clock_type::time_point play_end;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ts.emplace_back([&, i] {
      while (playing) drain(*queues[i], frames[i], 100ms);
      drain(*queues[i], frames[i], 2000ms);
    });
  }
  player.join();
  // Taken before playing is cleared, so the final 2 s of draining start no earlier than play_end
  // and cover the whole "after" window.
  play_end = clock_type::now();
  playing = false;
  for (auto& t : ts) t.join();

  for (auto& c : captures) c->stop();
  // Sizes are noted once stop() has returned for every capture. Nothing pops from here on, so any
  // later change could only come from a late push.
  std::vector<std::size_t> after_stop;
  for (auto& q : queues) after_stop.push_back(q->size());
  for (auto& c : captures) EXPECT_TRUE(wait_until([&] { return c->finished(); }, 2000ms));
  const std::string log = testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].what);
    const auto& f = frames[i];
    ASSERT_FALSE(f.empty());
    for (const Arrival& a : f) ASSERT_EQ(a.bytes, audio::FRAME_FLOAT_BYTES);
    // The rate is cast to int because std::to_string on a double would print 16000.000000.
    EXPECT_NE(log.find("[microphone] Audio capture started (sr=" +
                       std::to_string(static_cast<int>(*paths[i].cfg.samplerate)) + ", ch=" +
                       std::to_string(paths[i].cfg.channels) + ")"),
              std::string::npos);

    // Frames that queued up during start are stamped when the 700 ms drain begins. Looking only at
    // its last 500 ms keeps them out of the window.
    const double before = max_level(f, play_start - 500ms, play_start);
    const double during = max_level(f, play_start + 200ms, play_end);
    // The 800 ms gap lets sound still in the buffers pass, and the end at 1800 ms stays inside the
    // 2 s that were drained.
    const double after = max_level(f, play_end + 800ms, play_end + 1800ms);
    // The timeline in 250 ms steps, so the output shows the rise and fall.
    std::string timeline;
    std::map<long, double> steps;
    for (const Arrival& a : f) {
      // Floor keeps times before the start apart from those after it: -0.3 s gives -1.2 and step
      // -2, printed as -0.50s, while 0.6 s gives step 2, printed as +0.50s. Truncation would merge
      // both sides of zero into step 0.
      const long step = std::lround(std::floor(std::chrono::duration<double>(a.at - play_start).count() * 4));
      // A new map entry starts at 0.0, louder than speech would normally measure, so a plain max
      // would stick at zero. The first level of a step is therefore stored as it is.
      steps[step] = steps.count(step) ? std::max(steps[step], a.level) : a.level;
    }
    for (auto [step, level] : steps) {
      char buf[48];
      std::snprintf(buf, sizeof buf, " %+.2fs:%.0f", step / 4.0, level);
      timeline += buf;
    }
    std::printf("[%s] %zu frames; max dBFS before %.1f, during %.1f, after %.1f\n  timeline:%s\n", paths[i].what,
                f.size(), before, during, after, timeline.c_str());
    EXPECT_LT(before, -60.0);
    EXPECT_GT(during, -35.0);
    EXPECT_LT(after, -60.0);
  }
  // Nothing is queued once stop() has returned.
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i]->size(), after_stop[i]);
}

TEST_F(PulseCapture, StopBeforeTheLoopStillOpensLogsAndCloses) {
  const auto mic = audio::get_microphone_cfg();
  ASSERT_TRUE(mic.has_value());
  audio::FrameQueue q;
  testing::internal::CaptureStderr();
  audio::AudioCapture cap("microphone", *mic, q);
  cap.start();
  // stop() may arrive before the capture thread has opened the device. The open must still happen
  // and be logged, and the thread must end without an error and without queuing a frame.
  cap.stop();
  const bool ended = wait_until([&] { return cap.finished(); }, 3000ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(log.find("[microphone] Audio capture started (sr="), std::string::npos) << log;
  EXPECT_EQ(log.find("Recording failed"), std::string::npos) << log;
  EXPECT_EQ(q.size(), 0u);
}

// An output stream the test can read while the meter writes, noting when each line ends.
class LineSink : public std::streambuf {
 public:
  // A copy under the lock, since the meter thread keeps writing. A line appears here only after
  // its newline has arrived.
  std::vector<std::pair<std::string, clock_type::time_point>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // No put area is ever set, so characters written to the stream arrive here one at a time.
  // Returning anything but eof reports success.
  int overflow(int ch) override {
    if (ch == traits_type::eof()) return 0;
    std::lock_guard lock(mutex_);
    if (ch == '\n') {
      lines_.emplace_back(current_, clock_type::now());
      current_.clear();
    } else {
      current_.push_back(static_cast<char>(ch));
    }
    return ch;
  }

 private:
  std::mutex mutex_;
  std::string current_;
  std::vector<std::pair<std::string, clock_type::time_point>> lines_;
};

TEST_F(PulseCapture, LevelMeterReportsEveryHalfSecond) {
  const auto mic = audio::get_microphone_cfg();
  ASSERT_TRUE(mic.has_value());
  AudioLog log;
  std::atomic<bool> stop{false};
  LineSink sink;
  std::ostream out(&sink);
  // A plain bool is enough: the meter thread writes it and the test reads it only after join().
  bool opened = false;
  std::thread meter([&] { opened = audio::start_capture(*mic, "SYS", stop, out); });
  // The result is ignored on purpose, as the size check after the join reports a shortfall. No
  // assertion may return before that join, because destroying a joinable thread ends the program.
  wait_until([&] { return sink.lines().size() >= 3; }, 20000ms);
  stop = true;
  meter.join();
  ASSERT_TRUE(opened);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "INFO SYS 开始 (dev=" + std::to_string(*mic->device) + ", ch=" + std::to_string(mic->channels) +
                          ", sr=" + std::to_string(static_cast<int>(*mic->samplerate)) + ", loopback=false)");
  const auto report = sink.lines();
  ASSERT_GE(report.size(), 3u);
  for (const auto& [line, at] : report) {
    // Nothing plays: the null sink's monitor is digital silence.
    EXPECT_EQ(line, "SYS 音量: -120.0 dBFS");
  }
  // A line per half second, not one per 64 ms block.
  for (std::size_t i = 1; i < report.size(); ++i) {
    // The 50 ms of slack allows for scheduling jitter. Only a lower bound is checked, so a slow
    // machine does not fail here.
    EXPECT_GE(report[i].second - report[i - 1].second, 450ms) << "line " << i;
  }
}

}  // namespace
}  // namespace orvalin
