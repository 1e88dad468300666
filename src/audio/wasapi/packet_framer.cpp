/*
 * Splits each packet into pieces of at most one block, decodes a piece into `scratch_`, and hands
 * it to the converter and then the queue through `run_block`. Silence takes the same path from a
 * buffer of zeros, so the converter sees one unbroken stream. `packet` and `idle` share the
 * account of time: `idle_filled_` holds the silence credited since the last packet, and
 * `next_position_` the device position where the next one should begin.
 */
#include "audio/wasapi/packet_framer.hpp"

#include <algorithm>
#include <cstring>

namespace orvalin::audio {
namespace {

constexpr float INV_2_7 = 1.0f / 128.0f;
constexpr float INV_2_15 = 1.0f / 32768.0f;
constexpr float INV_2_23 = 1.0f / 8388608.0f;
// Double, because a float's 24-bit significand cannot hold each 32-bit sample exactly; the value
// is rounded once, after scaling.
constexpr double INV_2_31 = 1.0 / 2147483648.0;

void decode(const MixFormat& f, const std::byte* data, std::size_t samples, float* out) {
  switch (f.encoding) {
    case SampleEncoding::float32:
      std::memcpy(out, data, samples * 4);
      break;
    case SampleEncoding::int16:
      for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t v;
        // Copied rather than cast: the packet is plain bytes, with no alignment promised for wider
        // types.
        std::memcpy(&v, data + 2 * i, 2);
        out[i] = static_cast<float>(v) * INV_2_15;
      }
      break;
    case SampleEncoding::int24_packed:
      for (std::size_t i = 0; i < samples; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data + 3 * i);
        // Into the top of a 32-bit word, then an arithmetic shift brings the sign along.
        const std::uint32_t word = std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 24;
        // Bytes 00 00 80 give the word 0x80000000, shifted to -8388608, scaled to -1.0.
        out[i] = static_cast<float>(static_cast<std::int32_t>(word) >> 8) * INV_2_23;
      }
      break;
    case SampleEncoding::int32:
      // Fewer valid bits are left-justified, so the full word scales the same way.
      for (std::size_t i = 0; i < samples; ++i) {
        std::int32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        out[i] = static_cast<float>(static_cast<double>(v) * INV_2_31);
      }
      break;
    case SampleEncoding::uint8:
      for (std::size_t i = 0; i < samples; ++i) {
        // Unsigned samples centre on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
        // 0.9921875.
        out[i] = (static_cast<float>(std::to_integer<int>(data[i])) - 128.0f) * INV_2_7;
      }
      break;
  }
}

}  // namespace

// The block is at least one frame, since the loops in `convert` and `zeros` would never advance on
// zero.
PacketFramer::PacketFramer(const MixFormat& format, std::string source, FrameQueue& out_q, clock::time_point start)
    : format_(format),
      source_(std::move(source)),
      out_q_(&out_q),
      converter_(format.rate, format.channels),
      block_(static_cast<std::size_t>(std::max(1, block_size(format.rate)))),
      scratch_(block_ * static_cast<std::size_t>(format.channels)),
      silence_(block_ * static_cast<std::size_t>(format.channels), 0.0f),
      last_packet_(start) {}

void PacketFramer::run_block(const float* interleaved, std::size_t frames) {
  const std::span<const float> mono = converter_.convert(interleaved, frames);
  queue_frames(mono, source_, *out_q_);
  frames_queued_ += mono.size() / FRAME_SAMPLES;
}

void PacketFramer::convert(const std::byte* data, std::size_t frames) {
  const std::size_t stride = static_cast<std::size_t>(format_.bytes_per_frame);
  const std::size_t channels = static_cast<std::size_t>(format_.channels);
  while (frames > 0) {
    const std::size_t n = std::min(frames, block_);
    decode(format_, data, n * channels, scratch_.data());
    run_block(scratch_.data(), n);
    data += n * stride;
    frames -= n;
  }
}

void PacketFramer::zeros(std::size_t frames) {
  while (frames > 0) {
    const std::size_t n = std::min(frames, block_);
    run_block(silence_.data(), n);
    frames -= n;
  }
}

bool PacketFramer::packet(const std::byte* data, std::size_t frames, PacketFlags flags,
                          std::optional<std::uint64_t> position, clock::time_point now) {
  const std::uint64_t max_fill = static_cast<std::uint64_t>(format_.rate) * MAX_GAP_FILL.count() / 1000;
  if (position && next_position_ && *position > *next_position_) {
    const std::uint64_t lost = *position - *next_position_;
    // With 4800 expected, 9600 received and 1920 already filled by `idle`, 4800 frames are lost
    // and 2880 zeros are queued. They go in before the packet's own audio, which keeps the order
    // of time.
    if (lost > idle_filled_) zeros(static_cast<std::size_t>(std::min(lost - idle_filled_, max_fill)));
  }
  bool gap_began = false;
  if (flags.discontinuity && !first_packet_) {
    // Only the first flagged packet of a run returns true; later ones find `in_gap_` already set.
    gap_began = !in_gap_;
    in_gap_ = true;
  } else if (!flags.discontinuity) {
    in_gap_ = false;
  }
  first_packet_ = false;

  if (flags.silent || data == nullptr) zeros(frames);
  else convert(data, frames);

  if (position) next_position_ = *position + frames;
  last_packet_ = now;
  idle_filled_ = 0;
  return gap_began;
}

// `due` is the whole silence owed since the last packet, not since the last call: at 48000 Hz, 50
// ms owes 2400 frames, and a call at 60 ms owes 2880 and adds just 480.
void PacketFramer::idle(clock::time_point now) {
  if (now - last_packet_ < SILENCE_AFTER) return;
  const auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(now - last_packet_);
  const std::uint64_t due = static_cast<std::uint64_t>(quiet.count()) * static_cast<std::uint64_t>(format_.rate) / 1000000;
  if (due <= idle_filled_) return;
  // A loop that was held up for long (a suspended machine) catches up by at most MAX_GAP_FILL: the
  // queue would only drop the rest.
  const std::uint64_t max_fill = static_cast<std::uint64_t>(format_.rate) * MAX_GAP_FILL.count() / 1000;
  zeros(static_cast<std::size_t>(std::min(due - idle_filled_, max_fill)));
  // Set to `due` even when the fill was capped, so the part left out is not queued by the next
  // call.
  idle_filled_ = due;
}

}  // namespace orvalin::audio
