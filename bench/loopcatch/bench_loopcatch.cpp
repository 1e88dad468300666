// Figures for the system-audio path:
//   - TapCore: the helper's mix and resample per delivered buffer (CPU per second of audio);
//   - SupervisorLatency: time from the helper's write to the frame being on the queue (median, p90);
//   - SupervisorThroughput: frames per second the supervisor can cut and queue;
//   - LoopcatchLinux: the real helper on a private PulseAudio server, CPU seconds per second of
//     captured audio and peak resident memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/helper/mac_system_capture.hpp"
#include "audio_test_support.hpp"
#include "tap_core.hpp"

using namespace std::chrono_literals;

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// One delivered buffer: 1024 stereo frames (about what ScreenCaptureKit hands over at 48 kHz) or
// 480 (the Linux backend's 10 ms read).
void TapCoreBuffer(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = std::sin(static_cast<float>(i) * 0.01f);
    right[i] = std::cos(static_cast<float>(i) * 0.013f);
  }
  const loopcatch::AudioBufferView list[2] = {{left.data(), static_cast<std::uint32_t>(frames * 4)},
                                              {right.data(), static_cast<std::uint32_t>(frames * 4)}};
  loopcatch::TapCore core;
  std::vector<float> out;
  for (auto _ : state) {
    core.processBufferList(list, 2, rate, out);
    benchmark::DoNotOptimize(out.data());
  }
  // CPU microseconds spent per second of input audio: CPU time / (audio seconds × 1e-6).
  state.counters["us_cpu_per_audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(frames) / rate * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TapCoreBuffer)->Args({1024, 48000})->Args({480, 48000})->Args({1024, 44100});

void run_supervisor(benchmark::State& state, long count, long interval_us, std::vector<double>& latencies_us,
                    double& frames_per_s) {
  ::setenv("FRAME_SOURCE_COUNT", std::to_string(count).c_str(), 1);
  ::setenv("FRAME_SOURCE_INTERVAL_US", std::to_string(interval_us).c_str(), 1);
  orvalin::audio::FrameQueue queue;
  orvalin::audio::MacSystemCapture capture("system", std::nullopt, queue,
                                           [] { return std::optional<std::string>(FRAME_SOURCE_PATH); });
  capture.start();
  long got = 0;
  std::chrono::steady_clock::time_point first_at;
  while (got < count) {
    auto f = queue.pop_for(5s);
    if (!f) {
      state.SkipWithError("the frame source stopped delivering");
      break;
    }
    const std::int64_t now = monotonic_ns();
    std::int64_t stamp;
    std::memcpy(&stamp, f->samples.data(), sizeof stamp);
    latencies_us.push_back(static_cast<double>(now - stamp) / 1000.0);
    if (got++ == 0) first_at = std::chrono::steady_clock::now();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
  frames_per_s = secs > 0 ? static_cast<double>(got - 1) / secs : 0;
  capture.stop();
}

// Frames at the helper's real pace (10 ms apart): the latency the supervisor adds.
void SupervisorLatency(benchmark::State& state) {
  std::vector<double> lat;
  double fps = 0;
  for (auto _ : state) run_supervisor(state, 500, 10000, lat, fps);
  state.counters["median_us"] = percentile(lat, 0.5);
  state.counters["p90_us"] = percentile(lat, 0.9);
  state.counters["p99_us"] = percentile(lat, 0.99);
}
BENCHMARK(SupervisorLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Frames as fast as the pipe takes them: the supervisor's headroom over the 100 frames/s it needs.
void SupervisorThroughput(benchmark::State& state) {
  std::vector<double> lat;
  double fps = 0;
  for (auto _ : state) run_supervisor(state, 50000, 0, lat, fps);
  state.counters["frames_per_s"] = fps;
}
BENCHMARK(SupervisorThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

// The real helper for a few seconds of capture on a private PulseAudio server with a null sink.
void LoopcatchLinux(benchmark::State& state) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) {
    state.SkipWithError(("no PulseAudio server: " + *why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const auto seconds = static_cast<int>(state.range(0));
  double audio_s = 0, cpu_s = 0, maxrss_kb = 0, first_sample_ms = 0;
  for (auto _ : state) {
    std::string error;
    auto helper = audiotest::Child::spawn({LOOPCATCH_PATH}, error);
    if (!helper) {
      state.SkipWithError(error.c_str());
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    helper->collect_until_out(4, 20s);
    first_sample_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    helper->collect_until_out(static_cast<std::size_t>(-1), std::chrono::seconds(seconds));
    helper->signal(SIGTERM);
    helper->collect(5s);
    rusage ru{};
    helper->wait_exit(5s, &ru);
    audio_s = static_cast<double>(helper->out.size()) / (16000.0 * 4);
    cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    maxrss_kb = static_cast<double>(ru.ru_maxrss);
  }
  state.counters["audio_s"] = audio_s;
  state.counters["cpu_ms_per_audio_s"] = audio_s > 0 ? cpu_s * 1000.0 / audio_s : 0;
  state.counters["cpu_percent"] = audio_s > 0 ? cpu_s * 100.0 / audio_s : 0;
  state.counters["max_rss_kB"] = maxrss_kb;
  state.counters["first_sample_ms"] = first_sample_ms;
}
BENCHMARK(LoopcatchLinux)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
