// The meeting buffer: the most recent stretch of 16-bit mono PCM, held in memory only, and the
// speech-trimmed WAV snapshot that a meeting answer uploads.
//
// Threads: every member may be called from any thread. One mutex guards the stored audio; a snapshot
// copies the part it needs under the mutex and does its analysis and WAV building outside it, so a
// reader holds the writer up only for one copy.
//
// Storage is a ring of exactly `max_bytes`, allocated on the first append, so a full buffer costs
// its capacity and nothing per frame; append is constant time per byte appended and, once full,
// overwrites the oldest audio.
//
// Invariant after every operation: `total()` ≤ `max_bytes`, and the held bytes are exactly the last
// `total()` bytes appended since construction or the last clear(), in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::core {

// The capacity is clamped to this (an hour of 16 kHz audio): its length comes from a setting.
inline constexpr std::size_t MAX_BUFFER_BYTES = std::size_t{3600} * 16000 * 2;

// Speech trimming.
inline constexpr double TRIM_WINDOW_SECONDS = 0.02;       // 320 samples at 16 kHz
inline constexpr int TRIM_MIN_WINDOWS = 5;                // fewer: returned untrimmed
inline constexpr double TRIM_LEVEL_EPSILON = 0.000001;    // added to each window's mean square
inline constexpr double TRIM_NOISE_PERCENTILE = 20.0;
inline constexpr double TRIM_NOISE_FACTOR = 3.0;
inline constexpr double TRIM_MIN_THRESHOLD = 180.0;       // 16-bit sample units
inline constexpr double TRIM_MARGIN_SECONDS = 0.3;        // 15 windows each side
inline constexpr double TRIM_FALLBACK_SECONDS = 8.0;      // when no window holds speech
inline constexpr double DEFAULT_LOOKBACK_SECONDS = 40.0;

class RollingAudioBuffer {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int SAMPLE_WIDTH = 2;  // bytes per sample
  static constexpr int CHANNELS = 1;

  // Capacity: the whole part of `seconds` × `sample_rate` × 2 bytes, at most MAX_BUFFER_BYTES;
  // `seconds` of 0 or less hold nothing; `sample_rate` is at least 1.
  explicit RollingAudioBuffer(double seconds = 90, int sample_rate = SAMPLE_RATE);

  const int sample_rate;
  const std::size_t max_bytes;

  // Adds PCM at the new end; an empty piece is ignored. A piece longer than the capacity leaves
  // only its last `max_bytes`.
  void append(std::string_view pcm_int16);
  double seconds_available() const;
  std::size_t total() const;
  void clear();

  // A copy of the whole buffer, oldest byte first.
  std::string snapshot_pcm() const;
  // The whole buffer as WAV, untrimmed; empty when the buffer is empty.
  std::string snapshot_wav() const;
  // The last `max_seconds` (0 or less: everything) as WAV, trimmed to the speech when `trim`;
  // empty only when the buffer is empty.
  std::string snapshot_recent_wav(double max_seconds = DEFAULT_LOOKBACK_SECONDS, bool trim = true) const;

  // `pcm` inside a canonical 44-byte RIFF/WAVE header (mono, 16-bit); empty for empty `pcm`.
  static std::string pcm_to_wav(std::string_view pcm, int sample_rate = SAMPLE_RATE);

  // The speech-trimmed part of `pcm` (16-bit mono at `sample_rate`); exposed for tests and benches.
  static std::string trim_to_speech(std::string_view pcm, int sample_rate = SAMPLE_RATE);
  // The same as a view into `pcm`, so a snapshot copies the kept audio only into its WAV.
  static std::string_view speech_part(std::string_view pcm, int sample_rate = SAMPLE_RATE);

 private:
  // Copies the last min(n, total) bytes, oldest first. Caller holds the lock.
  std::string tail_locked(std::size_t n) const;

  mutable std::mutex lock_;
  std::vector<char> ring_;  // capacity max_bytes once anything was appended
  std::size_t head_ = 0;    // index of the oldest held byte in ring_
  std::size_t total_ = 0;
};

}  // namespace orvalin::core
