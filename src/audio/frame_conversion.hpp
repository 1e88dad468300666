// The frame contract's conversions, which every capture path shares (`pcm16`, `to_mono`,
// `block_size`, `queue_frames`), and `FrameConverter`, the per-device mix-and-resample step,
// designed once per rate (frame_conversion.cpp). No device library here, so a platform that
// records without PortAudio links only this part. The functions keep no state; a `FrameConverter`
// belongs to the one thread that feeds it its device's blocks.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_types.hpp"
#include "audio/resampler.hpp"

namespace orvalin::audio {

// Float samples to signed 16-bit little-endian PCM: clipped to [-1, 1], × 32767, truncated toward
// zero. NaN counts as silence.
std::string pcm16(std::span<const float> samples);
// The same for a `CaptureFrame`'s byte string; a length that is not a whole number of float32
// samples gives an empty result (the consumer then drops the frame).
std::string pcm16(std::string_view float_bytes);
// The same written to `out`, which has room for float_bytes.size() / 2 bytes (a whole number of
// float32 samples expected).
void pcm16(std::string_view float_bytes, char* out);

// Mean across channels of an interleaved block of frames × channels; one channel is returned as is.
std::vector<float> to_mono(std::span<const float> interleaved, int channels);
// Writes interleaved.size() / channels samples into `out`.
void to_mono(std::span<const float> interleaved, int channels, std::span<float> out);

// Frames per 10 ms block at `native_rate` (48 000 → 480, 44 100 → 441, 16 000 → 160).
int block_size(int native_rate);

// Rates a capture stream may be opened at; the resampler design grows with the rate's prime factors.
inline constexpr int MIN_NATIVE_RATE = 1000;
inline constexpr int MAX_NATIVE_RATE = 384000;

// Interleaved device blocks in, 16 kHz mono out, through one streaming resampler whose state runs
// on across blocks. Buffers are sized for one block at construction, so converting a block of that
// size allocates nothing.
class FrameConverter {
 public:
  FrameConverter(int native_rate, int channels);

  int native_rate() const { return native_rate_; }
  int channels() const { return channels_; }
  // Null at 16 kHz, where the mono mix is the frame.
  const StreamResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }

  // Converts `frames` interleaved frames and returns the whole 160-sample frames now complete
  // (usually exactly one; none or two at rates whose 10 ms block is not a whole number of
  // samples, such as 22.05 kHz). A remainder waits for the next call. The result stays valid until
  // the next call.
  std::span<const float> convert(const float* interleaved, std::size_t frames);

 private:
  int native_rate_;
  int channels_;
  std::optional<StreamResampler> resampler_;
  std::vector<float> mono_;
  std::vector<float> out_;
  std::size_t pending_ = 0;   // samples in out_, the first `returned_` of which went out last call
  std::size_t returned_ = 0;
};

// Queues each 160-sample frame of `mono` (a whole number of frames, as `FrameConverter` returns)
// as a `CaptureFrame` of `source`, each stamped with its capture time counted back from `heard_until`
// (when the last of them was heard: the arrival of the piece they came in).
void queue_frames(std::span<const float> mono, const std::string& source, FrameQueue& out_q,
                  std::chrono::steady_clock::time_point heard_until = std::chrono::steady_clock::now());

}  // namespace orvalin::audio
