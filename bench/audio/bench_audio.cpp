// Capture path cost per second of audio (ours and libsoxr side by side), the frame queue hand-off,
// and the meeting buffer's snapshot time and memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/lockfree/queue.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_capture.hpp"
#include "core/rolling_buffer.hpp"

#ifdef ORVALIN_BENCH_SOXR
#include <soxr.h>
#endif

namespace {

using namespace orvalin;

// One second of interleaved stereo speech-band noise at `rate`.
std::vector<float> stereo_second(int rate) {
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> v(static_cast<std::size_t>(rate) * 2);
  for (std::size_t i = 0; i < v.size(); i += 2) {
    const float s = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * (i / 2) / rate)) + n(rng);
    v[i] = s;
    v[i + 1] = 0.8f * s;
  }
  return v;
}

// Mix + resample + pcm16 of one second, block by block as the callback does it.
void BM_CapturePath(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::vector<float> audio = stereo_second(rate);
  audio::FrameConverter conv(rate, 2);
  const std::size_t block = static_cast<std::size_t>(audio::block_size(rate));
  for (auto _ : state) {
    for (std::size_t off = 0; off + block * 2 <= audio.size(); off += block * 2) {
      const auto mono = conv.convert(audio.data() + off, block);
      std::string pcm = audio::pcm16(mono);
      benchmark::DoNotOptimize(pcm.data());
    }
  }
  state.SetLabel("per second of stereo audio");
}
BENCHMARK(BM_CapturePath)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

// The same with the frame's byte string and the queue push the callback adds.
void BM_CallbackPathWithPush(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::vector<float> audio = stereo_second(rate);
  audio::FrameConverter conv(rate, 2);
  audio::FrameQueue q;
  const std::size_t block = static_cast<std::size_t>(audio::block_size(rate));
  for (auto _ : state) {
    for (std::size_t off = 0; off + block * 2 <= audio.size(); off += block * 2) {
      const auto mono = conv.convert(audio.data() + off, block);
      q.push(audio::CaptureFrame{"microphone", std::string(reinterpret_cast<const char*>(mono.data()), mono.size() * 4)});
    }
    state.PauseTiming();
    q.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CallbackPathWithPush)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

#ifdef ORVALIN_BENCH_SOXR
// Mix with ours, resample with libsoxr (streaming, one block per call), then pcm16.
void BM_CapturePathSoxr(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const unsigned long quality = static_cast<unsigned long>(state.range(1));
  const std::vector<float> audio = stereo_second(rate);
  const std::size_t block = static_cast<std::size_t>(audio::block_size(rate));
  soxr_error_t err = nullptr;
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_t soxr = soxr_create(rate, audio::SAMPLE_RATE, 1, &err, &io, &q, nullptr);
  if (err) {
    state.SkipWithError(err);
    return;
  }
  std::vector<float> mono(block), out(block);
  for (auto _ : state) {
    for (std::size_t off = 0; off + block * 2 <= audio.size(); off += block * 2) {
      audio::to_mono(std::span<const float>(audio.data() + off, block * 2), 2, mono);
      std::size_t done = 0;
      soxr_process(soxr, mono.data(), block, nullptr, out.data(), out.size(), &done);
      std::string pcm = audio::pcm16(std::span<const float>(out.data(), done));
      benchmark::DoNotOptimize(pcm.data());
    }
  }
  soxr_delete(soxr);
  state.SetLabel(quality == SOXR_HQ ? "libsoxr HQ" : quality == SOXR_LQ ? "libsoxr LQ" : "libsoxr QQ");
}
BENCHMARK(BM_CapturePathSoxr)
    ->Args({48000, SOXR_HQ})
    ->Args({44100, SOXR_HQ})
    ->Args({48000, SOXR_LQ})
    ->Args({44100, SOXR_LQ})
    ->Args({44100, SOXR_QQ})
    ->Unit(benchmark::kMicrosecond);
#endif

// Designing the 44.1 kHz filter (8821 taps), which happens once per capture start.
void BM_ResamplerDesign(benchmark::State& state) {
  for (auto _ : state) {
    audio::PolyphaseResampler r(audio::SAMPLE_RATE, 44100);
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_ResamplerDesign)->Unit(benchmark::kMicrosecond);

// ---- frame queue: mutex-guarded deque (used) against Boost.Lockfree ----

audio::CaptureFrame frame() { return audio::CaptureFrame{"microphone", std::string(640, '\x01')}; }

void BM_QueueMutexDeque(benchmark::State& state) {
  audio::FrameQueue q;
  for (auto _ : state) {
    q.push(frame());
    auto f = q.try_pop();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_QueueMutexDeque);

void BM_QueueLockfree(benchmark::State& state) {
  boost::lockfree::queue<audio::CaptureFrame*> q(128);
  for (auto _ : state) {
    q.push(new audio::CaptureFrame(frame()));
    audio::CaptureFrame* f = nullptr;
    q.pop(f);
    std::unique_ptr<audio::CaptureFrame> owned(f);
    benchmark::DoNotOptimize(owned);
  }
}
BENCHMARK(BM_QueueLockfree);

// Producer and consumer on two threads, as the callback and the pump are.
void BM_QueueMutexDequeContended(benchmark::State& state) {
  static audio::FrameQueue q;
  if (state.thread_index() == 0) {
    for (auto _ : state) q.push(frame());
  } else {
    for (auto _ : state) {
      auto f = q.try_pop();
      benchmark::DoNotOptimize(f);
    }
  }
  if (state.thread_index() == 0) q.clear();
}
BENCHMARK(BM_QueueMutexDequeContended)->Threads(2);

void BM_QueueLockfreeContended(benchmark::State& state) {
  static boost::lockfree::queue<audio::CaptureFrame*> q(1024);
  if (state.thread_index() == 0) {
    for (auto _ : state) q.push(new audio::CaptureFrame(frame()));
  } else {
    for (auto _ : state) {
      audio::CaptureFrame* f = nullptr;
      if (q.pop(f)) delete f;
    }
  }
  if (state.thread_index() == 0) {
    audio::CaptureFrame* f = nullptr;
    while (q.pop(f)) delete f;
  }
}
BENCHMARK(BM_QueueLockfreeContended)->Threads(2);

// ---- meeting buffer ----

std::string meeting_pcm(double seconds) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-40, 40);
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = i / 16000.0;
    double v = noise(rng);
    // Speech in two stretches of the last 40 s.
    if ((t > 90 && t < 97) || (t > 105 && t < 112)) v += 5000 * std::sin(2 * std::numbers::pi * 180 * t);
    s[i] = static_cast<std::int16_t>(v);
  }
  std::string out(s.size() * 2, '\0');
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

void fill(core::RollingAudioBuffer& buf, const std::string& pcm) {
  for (std::size_t off = 0; off < pcm.size(); off += 320) buf.append(std::string_view(pcm).substr(off, 320));
}

void BM_SnapshotRecentWav40(benchmark::State& state) {
  core::RollingAudioBuffer buf(120);
  fill(buf, meeting_pcm(130));
  std::size_t wav_bytes = 0;
  for (auto _ : state) {
    std::string wav = buf.snapshot_recent_wav(40.0, true);
    wav_bytes = wav.size();
    benchmark::DoNotOptimize(wav.data());
  }
  // Copies: the 40 s tail out of the ring, then the trimmed stretch into the WAV.
  const double tail = 40.0 * 32000;
  state.counters["bytes_copied"] = tail + static_cast<double>(wav_bytes);
  state.counters["wav_bytes"] = static_cast<double>(wav_bytes);
}
BENCHMARK(BM_SnapshotRecentWav40)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRecentWav40Untrimmed(benchmark::State& state) {
  core::RollingAudioBuffer buf(120);
  fill(buf, meeting_pcm(130));
  for (auto _ : state) {
    std::string wav = buf.snapshot_recent_wav(40.0, false);
    benchmark::DoNotOptimize(wav.data());
  }
}
BENCHMARK(BM_SnapshotRecentWav40Untrimmed)->Unit(benchmark::kMicrosecond);

// The speech trim alone on a 40 s stretch (two stretches of speech in noise): the analysis that a
// meeting answer waits for, without the copies around it.
void BM_TrimToSpeech40(benchmark::State& state) {
  const std::string all = meeting_pcm(130);
  const std::string_view last40 = std::string_view(all).substr(all.size() - 40 * 32000);
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::string_view speech = core::RollingAudioBuffer::speech_part(last40);
    kept = speech.size();
    benchmark::DoNotOptimize(speech.data());
  }
  state.counters["kept_seconds"] = static_cast<double>(kept) / 32000.0;
}
BENCHMARK(BM_TrimToSpeech40)->Unit(benchmark::kMicrosecond);

void BM_AppendFrameFullBuffer(benchmark::State& state) {
  core::RollingAudioBuffer buf(120);
  const std::string pcm = meeting_pcm(121);
  fill(buf, pcm);
  std::size_t off = 0;
  for (auto _ : state) {
    buf.append(std::string_view(pcm).substr(off, 320));
    off = (off + 320) % (pcm.size() - 320);
  }
}
BENCHMARK(BM_AppendFrameFullBuffer);

// Heap held by a full 120 s buffer, against the 3,840,000 bytes of audio it holds.
void BM_FullBufferMemory(benchmark::State& state) {
  const std::string pcm = meeting_pcm(125);
  double held = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    auto buf = std::make_unique<core::RollingAudioBuffer>(120);
    fill(*buf, pcm);
    const std::size_t after = mallinfo2().uordblks;
    held = static_cast<double>(after - before);
    benchmark::DoNotOptimize(buf.get());
  }
  state.counters["heap_bytes"] = held;
  state.counters["ratio_to_3840000"] = held / 3'840'000.0;
}
BENCHMARK(BM_FullBufferMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
