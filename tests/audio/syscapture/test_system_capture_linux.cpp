// System audio on Linux end to end below the voice pipeline: the configuration offered, the real
// helper found and run by the supervisor, a spoken sentence played into the default output arriving
// as 640-byte frames, and stop() ending the helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "audio/mac_system_capture.hpp"
#include "audio/sys_audio_capture_v3.hpp"
#include "audio_test_support.hpp"

using namespace std::chrono_literals;
namespace audio = orvalin::audio;

namespace {

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(SystemAudioConfig, OfferedWhenTheHelperIsFound) {
  ::unsetenv("MO_MAC_AUDIO_HELPER");
  ASSERT_TRUE(audio::helper_path()) << "the build tree's helper should be found";
  const auto cfg = audio::get_system_audio_cfg();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->native_mac);
  EXPECT_EQ(cfg->display_name(), "System Audio (PulseAudio)");
  EXPECT_EQ(cfg->channels, 1);
  EXPECT_EQ(cfg->samplerate, 16000.0);
  EXPECT_FALSE(cfg->device);
}

TEST(SystemAudioCapture, SentencePlayedIntoTheDefaultOutputArrivesAsFrames) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  const std::string wav = "/tmp/orvalin-syscapture-" + std::to_string(::getpid()) + ".wav";
  if (auto why = audiotest::speak_to_file("Tell me about a project you are proud of", wav)) GTEST_SKIP() << *why;
  const double spoken = audiotest::wav_seconds(wav);

  ::unsetenv("MO_MAC_AUDIO_HELPER");
  const auto cfg = audio::get_system_audio_cfg();
  ASSERT_TRUE(cfg);
  // Room for the whole sentence: nothing is taken from the queue while it plays.
  orvalin::audio::FrameQueue queue(2000);
  audio::MacSystemCapture capture("system", cfg, queue);
  capture.start();

  std::vector<orvalin::audio::CaptureFrame> frames;
  const auto take_until = [&](std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (auto f = queue.pop_for(50ms)) frames.push_back(std::move(*f));
    }
    return frames.size() >= count;
  };
  // Half a second of silence first (a fresh null sink may take a moment to start delivering).
  ASSERT_TRUE(take_until(50, 20s)) << "no frames from the helper";
  ASSERT_TRUE(audiotest::play_into_vsink(wav));
  // Frames queued while the sentence played, then one more second.
  const std::size_t target = frames.size() + queue.size() + 100;
  ASSERT_TRUE(take_until(target, 20s));
  ::unlink(wav.c_str());

  const int pid = *capture.helper_pid();
  capture.stop();
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 1s)) << "helper still running a second after stop()";
  EXPECT_FALSE(capture.last_error());

  std::string bytes;
  for (const auto& f : frames) {
    ASSERT_EQ(f.source, "system");
    ASSERT_EQ(f.samples.size(), 640u);
    bytes += f.samples;
  }
  const auto levels = audiotest::window_levels(audiotest::as_samples(bytes), 1600);
  const auto span = audiotest::loud_span(levels, 0.01);
  ASSERT_TRUE(span.found);
  ASSERT_GT(span.first, 1u) << "no silence before the sentence";
  ASSERT_LT(span.last + 2, levels.size()) << "no silence after the sentence";
  EXPECT_NEAR(static_cast<double>(span.last - span.first + 1) / 10.0, spoken, 0.5);
  double quiet = 0;
  for (std::size_t i = 0; i + 1 < span.first; ++i) quiet = std::max(quiet, levels[i]);
  EXPECT_LT(quiet, 1e-4);
}
