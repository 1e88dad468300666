// Capture path cost per second of audio, the resampler's quality and speed beside libsoxr's, the
// frame queue hand-off, and the meeting buffer's snapshot time and memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/lockfree/queue.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "audio/frame_conversion.hpp"
#include "audio/resampler.hpp"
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

// ---- resampler quality and speed, ours against libsoxr at the same band edges ----
//
// Each converter is measured twice: its response (passband ripple over 100 Hz … 7 kHz and the
// weakest stopband attenuation over 8 … 22 kHz, from steady tones) outside the timing, then the
// time to mix and convert one second of stereo audio block by block (10 ms) as the callback does.
// libsoxr gets its LQ and MQ recipes with the passband end and stopband start set to ours, and the
// LQ recipe once more at the lowest precision it accepts (15 bits), the nearest it comes to our
// attenuation (it measures about 100 dB there, ours 64 dB; both pass the 60 dB required).

enum Converter { OURS = 0, SOXR_LQ_SAME_BAND = 1, SOXR_MQ_SAME_BAND = 2, SOXR_LOWEST_PRECISION = 3 };

class Mono16k {
 public:
  Mono16k(int rate, Converter which) : which_(which) {
    if (which == OURS) {
      ours_.emplace(rate, audio::SAMPLE_RATE);
      return;
    }
#ifdef ORVALIN_BENCH_SOXR
    soxr_error_t err = nullptr;
    soxr_quality_spec_t q = soxr_quality_spec(which == SOXR_MQ_SAME_BAND ? SOXR_MQ : SOXR_LQ, 0);
    if (which == SOXR_LOWEST_PRECISION) q.precision = 15;
    const audio::LowPassBands band = audio::low_pass_for(rate, audio::SAMPLE_RATE);
    q.passband_end = band.pass_hz / band.stop_hz;
    q.stopband_begin = 1.0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_ = soxr_create(rate, audio::SAMPLE_RATE, 1, &err, &io, &q, nullptr);
    if (err) error_ = err;
#else
    error_ = "libsoxr not built in";
#endif
  }
  ~Mono16k() {
#ifdef ORVALIN_BENCH_SOXR
    if (soxr_) soxr_delete(soxr_);
#endif
  }
  const char* error() const { return error_; }

  std::size_t process(std::span<const float> in, std::span<float> out) {
    if (ours_) return ours_->process(in, out);
    std::size_t done = 0;
#ifdef ORVALIN_BENCH_SOXR
    soxr_process(soxr_, in.data(), in.size(), nullptr, out.data(), out.size(), &done);
#endif
    return done;
  }

 private:
  Converter which_;
  std::optional<audio::StreamResampler> ours_;
#ifdef ORVALIN_BENCH_SOXR
  soxr_t soxr_ = nullptr;
#endif
  const char* error_ = nullptr;
};

// Output level in dB of a unit tone at `freq`, measured on the last half of two seconds.
double tone_gain_db(int rate, Converter which, double freq) {
  Mono16k conv(rate, which);
  const std::size_t block = static_cast<std::size_t>(audio::block_size(rate));
  std::vector<float> in(block), out(block + 64);
  std::vector<float> all;
  for (std::size_t at = 0; at < static_cast<std::size_t>(2 * rate); at += block) {
    for (std::size_t i = 0; i < block; ++i) in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * double(at + i) / rate));
    const std::size_t n = conv.process(in, out);
    all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  double sum = 0;
  const std::size_t from = all.size() / 2;
  for (std::size_t i = from; i < all.size(); ++i) sum += double(all[i]) * all[i];
  const double rms = std::sqrt(sum / double(all.size() - from));
  return 20 * std::log10(rms / (0.5 / std::sqrt(2.0)) + 1e-12);
}

struct Response {
  double ripple_db = 0;       // largest |gain| in the passband
  double attenuation_db = 0;  // smallest loss in the stopband
};

Response response(int rate, Converter which) {
  Response r{0, 1e9};
  for (double f = 100; f <= 7000; f += 100) r.ripple_db = std::max(r.ripple_db, std::abs(tone_gain_db(rate, which, f)));
  for (double f = 8000; f < std::min(22000.0, rate / 2.0); f += f < 9000 ? 100 : 300) {
    r.attenuation_db = std::min(r.attenuation_db, -tone_gain_db(rate, which, f));
  }
  return r;
}

void BM_Resample(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto which = static_cast<Converter>(state.range(1));
  Mono16k conv(rate, which);
  if (conv.error()) {
    state.SkipWithError(conv.error());
    return;
  }
  const std::vector<float> audio = stereo_second(rate);
  const std::size_t block = static_cast<std::size_t>(audio::block_size(rate));
  std::vector<float> mono(block), out(block + 64);
  for (auto _ : state) {
    for (std::size_t off = 0; off + block * 2 <= audio.size(); off += block * 2) {
      audio::to_mono(std::span<const float>(audio.data() + off, block * 2), 2, mono);
      const std::size_t n = conv.process(mono, out);
      benchmark::DoNotOptimize(out.data() + n);
    }
  }
  const Response resp = response(rate, which);
  state.counters["ripple_db"] = resp.ripple_db;
  state.counters["attenuation_db"] = resp.attenuation_db;
  const char* const labels[] = {"ours", "libsoxr LQ", "libsoxr MQ", "libsoxr LQ at 15 bits"};
  state.SetLabel(labels[which]);
}
BENCHMARK(BM_Resample)
    ->ArgsProduct({{44100, 48000}, {OURS, SOXR_LQ_SAME_BAND, SOXR_MQ_SAME_BAND, SOXR_LOWEST_PRECISION}})
    ->Unit(benchmark::kMicrosecond);

// Designing the 44.1 kHz filter, which happens once per capture start.
void BM_ResamplerDesign(benchmark::State& state) {
  for (auto _ : state) {
    audio::StreamResampler r(44100, audio::SAMPLE_RATE);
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
