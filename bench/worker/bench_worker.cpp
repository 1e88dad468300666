// Screenshot worker timings on a 2880x1800 Xvfb screen showing a busy picture.
//
//   KeyPressToUpload  the worker as its own process, a key press sent through XTest, timed until
//                     the whole upload has arrived at a loopback receiver; 10 presses 1.1 s apart
//                     (the worker takes one shot a second). Counters: median_ms, and the worker's
//                     resident memory while waiting before the first shot and after the last.
//   ShotProcess       one shot process (what each accepted press starts), start to upload arrival.
//   ShotInProcess     the same grab, encode and upload in this process with the image library
//                     already loaded: what a shot would cost without a process of its own.
//   Grab, Encode      the two heavy steps in this process.
#include "worker/image_encode.hpp"
#include "worker/screen_grab.hpp"
#include "worker/screenshot_worker.hpp"
#include "worker/shot_process.hpp"
#include "worker_fixtures.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace orvalin::worker {
namespace {

using namespace testing;
constexpr int W = 2880, H = 1800;

double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

struct Screen {
  Xvfb xvfb{W, H};
  std::unique_ptr<XClient> painter;
  bool ready(benchmark::State& state) {
    if (!xvfb.ok()) {
      state.SkipWithError(("no Xvfb: " + xvfb.why()).c_str());
      return false;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    painter = std::make_unique<XClient>(xvfb.display());
    painter->show_picture(busy_picture(W, H), W, H);
    return true;
  }
};

void KeyPressToUpload(benchmark::State& state) {
  Screen screen;
  if (!screen.ready(state)) return;
  if (!wait_port_free(47231, std::chrono::seconds(10))) {
    state.SkipWithError("the worker lock port 47231 is busy");
    return;
  }
  Receiver receiver;
  Child worker({WORKER_PROGRAM, "--screenshot-worker"}, {{"MO_CLIENT_PORT", std::to_string(receiver.port())}});
  if (!worker.wait_for_output("进行截屏并推送到助手")) {
    state.SkipWithError("worker did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double rss_waiting = rss_mb(worker.pid());

  Display* d = screen.painter->get();
  const KeyCode slash = XKeysymToKeycode(d, XK_slash);
  std::vector<double> ms;
  std::size_t expected = 0;
  for (auto _ : state) {
    const auto pressed = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(d, slash, True, 0);
    XTestFakeKeyEvent(d, slash, False, 0);
    XFlush(d);
    ++expected;
    if (!receiver.wait_count(expected, std::chrono::seconds(20))) {
      state.SkipWithError(("no upload arrived; worker said:\n" + worker.output()).c_str());
      break;
    }
    const auto arrived = receiver.requests().back().arrived;
    const double seconds = std::chrono::duration<double>(arrived - pressed).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
    std::this_thread::sleep_until(pressed + std::chrono::milliseconds(1100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state.counters["rss_waiting_MB"] = rss_waiting;
  state.counters["rss_after_shots_MB"] = rss_mb(worker.pid());
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    state.counters["median_ms"] = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
  }
  worker.signal(SIGINT);
  worker.wait(std::chrono::seconds(20));
}
BENCHMARK(KeyPressToUpload)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void ShotProcess(benchmark::State& state) {
  Screen screen;
  if (!screen.ready(state)) return;
  Receiver receiver;
  ::setenv("MO_CLIENT_PORT", std::to_string(receiver.port()).c_str(), 1);
  std::size_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child shot({WORKER_PROGRAM, "--screenshot-worker"}, {{SHOT_ENV, "1"}});
    ++expected;
    if (!receiver.wait_count(expected, std::chrono::seconds(30))) {
      state.SkipWithError(("no upload: " + shot.output()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(receiver.requests().back().arrived - start).count());
    shot.wait(std::chrono::seconds(30));
  }
}
BENCHMARK(ShotProcess)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void ShotInProcess(benchmark::State& state) {
  Screen screen;
  if (!screen.ready(state)) return;
  Receiver receiver;
  const std::string port = std::to_string(receiver.port());
  take_screenshot(port);  // loads the image library once, outside the timing
  std::size_t expected = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    take_screenshot(port);
    ++expected;
    if (!receiver.wait_count(expected, std::chrono::seconds(30))) {
      state.SkipWithError("no upload");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(receiver.requests().back().arrived - start).count());
  }
}
BENCHMARK(ShotInProcess)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void Grab(benchmark::State& state) {
  Screen screen;
  if (!screen.ready(state)) return;
  for (auto _ : state) {
    Picture p;
    std::string error;
    if (!grab_screen(p, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(p.pixels.get());
  }
}
BENCHMARK(Grab)->Unit(benchmark::kMillisecond);

void Encode(benchmark::State& state) {
  const auto rgb = busy_picture(W, H);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Picture p;
    p.size = {W, H};
    p.layout = PixelLayout::rgb;
    p.stride = static_cast<std::size_t>(W) * 3;
    p.pixels = allocate_pixels(rgb.size());
    std::copy(rgb.begin(), rgb.end(), p.pixels.get());
    EncodedPicture shot;
    std::string error;
    if (!encode_screenshot(p, shot, error)) state.SkipWithError(error.c_str());
    bytes = shot.jpeg.size();
  }
  state.counters["jpeg_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalin::worker

BENCHMARK_MAIN();
