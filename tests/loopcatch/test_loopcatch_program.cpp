// The Linux helper program itself against a real PulseAudio server: its output format, its status
// lines and its exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio_test_support.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kHelper = LOOPCATCH_PATH;

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

class LoopcatchWithPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pulse_.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  }
  audiotest::PrivatePulse pulse_;
};

}  // namespace

// Nothing to connect to: one START_ERROR line, exit 4, and not a byte of samples.
TEST(Loopcatch, UnreachableServerIsAStartError) {
  EnvGuard server("PULSE_SERVER", "unix:/nonexistent/orvalin-test/native");
  std::string error;
  auto child = audiotest::Child::spawn({kHelper}, error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->collect(10s));
  EXPECT_EQ(child->wait_exit(5s), 4);
  EXPECT_EQ(child->out, "");
  EXPECT_EQ(child->err, "START_ERROR: Connection refused\n");
}

// A spoken sentence played into the default output comes out as 16 kHz float samples: silence,
// then a loud stretch as long as the sentence, then silence again.
TEST_F(LoopcatchWithPulse, CapturesWhatTheDefaultOutputPlays) {
  const std::string wav = "/tmp/orvalin-loopcatch-" + std::to_string(::getpid()) + ".wav";
  if (auto why = audiotest::speak_to_file("The quick brown fox jumps over the lazy dog", wav)) {
    GTEST_SKIP() << *why;
  }
  const double spoken = audiotest::wav_seconds(wav);
  ASSERT_GT(spoken, 1.0);

  std::string error;
  auto helper = audiotest::Child::spawn({kHelper}, error);
  ASSERT_TRUE(helper) << error;
  // A null sink that has not played yet may take a moment to start delivering: wait for half a
  // second of silence before the sentence.
  ASSERT_TRUE(helper->collect_until_out(16000 * 4 / 2, 20s)) << "no samples: " << helper->err;
  std::thread player([&] {
    audiotest::play_into_vsink(wav);
    std::this_thread::sleep_for(1s);
    helper->signal(SIGTERM);
  });
  helper->collect(60s);
  player.join();
  ::unlink(wav.c_str());

  EXPECT_EQ(helper->wait_exit(5s), -SIGTERM);
  EXPECT_EQ(helper->err, "CAPTURE_STARTED sr_req=48000->16000 mono\n");
  ASSERT_EQ(helper->out.size() % 4, 0u);

  const auto samples = audiotest::as_samples(helper->out);
  const auto levels = audiotest::window_levels(samples, 1600);  // 100 ms windows
  const auto span = audiotest::loud_span(levels, 0.01);
  std::string profile;
  for (double l : levels) profile += std::to_string(l).substr(0, 5) + " ";
  SCOPED_TRACE("levels per 100 ms: " + profile);
  ASSERT_TRUE(span.found) << "nothing above silence in " << samples.size() << " samples";
  // The window just before the loud stretch may hold the sentence's soft onset.
  ASSERT_GT(span.first, 1u) << "no silence before the sentence";
  ASSERT_LT(span.last + 2, levels.size()) << "no silence after the sentence";
  const double loud_seconds = static_cast<double>(span.last - span.first + 1) / 10.0;
  EXPECT_NEAR(loud_seconds, spoken, 0.5);
  double before = 0, after = 0, during = 0;
  for (std::size_t i = 0; i + 1 < span.first; ++i) before = std::max(before, levels[i]);
  for (std::size_t i = span.last + 2; i < levels.size(); ++i) after = std::max(after, levels[i]);
  for (std::size_t i = span.first; i <= span.last; ++i) during = std::max(during, levels[i]);
  EXPECT_LT(before, 1e-4);
  EXPECT_LT(after, 1e-4);
  EXPECT_GT(during, 0.05);
}

// The server going away while capturing is a lost stream: STREAM_STOPPED, exit 5.
TEST_F(LoopcatchWithPulse, LostServerStopsTheStream) {
  std::string error;
  auto helper = audiotest::Child::spawn({kHelper}, error);
  ASSERT_TRUE(helper) << error;
  std::thread killer([&] {
    std::this_thread::sleep_for(500ms);
    pulse_.kill_server();
  });
  helper->collect(20s);
  killer.join();
  EXPECT_EQ(helper->wait_exit(5s), 5);
  const std::string started = "CAPTURE_STARTED sr_req=48000->16000 mono\n";
  ASSERT_EQ(helper->err.rfind(started, 0), 0u) << helper->err;
  const std::string rest = helper->err.substr(started.size());
  EXPECT_EQ(rest.rfind("STREAM_STOPPED: ", 0), 0u) << rest;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "exactly one more line";
}
