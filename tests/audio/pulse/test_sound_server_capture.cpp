// Capture on Linux straight from the sound server, on a private PulseAudio server with one null
// sink: the configurations offered for system audio and the microphone, a spoken sentence played
// into the output arriving as 640-byte frames with the silence around it intact (one frame per
// fragment, and several), stop() closing the recording, and a lost server or source reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "audio/capture_hooks.hpp"
#include "audio/sound_server_capture.hpp"
#include "audio/platform_capture.hpp"
#include "audio_test_support.hpp"

using namespace std::chrono_literals;
namespace audio = orvalin::audio;

namespace {

// Polls `done` every 5 ms. The condition is tested before the deadline, so it runs at least once
// even with a zero timeout, and a change during the last sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes frames from `queue` until `count` are held or `timeout` passes.
bool take_until(audio::FrameQueue& queue, std::vector<audio::CaptureFrame>& frames, std::size_t count,
                std::chrono::milliseconds timeout) {
  // `count` is the total held in `frames`, including those from earlier calls, not the number to
  // add.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    // The 50 ms wait keeps an empty queue from blocking past the deadline by more than about that
    // long.
    if (auto f = queue.pop_for(50ms)) frames.push_back(std::move(*f));
  }
  return frames.size() >= count;
}

// Sets an environment variable for one scope, then puts back the earlier value, or unsets the
// variable if there was none. `name` is kept as a pointer, so it must outlive the object; a string
// literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(SoundServerConfig, SystemAudioIsTheDefaultOutputsMonitorAndTheMicrophoneTheDefaultSource) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  const auto sys = audio::get_system_audio_cfg();
  ASSERT_TRUE(sys);
  EXPECT_TRUE(sys->sound_server);
  EXPECT_TRUE(sys->loopback);
  EXPECT_EQ(sys->device_name, "vsink.monitor");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sys->display_name().rfind("System Audio (", 0), 0u) << sys->display_name();

  // The null sink's monitor is the only source, so it is the server's default input too.
  const auto mic = audio::default_microphone_cfg();
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->sound_server);
  EXPECT_FALSE(mic->loopback);
  EXPECT_EQ(mic->device_name, "vsink.monitor");
}

TEST(SoundServerConfig, NothingIsOfferedWithoutAServer) {
  const ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/orvalin-test/native");
  EXPECT_FALSE(audio::get_system_audio_cfg());
  EXPECT_FALSE(audio::default_microphone_cfg());
}

TEST(SoundServerCapture, SentencePlayedIntoTheOutputArrivesAsFramesWhateverTheFragmentSize) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string wav = "/tmp/orvalin-soundserver-" + std::to_string(::getpid()) + ".wav";
  if (auto why = audiotest::speak_to_file("Tell me about a project you are proud of", wav)) GTEST_SKIP() << *why;
  const double spoken = audiotest::wav_seconds(wav);
  const auto hooks = audio::CaptureHooks::platform_default();

  for (const int fragment_ms : {audio::FRAME_MS, audio::MEETING_FRAGMENT_MS}) {
    SCOPED_TRACE("fragment " + std::to_string(fragment_ms) + " ms");
    auto cfg = audio::get_system_audio_cfg();
    ASSERT_TRUE(cfg);
    cfg->fragment_ms = fragment_ms;
    // Room for the whole sentence: nothing is taken from the queue while it plays.
    audio::FrameQueue queue(2000);
    // The capture is given the queue by reference; declared after it, the capture is destroyed
    // first.
    auto capture = hooks.make_capture("system", *cfg, queue);
    ASSERT_TRUE(capture);
    capture->start();

    std::vector<audio::CaptureFrame> frames;
    // A frame is 160 float samples at 16 kHz, 10 ms, so 50 frames put half a second of silence
    // ahead of the sentence.
    ASSERT_TRUE(take_until(queue, frames, 50, 20s)) << "no frames from the sound server";
    // Counted only once frames have arrived, when the stream must already be open.
    EXPECT_EQ(audiotest::recording_streams(), 1);
    ASSERT_TRUE(audiotest::play_into_vsink(wav));
    // The target is fixed before the call: with 50 frames held and 300 queued it is 450, which is
    // everything delivered so far plus one more second for the trailing silence.
    ASSERT_TRUE(take_until(queue, frames, frames.size() + queue.size() + 100, 20s));
    EXPECT_FALSE(capture->finished());
    capture->stop();
    EXPECT_TRUE(wait_for([] { return audiotest::recording_streams() == 0; }, 1s)) << "still recording a second after stop()";
    EXPECT_TRUE(wait_for([&] { return capture->finished(); }, 1s)) << "the capture thread outlived its stream";
    EXPECT_FALSE(capture->failure());

    std::string bytes;
    for (const auto& f : frames) {
      ASSERT_EQ(f.source, "system");
      ASSERT_EQ(f.samples.size(), 640u);
      bytes += f.samples;
    }
    // Windows of 1600 samples last 0.1 s, so ten make a second.
    const auto levels = audiotest::window_levels(audiotest::as_samples(bytes), 1600);
    const auto span = audiotest::loud_span(levels, 0.01);
    ASSERT_TRUE(span.found);
    // At least two windows must precede the speech, or the quiet check below would loop over
    // nothing and pass.
    ASSERT_GT(span.first, 1u) << "no silence before the sentence";
    ASSERT_LT(span.last + 2, levels.size()) << "no silence after the sentence";
    // Both ends count: windows 5 to 29 are 25 windows, 2.5 s. Dropped or repeated audio beyond
    // half a second shows up here.
    EXPECT_NEAR(static_cast<double>(span.last - span.first + 1) / 10.0, spoken, 0.5);
    double quiet = 0;
    // The window just before the speech is left out, since it may hold a faint onset below the
    // 0.01 threshold.
    for (std::size_t i = 0; i + 1 < span.first; ++i) quiet = std::max(quiet, levels[i]);
    EXPECT_LT(quiet, 1e-4);
  }
  ::unlink(wav.c_str());
}

TEST(SoundServerCapture, ALostServerOrAMissingSourceIsReported) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  const auto hooks = audio::CaptureHooks::platform_default();
  audio::FrameQueue queue(2000);

  auto missing = hooks.make_capture("microphone", audio::sound_server_cfg("no-such-source", "Gone", false), queue);
  missing->start();
  // The failure is polled for after start(), and must be present before the next line dereferences
  // it.
  ASSERT_TRUE(wait_for([&] { return missing->failure().has_value(); }, 5s));
  EXPECT_NE(missing->failure()->find("no-such-source"), std::string::npos) << *missing->failure();

  auto cfg = audio::get_system_audio_cfg();
  ASSERT_TRUE(cfg);
  auto capture = hooks.make_capture("system", *cfg, queue);
  capture->start();
  std::vector<audio::CaptureFrame> frames;
  // Frames must flow first, so that the failure awaited below follows from the server's loss and
  // not from a recording that never started.
  ASSERT_TRUE(take_until(queue, frames, 20, 20s));
  EXPECT_FALSE(capture->failure());
  pulse.kill_server();
  ASSERT_TRUE(wait_for([&] { return capture->failure().has_value(); }, 5s));
  const auto block = hooks.capture_blocked(*capture);
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->screen_recording);
  EXPECT_NE(block->reason.find("sound server"), std::string::npos) << block->reason;
  // stop() has to return even with the server already gone.
  capture->stop();
}
