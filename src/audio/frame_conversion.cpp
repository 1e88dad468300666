// The conversions every capture path shares: PCM, mono mix-down, and `FrameConverter`. No device
// library here, so a platform that records without PortAudio links only this part.
#include "audio/frame_conversion.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvalin::audio {

// Frames and PCM are little-endian byte strings; every platform this program ships on is
// little-endian, so samples are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr int MAX_CHANNELS = 64;

inline std::int16_t to_int16(float s) {
  // Clamping would let NaN through, since its comparisons are all false, and converting NaN to an
  // integer is undefined.
  if (!(s == s)) return 0;  // NaN
  const float clipped = std::clamp(s, -1.0f, 1.0f);
  // 1.0 gives 32767 and -1.0 gives -32767, so -32768 never occurs; 0.5 gives 16383.5, cut to
  // 16383.
  return static_cast<std::int16_t>(clipped * 32767.0f);  // conversion truncates toward zero
}

}  // namespace

std::string pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int16_t v = to_int16(samples[i]);
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

std::string pcm16(std::string_view float_bytes) {
  // A 640-byte frame passes and yields 320 bytes; 641 bytes yield an empty string.
  if (float_bytes.size() % 4 != 0) return {};
  std::string out(float_bytes.size() / 2, '\0');
  pcm16(float_bytes, out.data());
  return out;
}

void pcm16(std::string_view float_bytes, char* out) {
  for (std::size_t i = 0; i < float_bytes.size() / 4; ++i) {
    float s;
    // Copied rather than cast, because bytes in a string need not be aligned for a float.
    std::memcpy(&s, float_bytes.data() + 4 * i, 4);
    const std::int16_t v = to_int16(s);
    std::memcpy(out + 2 * i, &v, 2);
  }
}

void to_mono(std::span<const float> interleaved, int channels, std::span<float> out) {
  if (channels <= 0) throw std::invalid_argument("channel count must be positive");
  const std::size_t ch = static_cast<std::size_t>(channels);
  // Integer division leaves out an incomplete last frame: 7 stereo samples make 3 frames.
  const std::size_t frames = interleaved.size() / ch;
  // Checked before anything is written, so a short buffer is left untouched.
  if (out.size() < frames) throw std::length_error("mono output buffer too small");
  if (ch == 1) {
    std::copy_n(interleaved.begin(), frames, out.begin());
    return;
  }
  if (ch == 2) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = (interleaved[2 * f] + interleaved[2 * f + 1]) * 0.5f;
    return;
  }
  const float inv = 1.0f / static_cast<float>(ch);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved.data() + f * ch;
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
    out[f] = sum * inv;
  }
}

std::vector<float> to_mono(std::span<const float> interleaved, int channels) {
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  // A count of zero or less skips the division and gives an empty vector; the call below then
  // throws `invalid_argument`.
  std::vector<float> out(channels > 0 ? interleaved.size() / static_cast<std::size_t>(channels) : 0);
  to_mono(interleaved, channels, out);
  return out;
}

// Widened to 64 bits so the product cannot overflow for any int rate. The result is rounded down:
// 22050 gives 220, not 220.5.
int block_size(int native_rate) { return static_cast<int>(static_cast<long long>(native_rate) * FRAME_MS / 1000); }

// The range checks come before any sizing, so a bad rate or channel count throws before a buffer
// or resampler is built from it.
FrameConverter::FrameConverter(int native_rate, int channels) : native_rate_(native_rate), channels_(channels) {
  if (native_rate < MIN_NATIVE_RATE || native_rate > MAX_NATIVE_RATE) {
    throw std::invalid_argument("sample rate " + std::to_string(native_rate) + " Hz is outside the supported range");
  }
  if (channels < 1 || channels > MAX_CHANNELS) {
    throw std::invalid_argument("channel count " + std::to_string(channels) + " is outside the supported range");
  }
  const std::size_t block = static_cast<std::size_t>(block_size(native_rate));
  mono_.resize(block);
  if (native_rate != SAMPLE_RATE) resampler_.emplace(native_rate, SAMPLE_RATE, block);
  // The extra `FRAME_SAMPLES` leaves room for the remainder of the previous call, at most 159
  // samples, in front of a full block's output.
  out_.resize((resampler_ ? resampler_->max_output(block) : block) + FRAME_SAMPLES);
}

std::span<const float> FrameConverter::convert(const float* interleaved, std::size_t frames) {
  // The frames handed out last time are dropped; their remainder moves to the front.
  std::copy(out_.begin() + static_cast<std::ptrdiff_t>(returned_), out_.begin() + static_cast<std::ptrdiff_t>(pending_),
            out_.begin());
  // `pending_` now counts only the remainder just moved to the front, and new samples are appended
  // after it.
  pending_ -= returned_;
  returned_ = 0;
  // PortAudio delivers exactly one block per callback; a different size only costs an allocation.
  if (mono_.size() < frames) mono_.resize(frames);
  std::span<float> mono(mono_.data(), frames);
  to_mono(std::span<const float>(interleaved, frames * static_cast<std::size_t>(channels_)), channels_, mono);
  const std::size_t room = pending_ + (resampler_ ? resampler_->max_output(frames) : frames);
  if (out_.size() < room) out_.resize(room);
  // Taken only after the resize above, which may move the buffer and would leave an earlier span
  // dangling; the resize itself keeps the remainder.
  const std::span<float> tail(out_.data() + pending_, out_.size() - pending_);
  if (resampler_) {
    // `max_output` only bounds the room needed; `pending_` grows by the count `process` returns,
    // which can differ from block to block.
    pending_ += resampler_->process(mono, tail);
  } else {
    std::copy(mono.begin(), mono.end(), tail.begin());
    pending_ += frames;
  }
  // Rounds down to whole frames: with 250 samples pending, 160 go out and 90 wait at offset 160
  // for the next call to move them.
  returned_ = pending_ / FRAME_SAMPLES * FRAME_SAMPLES;
  return {out_.data(), returned_};
}

void queue_frames(std::span<const float> mono, const std::string& source, FrameQueue& out_q,
                  std::chrono::steady_clock::time_point heard_until) {
  const std::size_t frames = mono.size() / FRAME_SAMPLES;
  // The usual case of one frame is queued without allocating a batch vector.
  if (frames == 1) {
    out_q.push(CaptureFrame{source, std::string(reinterpret_cast<const char*>(mono.data()), FRAME_FLOAT_BYTES),
                            heard_until - std::chrono::milliseconds(FRAME_MS)});
    return;
  }
  std::vector<CaptureFrame> batch;
  batch.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::string bytes(reinterpret_cast<const char*>(mono.data() + i * FRAME_SAMPLES), FRAME_FLOAT_BYTES);
    // Counts back from the end of the piece: of two frames, the first is stamped 20 ms before
    // `heard_until` and the second 10 ms before.
    const auto captured = heard_until - std::chrono::milliseconds(FRAME_MS) * static_cast<int>(frames - i);
    batch.push_back(CaptureFrame{source, std::move(bytes), captured});
  }
  // With less than one whole frame in `mono` the batch is empty, and `push_all` returns without
  // waking the consumer.
  out_q.push_all(batch);
}

}  // namespace orvalin::audio
