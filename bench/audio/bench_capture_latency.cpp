// Server mode's delay per frame: from a frame's capture to its last byte on the WebSocket link's
// socket, with the sound server handing over one frame per fragment (10 ms, the earlier setting)
// and two (SERVER_FRAGMENT_MS, 20 ms, the setting of server mode now).
//
// The program records the monitor of a null sink "bench_latency" of the current PulseAudio server
// (PULSE_SERVER, or the user's) while espeak-ng speech plays into it. Each frame goes the way the
// voice assistant's pump sends it: the capture thread queues it and wakes the loop only while the
// loop waits; the loop converts it to 16-bit PCM and sends it as one binary message with
// `WsClient` to a WebSocket receiver on loopback: with 10 ms fragments each frame with a write of
// its own (the earlier pump), with 20 ms together with the frames queued behind it, in one write
// (the pump now). The delay of a frame runs from its capture stamp
// (`CaptureFrame::captured`: the end of its fragment as delivered, less the frames after it) to
// the completion of its write, when its last byte is in the socket. Turns of SECONDS per setting,
// alternating, three each; the first second of a turn is left out.
//
// Usage: bench_capture_latency [SECONDS]   (default 10). Prints a Markdown section; exit 2 when
// the sink cannot be set up.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame_conversion.hpp"
#include "audio/sound_server_capture.hpp"
#include "net/ws_client.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace audio = orvalin::audio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Takes one WebSocket connection at a time and reads whatever comes, on a thread of its own.
class Receiver {
 public:
  Receiver() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Receiver() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket sock) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(sock));
    auto [aec] = co_await ws.async_accept(tok);
    if (aec) co_return;
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(b, tok);
      if (ec) co_return;
      b.consume(b.size());
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

struct Turn {
  std::vector<double> delays_ms;
  std::string failure;
};

// One turn: records for `seconds` with fragments of `fragment_ms` and sends every frame, one by one
// or `together` with the frames queued behind it.
Turn run_turn(int fragment_ms, bool together, int seconds, unsigned short port) {
  Turn turn;
  asio::io_context ioc;
  orvalin::net::WsClient ws(ioc.get_executor());
  audio::FrameQueue queue;
  asio::steady_timer wake(ioc);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  queue.set_notify([&ioc, &wake, waiting] {
    if (waiting->exchange(false)) asio::post(ioc, [&wake] { wake.cancel(); });
  });
  audio::AudioDeviceConfig cfg = audio::sound_server_cfg("bench_latency.monitor", "bench", true);
  cfg.fragment_ms = fragment_ms;
  auto capture = audio::make_sound_server_capture("microphone", cfg, queue);
  if (!capture) {
    turn.failure = "no sound-server capture on this platform";
    return turn;
  }
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        if (auto ec = co_await ws.open("ws://127.0.0.1:" + std::to_string(port) + "/")) {
          turn.failure = "the receiver did not open: " + ec.message();
          ioc.stop();
          co_return;
        }
        capture->start();
        const auto start = std::chrono::steady_clock::now();
        const auto counted_from = start + 1s;
        const auto end = start + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
          auto frame = queue.try_pop();
          if (!frame) {
            wake.expires_after(50ms);
            waiting->store(true);
            frame = queue.try_pop();
            if (!frame) {
              co_await wake.async_wait(tok);
              waiting->store(false);
              continue;
            }
            waiting->store(false);
          }
          // Server mode's pump takes the frames queued behind this one too and sends them all with
          // one write; the earlier setting sent each frame as it was taken.
          std::vector<audio::CaptureFrame> taken;
          taken.push_back(std::move(*frame));
          if (together) {
            while (auto more = queue.try_pop()) taken.push_back(std::move(*more));
          }
          std::string pcm(taken.size() * audio::FRAME_PCM_BYTES, '\0');
          std::vector<std::string_view> views;
          for (std::size_t i = 0; i < taken.size(); ++i) {
            audio::pcm16(std::string_view(taken[i].samples), pcm.data() + i * audio::FRAME_PCM_BYTES);
            views.emplace_back(pcm.data() + i * audio::FRAME_PCM_BYTES, audio::FRAME_PCM_BYTES);
          }
          if (auto ec = together ? co_await ws.send_binaries(views) : co_await ws.send_binary(pcm.data(), pcm.size())) {
            turn.failure = "a send failed: " + ec.message();
            ioc.stop();
            co_return;
          }
          const auto sent = std::chrono::steady_clock::now();
          for (const auto& f : taken) {
            if (f.captured >= counted_from) {
              turn.delays_ms.push_back(std::chrono::duration<double, std::milli>(sent - f.captured).count());
            }
          }
        }
        capture->stop();
        co_await ws.close();
        ioc.stop();  // the link's write watch would keep the loop for up to its write time-out
      },
      asio::detached);
  ioc.run();
  capture->stop();
  if (turn.failure.empty() && turn.delays_ms.empty()) {
    turn.failure = capture->failure().value_or("no frames were captured");
  }
  return turn;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  const char* title = "### server mode: capture to the link's socket";
  const std::string wav = "/tmp/orvalin-bench-latency-" + std::to_string(::getpid()) + ".wav";
  if (sh("pactl info") != 0 ||
      sh("espeak-ng -w " + wav + " 'tell me about a project you are proud of and what you would do differently'") != 0 ||
      sh("pactl load-module module-null-sink sink_name=bench_latency") != 0) {
    std::printf("%s\n\nnot run: no PulseAudio server, espeak-ng or null sink\n\n| goal | figure | met? |\n|---|---|---|\n"
                "| server mode: 20 ms fragments add ≤ 10 ms per frame (p99) | not measured | **NO** |\n",
                title);
    return 2;
  }
  std::atomic<bool> playing{true};
  std::thread talker([&] {
    while (playing) sh("paplay -d bench_latency " + wav);
  });

  Receiver receiver;
  const int settings[] = {audio::FRAME_MS, audio::SERVER_FRAGMENT_MS};
  std::vector<double> all[2];
  std::string failure;
  for (int round = 0; round < 3 && failure.empty(); ++round) {
    for (int i = 0; i < 2 && failure.empty(); ++i) {
      Turn t = run_turn(settings[i], i == 1, seconds, receiver.port());
      failure = t.failure;
      all[i].insert(all[i].end(), t.delays_ms.begin(), t.delays_ms.end());
    }
  }
  playing = false;
  talker.join();
  sh("pactl unload-module module-null-sink");
  ::unlink(wav.c_str());

  std::printf("%s\n\n", title);
  if (!failure.empty()) {
    std::printf("not run: %s\n\n| goal | figure | met? |\n|---|---|---|\n"
                "| server mode: 20 ms fragments add ≤ 10 ms per frame (p99) | not measured | **NO** |\n",
                failure.c_str());
    return 2;
  }
  std::printf("Method: `bench_capture_latency %d`: the monitor of a null sink playing espeak-ng speech, recorded "
              "from the sound server with fragments of one frame (10 ms, the earlier setting) and of two (20 ms, server "
              "mode's setting), three turns of %d s each, alternating. Every frame is queued by the capture thread, "
              "taken by the loop as the pump takes it (woken only while it waits), converted to 16-bit PCM and sent as "
              "one binary message with the program's WebSocket client to a receiver on loopback (10 ms: a write per "
              "frame, as the pump sent before; 20 ms: the frames taken at once in one write, as it sends now). The "
              "delay runs from "
              "the frame's capture stamp (the end of its fragment as delivered, less the frames after it) to the "
              "completion of its write: its last byte is in the socket. The first second of each turn is left out. "
              "Wall-clock times: they carry this machine's load.\n\n",
              seconds, seconds);
  std::printf("| fragment | frames | p50 ms | p90 ms | p99 ms | max ms |\n|---|---|---|---|---|---|\n");
  for (int i = 0; i < 2; ++i) {
    std::printf("| %d ms%s | %zu | %.2f | %.2f | %.2f | %.2f |\n", settings[i],
                i == 0 ? " (before)" : " (server mode now)", all[i].size(), quantile(all[i], 0.5),
                quantile(all[i], 0.9), quantile(all[i], 0.99), quantile(all[i], 1.0));
  }
  const double added_p50 = quantile(all[1], 0.5) - quantile(all[0], 0.5);
  const double added_p99 = quantile(all[1], 0.99) - quantile(all[0], 0.99);
  std::printf("\n| goal | figure | met? |\n|---|---|---|\n");
  std::printf("| server mode: 20 ms fragments add ≤ 10 ms per frame (p99) | p99 %+.2f ms, p50 %+.2f ms | %s |\n",
              added_p99, added_p50, added_p99 <= 10.0 ? "yes" : "**NO**");
  return 0;
}
