// The batch recognizer's per-frame work (energy gate + voice activity detector, target under 5 µs
// per 10 ms frame) and what a 30 s utterance costs in memory, measured by counting every heap
// allocation of the process.
#include "asr/vad.hpp"
#include "asr/whisper_asr.hpp"
#include "speech.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Bytes now held through the operator new and delete below, in malloc_usable_size units, so the
// allocator's rounding is included. Memory taken by calling malloc directly does not pass through
// here.
std::atomic<long long> g_live{0};
// Highest g_live since it was last set; a benchmark sets it back to the live count to measure one
// stretch of work.
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the total from before the addition, so the size is added again to get this
  // thread's new total.
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// Must run before the block is freed, because its size is read from the live block.
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, so an empty request asks for one byte and null can only mean
  // failure.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// Forwards without counting, so an array is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
  // = 128.
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// The other delete forms end here. The aligned ones can too, since free also releases
// aligned_alloc memory.
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using orvalin::asr::VoiceActivityDetector;
using orvalin::asr::WhisperUtteranceAssembler;

// Real speech with its quiet ends trimmed, repeated to `frames` frames.
std::vector<std::string> talk(std::size_t frames, std::string& why) {
  // An empty result means there was no speech to use; callers then skip with the text in why.
  auto words = orvalin::testing::frames_of(
      orvalin::testing::espeak_pcm16k("we keep the last two minutes of audio in memory and cut it down to the speech", &why));
  while (!words.empty() && orvalin::asr::pcm_energy(words.back()) < 1e-6) words.pop_back();
  while (!words.empty() && orvalin::asr::pcm_energy(words.front()) < 1e-6) words.erase(words.begin());
  std::vector<std::string> out;
  while (!words.empty() && out.size() < frames) out.insert(out.end(), words.begin(), words.end());
  // Whole copies overshoot: 450 frames repeated for 1000 give 1350, cut here to 1000.
  if (out.size() > frames) out.resize(frames);
  return out;
}

void BM_VadAndEnergyGatePerFrame(benchmark::State& state) {
  std::string why;
  const auto speech = talk(1000, why);
  if (speech.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Half speech, half quiet room: the mix a listening session sees.
  std::vector<std::string> frames = speech;
  const auto hush = orvalin::testing::frames_of(orvalin::testing::scaled(orvalin::testing::tone_pcm(120, 0.01, 10.0), 1.0));
  frames.insert(frames.end(), hush.begin(), hush.end());
  VoiceActivityDetector vad(WhisperUtteranceAssembler::VAD_AGGRESSIVE);
  std::size_t i = 0;
  int speech_frames = 0;
  for (auto _ : state) {
    const std::string& f = frames[i];
    const bool voiced = vad.classify_pcm(f) == VoiceActivityDetector::Verdict::speech;
    // Computed before the && below, so the energy cost is paid on unvoiced frames too.
    const bool loud = orvalin::asr::pcm_energy(f) > WhisperUtteranceAssembler::ENERGY_GATE;
    speech_frames += voiced && loud;
    benchmark::DoNotOptimize(speech_frames);
    if (++i == frames.size()) i = 0;
  }
  // Each pass starts with the speech half, so a run that stops mid-pass leans towards speech.
  state.counters["speech_share"] = static_cast<double>(speech_frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VadAndEnergyGatePerFrame);

// Feeds 30 s of unbroken speech: the assembler cuts it at 30 s and builds the upload (sent to a
// port where nothing listens, so the request fails at once and only the client side is measured).
void BM_WhisperThirtySecondUtteranceMemory(benchmark::State& state) {
  std::string why;
  // The 200 extra frames carry the input past the length limit, so the cut happens while feeding.
  const auto frames = talk(static_cast<std::size_t>(WhisperUtteranceAssembler::MAX_UTT_FRAMES) + 200, why);
  if (frames.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  unsigned short port;
  {
    boost::asio::io_context probe;
    boost::asio::ip::tcp::acceptor a(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system choose a free port; the acceptor closes at the end of this scope,
    // leaving no listener on it.
    port = a.local_endpoint().port();
  }
  long long buffer_bytes = 0, peak_over_baseline = 0, held_after = 0;
  for (auto _ : state) {
    boost::asio::io_context ioc;
    orvalin::asr::MessageQueue queue(ioc.get_executor());
    orvalin::asr::WhisperOptions o;
    o.base_url = "http://127.0.0.1:" + std::to_string(port);
    // Taken after the queue and options exist but before the assembler, so the assembler's own
    // memory counts in both results.
    const long long before = g_live.load();
    auto a = std::make_unique<WhisperUtteranceAssembler>(ioc.get_executor(), "audio", queue, std::string("k"), o);
    // Drops the peak left by speech synthesis or an earlier iteration.
    g_peak = g_live.load();
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          for (const auto& f : frames) co_await a->feed(f);
        },
        boost::asio::detached);
    // Returns when the context has no work left; the coroutine holds references to a and frames,
    // which both outlive this call.
    ioc.run();
    buffer_bytes = static_cast<long long>(a->buffer_capacity());
    peak_over_baseline = g_peak.load() - before;
    // Read while the assembler and queue are still alive, so whatever they retain is included.
    held_after = g_live.load() - before;
  }
  // Each iteration overwrites these values, so the counters report the last one.
  state.counters["utterance_buffer_bytes"] = static_cast<double>(buffer_bytes);
  state.counters["peak_bytes_with_upload"] = static_cast<double>(peak_over_baseline);
  state.counters["held_between_utterances"] = static_cast<double>(held_after);
}
BENCHMARK(BM_WhisperThirtySecondUtteranceMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
