// What "both" costs over one source: the second capture, the echo canceller and the mix, measured
// in one run against the single-source pipeline on the same sound server.
//
// The program sets up a room in the current PulseAudio server (PULSE_SERVER, or the user's): the
// output "bench_speakers" fed into the sink "bench_room" through a loopback of 80 ms,
// with espeak-ng speech playing into both in a loop, so the canceller works on speech and echo.
// The voice assistant runs in meeting mode, first on the microphone alone, then on "both", in
// turns of SECONDS each, three times; the process's CPU time over each turn, as a share of one
// core, is the figure (the median of the three turns of each). The echo canceller alone is also
// timed per 10 ms frame pair, without any capture.
//
// Usage: bench_both_sides [SECONDS]   (default 10). Prints a Markdown section; exit 2 when the room
// cannot be set up.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "asr/echo_canceller.hpp"
#include "audio/capture_hooks.hpp"
#include "audio/sound_server_capture.hpp"
#include "core/voice_assistant.hpp"

using namespace std::chrono_literals;
namespace audio = orvalin::audio;
namespace core = orvalin::core;
namespace asr = orvalin::asr;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `f` on the loop thread and waits for it.
template <class F>
bool on_loop(boost::asio::io_context& ioc, F f) {
  std::atomic<int> done{0};
  boost::asio::co_spawn(ioc, f(), [&](std::exception_ptr, bool ok) { done = ok ? 1 : 2; });
  while (done == 0) std::this_thread::sleep_for(5ms);
  return done == 1;
}

// The canceller's own cost per 10 ms: one far frame and one microphone frame.
double canceller_us_per_frame() {
  asr::EchoCanceller aec;
  if (!aec.ready()) return -1;
  std::vector<float> far(audio::FRAME_SAMPLES), near(audio::FRAME_SAMPLES);
  std::uint32_t seed = 1;
  auto noise = [&] { return static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f; };
  constexpr int FRAMES = 3000;
  std::vector<float> history(FRAMES * audio::FRAME_SAMPLES);
  for (float& s : history) s = 0.3f * noise();
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < FRAMES; ++f) {
    std::copy_n(history.begin() + f * audio::FRAME_SAMPLES, audio::FRAME_SAMPLES, far.begin());
    aec.far_frame(far);
    const int echo_frame = std::max(0, f - 8);  // 80 ms
    for (int i = 0; i < audio::FRAME_SAMPLES; ++i) {
      near[static_cast<std::size_t>(i)] = 0.3f * history[static_cast<std::size_t>(echo_frame * audio::FRAME_SAMPLES + i)] + 0.01f * noise();
    }
    aec.near_frame(near);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / FRAMES;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  if (sh("pactl info") != 0) {
    std::printf("### both sides\n\nnot run: no PulseAudio server answers\n");
    return 2;
  }
  const std::string wav = "/tmp/orvalin-bench-both-" + std::to_string(::getpid()) + ".wav";
  if (sh("espeak-ng -w " + wav + " 'tell me about a project you are proud of and what you would do differently'") != 0 ||
      sh("pactl load-module module-null-sink sink_name=bench_speakers") != 0 ||
      sh("pactl load-module module-null-sink sink_name=bench_room") != 0 ||
      sh("pactl load-module module-loopback source=bench_speakers.monitor sink=bench_room latency_msec=80") != 0) {
    std::printf("### both sides\n\nnot run: the room could not be set up (espeak-ng, pactl)\n");
    return 2;
  }
  std::atomic<bool> playing{true};
  std::thread talker([&] {
    while (playing) sh("paplay -d bench_speakers " + wav + " & paplay -d bench_room " + wav + "; wait");
  });

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  audio::CaptureHooks hooks = audio::CaptureHooks::platform_default();
  hooks.get_system_audio_cfg = [] { return std::optional(audio::sound_server_cfg("bench_speakers.monitor", "Speakers", true)); };
  hooks.get_microphone_cfg = [] { return std::optional(audio::sound_server_cfg("bench_room.monitor", "Room", false)); };
  core::VoiceAssistant assistant(ioc.get_executor(), asr::RecognitionMode("flux"), asr::AsrLocation("meeting"), nullptr,
                                 120, hooks);
  boost::asio::co_spawn(ioc, assistant.start(), boost::asio::detached);
  while (!assistant.is_running()) std::this_thread::sleep_for(10ms);

  std::vector<double> single, both;
  bool removes_echo = false;
  for (int turn = 0; turn < 3; ++turn) {
    for (const char* source : {"microphone", "both"}) {
      on_loop(ioc, [&]() { return assistant.switch_audio_source(source); });
      if (std::string(source) == "both") removes_echo = assistant.removes_echo();
      std::this_thread::sleep_for(1s);  // settled
      const double c0 = cpu_seconds();
      const auto w0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double share = (cpu_seconds() - c0) /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() * 100.0;
      (std::string(source) == "both" ? both : single).push_back(share);
    }
  }
  on_loop(ioc, [&]() -> boost::asio::awaitable<bool> {
    co_await assistant.stop();
    co_return true;
  });
  work.reset();
  ioc.stop();
  loop.join();
  playing = false;
  talker.join();
  sh("pactl unload-module module-loopback");
  sh("pactl unload-module module-null-sink");
  ::unlink(wav.c_str());

  const double aec_us = canceller_us_per_frame();
  const double added = median(both) - median(single);
  std::printf("### both sides: cost of the second capture and the echo canceller\n\n");
  std::printf("Meeting mode, %d s per turn, three turns each, alternating; process CPU as a share of one core "
              "(median of the turns). Speech and its echo (80 ms, full level) play throughout.\n\n",
              seconds);
  std::printf("| pipeline | CPU, %% of a core | turns |\n|---|---|---|\n");
  auto turns = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : ", ") + std::to_string(x).substr(0, 5);
    return s;
  };
  std::printf("| microphone alone | %.2f | %s |\n", median(single), turns(single).c_str());
  std::printf("| both (second capture, echo canceller, mix) | %.2f | %s |\n", median(both), turns(both).c_str());
  std::printf("| **added by both** | **%.2f** | |\n\n", added);
  if (aec_us >= 0) {
    std::printf("Echo canceller alone: %.1f µs per 10 ms frame pair, %.2f %% of a core.%s\n", aec_us, aec_us / 100.0,
                removes_echo ? "" : " (The pipeline ran without it: the library did not load.)");
  } else {
    std::printf("Echo canceller: not available (WebRTC's audio processing did not load).\n");
  }
  std::printf("\n| goal | figure | met? |\n|---|---|---|\n");
  std::printf("| both sides: second capture + echo canceller < 1.5 %% of a core over one source | %.2f %% | %s |\n",
              added, added < 1.5 ? "yes" : "**NO**");
  return 0;
}
