// Screenshot worker timings on a 2880x1800 Xvfb screen showing a busy picture.
//
//   KeyPressToUpload  the worker as its own process, a key press sent through XTest, timed until
//                     the whole upload has arrived at a loopback receiver; 10 presses 1.1 s apart
//                     (the worker takes one shot a second). Counters: median_ms, and the resident
//                     memory (RSS, PSS, and for the shot process its private pages) of the worker
//                     and of the shot process it keeps waiting, before the first press and after
//                     the last.
//   ShotProcess       a cold shot process started at the press (SHOT_ENV "1"), start to upload
//                     arrival: what a press cost when each shot started its own copy.
//   ShotStart         a copy's start until it has warmed its encoder and reports ready: the part
//                     of a cold shot that starting ahead takes off the press.
//   ProgramStart      a copy's start until its end without warming the encoder.
//   ShotInProcess     grab, encode and upload in this process, encoder warm: what the waiting copy
//                     does at the press.
//   Grab, Encode      the two heavy steps in this process; Scale is the Lanczos-3 part of Encode.
#include "worker/image_encode.hpp"
#include "worker/lanczos_scale.hpp"
#include "worker/screen_grab.hpp"
#include "worker/screenshot_worker.hpp"
#include "worker/shot_process.hpp"
#include "worker_fixtures.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>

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

// The worker's and its waiting shot process's resident memory, as counters named `prefix`_...
void record_memory(benchmark::State& state, int worker_pid, const std::string& when) {
  const Resident worker = resident_memory(worker_pid);
  Resident shot;
  // The copy waiting for the next press; right after a shot it may still be starting.
  eventually_true([&] { return child_processes(worker_pid).size() == 1; }, std::chrono::seconds(5));
  if (auto kids = child_processes(worker_pid); kids.size() == 1) shot = resident_memory(kids[0]);
  state.counters["worker_rss_MB_" + when] = worker.rss_mb;
  state.counters["worker_pss_MB_" + when] = worker.pss_mb;
  state.counters["shot_rss_MB_" + when] = shot.rss_mb;
  state.counters["shot_pss_MB_" + when] = shot.pss_mb;
  // The copy maps the same program and libraries as the worker: only its private pages add to
  // what the worker already holds.
  state.counters["shot_private_MB_" + when] = shot.private_mb;
}

void set_spread(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  state.counters["median_ms"] = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  state.counters["min_ms"] = ms.front();
  state.counters["max_ms"] = ms.back();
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
  // Until the shot process started ahead is ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  record_memory(state, worker.pid(), "waiting");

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
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  record_memory(state, worker.pid(), "after");
  set_spread(state, ms);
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
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child shot({WORKER_PROGRAM, "--screenshot-worker"}, {{SHOT_ENV, "1"}});
    ++expected;
    if (!receiver.wait_count(expected, std::chrono::seconds(30))) {
      state.SkipWithError(("no upload: " + shot.output()).c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(receiver.requests().back().arrived - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
    shot.wait(std::chrono::seconds(30));
  }
  set_spread(state, ms);
}
BENCHMARK(ShotProcess)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void ShotStart(benchmark::State& state) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string how = std::to_string(acceptor.local_endpoint().port()) + " bench-token";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child copy({WORKER_PROGRAM, "--screenshot-worker"}, {{SHOT_ENV, how}});
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    std::string line;
    if (!ec) asio::read_until(socket, asio::dynamic_buffer(line, 64), '\n', ec);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ec || line != "bench-token\n") {
      state.SkipWithError(("the copy did not report ready: " + copy.output()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
    socket.close();  // the copy reads the end of the stream and leaves without a shot
    copy.wait(std::chrono::seconds(10));
  }
  set_spread(state, ms);
}
BENCHMARK(ShotStart)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void ProgramStart(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // An unusable instruction: the copy says so and ends before loading anything.
    Child copy({WORKER_PROGRAM, "--screenshot-worker"}, {{SHOT_ENV, "x"}});
    copy.wait(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  set_spread(state, ms);
}
BENCHMARK(ProgramStart)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void ShotInProcess(benchmark::State& state) {
  Screen screen;
  if (!screen.ready(state)) return;
  Receiver receiver;
  const std::string port = std::to_string(receiver.port());
  take_screenshot(port);  // the first shot's page faults and warm-up, outside the timing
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

// The busy picture as the Linux grab delivers it: 4 bytes a pixel, blue first.
std::vector<unsigned char> busy_bgrx() {
  const auto rgb = busy_picture(W, H);
  std::vector<unsigned char> bgrx(static_cast<std::size_t>(W) * H * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(W) * H; ++i) {
    bgrx[i * 4] = rgb[i * 3 + 2];
    bgrx[i * 4 + 1] = rgb[i * 3 + 1];
    bgrx[i * 4 + 2] = rgb[i * 3];
  }
  return bgrx;
}

void Encode(benchmark::State& state) {
  const auto bgrx = busy_bgrx();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Picture p;
    p.size = {W, H};
    p.layout = PixelLayout::bgrx;
    p.stride = static_cast<std::size_t>(W) * 4;
    p.pixels = allocate_pixels(bgrx.size());
    std::copy(bgrx.begin(), bgrx.end(), p.pixels.get());
    EncodedPicture shot;
    std::string error;
    if (!encode_screenshot(std::move(p), shot, error)) state.SkipWithError(error.c_str());
    bytes = shot.jpeg.size();
  }
  state.counters["jpeg_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);

void Scale(benchmark::State& state) {
  const auto bgrx = busy_bgrx();
  const PixelSize to = fit_within({W, H});
  std::vector<unsigned char> row(static_cast<std::size_t>(to.width) * 4);
  for (auto _ : state) {
    LanczosScaler scaler({bgrx.data(), static_cast<std::size_t>(W) * 4, PixelLayout::bgrx, {W, H}}, to);
    for (int y = 0; y < to.height; ++y) scaler.row(y, row.data());
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(Scale)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalin::worker

BENCHMARK_MAIN();
