/*
 * Stores PCM bytes in a ring, and builds WAV copies cut to the span between the first and last
 * loud window. append() writes behind the newest byte and moves head_ on when old audio is
 * overwritten; tail_locked() reverses that arithmetic to read the newest bytes back in order.
 * Trimming works on views of an already copied string, so it needs no lock and copies nothing
 * until the WAV is built.
 */
#include "core/rolling_buffer.hpp"

#include "base/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace orvalin::core {
namespace {

// Whole part of a product that is meant to be an integer; the tiny bias keeps 0.3 × 16000 / 320
// at 15 rather than 14.999….
// Values past what a buffer can hold saturate instead of overflowing the conversion.
std::size_t whole(double x) {
  // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
  // be undefined.
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(MAX_BUFFER_BYTES)) return MAX_BUFFER_BYTES;
  return static_cast<std::size_t>(x + 1e-9);
}

std::size_t capacity_for(double seconds, int sample_rate) {
  if (!(seconds > 0)) return 0;
  const double bytes = seconds * std::max(sample_rate, 1) * RollingAudioBuffer::SAMPLE_WIDTH;
  // The limit is applied while the value is still a double, because converting an oversized double
  // is undefined. 90 s at 16000 Hz gives 2,880,000 bytes, well below the limit.
  return static_cast<std::size_t>(std::min(bytes, static_cast<double>(MAX_BUFFER_BYTES)));
}

// Linear-interpolated percentile of `values` (reordered in place), as numpy computes it by default.
double percentile(std::vector<double>& values, double pct) {
  // `values` must not be empty, or size() - 1 wraps around. With 10 values and pct 20, h is 1.8,
  // so the result lies 0.8 of the way from the second smallest to the third smallest.
  const double h = pct / 100.0 * static_cast<double>(values.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double s_lo = values[lo];
  if (lo + 1 >= values.size()) return s_lo;
  // nth_element leaves nothing smaller than s_lo behind position lo, so the minimum of that part
  // is the next value in sorted order, without a full sort.
  const double s_hi = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
  return s_lo + (h - static_cast<double>(lo)) * (s_hi - s_lo);
}

}  // namespace

RollingAudioBuffer::RollingAudioBuffer(double seconds, int rate)
    : sample_rate(std::max(rate, 1)), max_bytes(capacity_for(seconds, rate)) {}

void RollingAudioBuffer::append(std::string_view pcm) {
  // A zero capacity must leave here, before the modulo operations below divide by it.
  if (pcm.empty() || max_bytes == 0) return;
  std::lock_guard lock(lock_);
  // True on the first append and again after clear(), which gives the storage away.
  if (ring_.size() != max_bytes) ring_.assign(max_bytes, 0);
  if (pcm.size() >= max_bytes) {
    std::memcpy(ring_.data(), pcm.data() + (pcm.size() - max_bytes), max_bytes);
    head_ = 0;
    total_ = max_bytes;
    return;
  }
  // With max_bytes 10, head_ 0 and total_ 8, a 4-byte piece puts 2 bytes at index 8 and 2 at index
  // 0. total_ reaches 12, so head_ moves on by 2 and total_ returns to 10.
  const std::size_t write_at = (head_ + total_) % max_bytes;
  const std::size_t first = std::min(pcm.size(), max_bytes - write_at);
  std::memcpy(ring_.data() + write_at, pcm.data(), first);
  std::memcpy(ring_.data(), pcm.data() + first, pcm.size() - first);
  total_ += pcm.size();
  if (total_ > max_bytes) {
    const std::size_t over = total_ - max_bytes;  // the oldest bytes, now overwritten
    head_ = (head_ + over) % max_bytes;
    total_ = max_bytes;
  }
}

double RollingAudioBuffer::seconds_available() const {
  std::lock_guard lock(lock_);
  return static_cast<double>(total_) / (static_cast<double>(sample_rate) * SAMPLE_WIDTH);
}

std::size_t RollingAudioBuffer::total() const {
  std::lock_guard lock(lock_);
  return total_;
}

void RollingAudioBuffer::clear() {
  std::vector<char> released;
  std::lock_guard lock(lock_);
  released.swap(ring_);  // freed after the lock is let go
  head_ = 0;
  total_ = 0;
}

std::string RollingAudioBuffer::tail_locked(std::size_t n) const {
  n = std::min(n, total_);
  std::string out(n, '\0');
  // Also covers a zero capacity, where total_ stays 0 and the modulo below would divide by zero.
  if (n == 0) return out;
  // With max_bytes 10, head_ 2, total_ 10 and n 3, start is 9: one byte comes from the end of the
  // ring and two from its beginning.
  const std::size_t start = (head_ + total_ - n) % max_bytes;
  const std::size_t first = std::min(n, max_bytes - start);
  std::memcpy(out.data(), ring_.data() + start, first);
  std::memcpy(out.data() + first, ring_.data(), n - first);
  return out;
}

std::string RollingAudioBuffer::snapshot_pcm() const {
  std::lock_guard lock(lock_);
  return tail_locked(total_);
}

std::string RollingAudioBuffer::snapshot_wav() const { return pcm_to_wav(snapshot_pcm(), sample_rate); }

std::string RollingAudioBuffer::snapshot_recent_wav(double max_seconds, bool trim) const {
  // Cut between samples: an odd byte count loses its last byte.
  std::size_t keep = max_seconds > 0 ? whole(max_seconds * sample_rate * SAMPLE_WIDTH) : 0;
  keep -= keep % 2;
  std::string audio;
  {
    std::lock_guard lock(lock_);
    // Only the look-back is copied: the rest of the buffer would be cut off at once.
    audio = tail_locked(keep > 0 ? keep : total_);
  }
  if (audio.empty()) return {};
  if (!trim) return pcm_to_wav(audio, sample_rate);
  try {
    return pcm_to_wav(speech_part(audio, sample_rate), sample_rate);
  } catch (const std::exception&) {
    // speech_part() only returns a view, so `audio` is still whole and can be used untrimmed.
    return pcm_to_wav(audio, sample_rate);
  }
}

std::string RollingAudioBuffer::trim_to_speech(std::string_view pcm, int sample_rate) {
  return std::string(speech_part(pcm, sample_rate));
}

std::string_view RollingAudioBuffer::speech_part(std::string_view pcm, int sample_rate) {
  const std::size_t window = whole(TRIM_WINDOW_SECONDS * sample_rate);
  // Below 50 Hz a window holds no whole sample, and the division below would fail.
  if (window == 0) return pcm;
  const std::size_t samples = pcm.size() / SAMPLE_WIDTH;
  const std::size_t n = samples / window;
  if (n < TRIM_MIN_WINDOWS) return pcm;

  std::vector<double> levels(n);
  for (std::size_t w = 0; w < n; ++w) {
    double sum = 0.0;
    const char* p = pcm.data() + w * window * SAMPLE_WIDTH;
    for (std::size_t i = 0; i < window; ++i) {
      std::int16_t v;
      // memcpy because the view may start at an address that is not aligned for a 16-bit integer.
      std::memcpy(&v, p + i * SAMPLE_WIDTH, SAMPLE_WIDTH);
      sum += static_cast<double>(v) * v;
    }
    levels[w] = std::sqrt(sum / static_cast<double>(window) + TRIM_LEVEL_EPSILON);
  }

  // percentile() reorders its input, while `levels` must stay in time order for the searches
  // below.
  std::vector<double> sorted = levels;
  const double noise = percentile(sorted, TRIM_NOISE_PERCENTILE);
  // A noise level of 100 gives a threshold of 300; a level of 50 would give 150, so the minimum of
  // 180 applies.
  const double threshold = std::max(TRIM_NOISE_FACTOR * noise, TRIM_MIN_THRESHOLD);

  const auto is_speech = [&](double level) { return level > threshold; };
  const auto first_it = std::find_if(levels.begin(), levels.end(), is_speech);
  if (first_it == levels.end()) {
    const std::size_t fallback = whole(TRIM_FALLBACK_SECONDS * sample_rate * SAMPLE_WIDTH);
    return pcm.substr(pcm.size() - std::min(pcm.size(), fallback));
  }
  const auto last_it = std::find_if(levels.rbegin(), levels.rend(), is_speech);
  const std::size_t margin = whole(TRIM_MARGIN_SECONDS * sample_rate / static_cast<double>(window));
  std::size_t first = static_cast<std::size_t>(first_it - levels.begin());
  // The reverse search counts from the end: with n 100 and the last loud window at 60, the
  // distance is 39 and 100 - 1 - 39 gives 60.
  std::size_t last = n - 1 - static_cast<std::size_t>(last_it - levels.rbegin());
  // Compared before subtracting, since the unsigned difference would wrap. With a margin of 15,
  // loud windows 10 to 60 of 100 become 0 to 75, which is 76 windows or 48,640 bytes at 16 kHz.
  first = first > margin ? first - margin : 0;
  last = std::min(last + margin, n - 1);
  const std::size_t bytes_per_window = window * SAMPLE_WIDTH;
  return pcm.substr(first * bytes_per_window, (last - first + 1) * bytes_per_window);
}

std::string RollingAudioBuffer::pcm_to_wav(std::string_view pcm, int sample_rate) {
  if (pcm.empty()) return {};
  return wav::pcm16_file(pcm, static_cast<std::uint32_t>(sample_rate), CHANNELS);
}

}  // namespace orvalin::core
