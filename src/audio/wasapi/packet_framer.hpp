// Packets of an endpoint's mix format in, 10 ms frames of 16 kHz mono float out: the portable half
// of the Windows WASAPI capture (the platform half only fetches packets).
//
// What it takes care of:
//   - decoding the mix format (`MixFormat`: float, 16, 24 or 32-bit integer, 24 bits in 32, any
//     channel count and rate) into float, then `FrameConverter`'s mono mix and resampling;
//   - a packet flagged silent is heard as zeros of its length (its bytes are not read);
//   - a packet whose device position lies ahead of where the last one ended lost frames in between:
//     as many zeros as were lost (at most MAX_GAP_FILL) keep the frames in step with time; a packet
//     flagged as a discontinuity begins a gap episode, which `packet` reports once, until a clean
//     packet ends it (the engine flags the first packet of a stream: that one is no gap);
//   - loopback capture delivers nothing while nothing plays: `idle` queues silence so that, once no
//     packet has come for SILENCE_AFTER, the frames still keep pace with the clock (the meeting
//     buffer, the voice detector and the level meter see time pass). Silence already queued this way
//     counts against the next packet's position gap, so no stretch of time is filled twice.
//
// Buffers are sized at construction: packets of any size are converted in pieces of one 10 ms block,
// so nothing is allocated per packet beyond each queued frame's own byte string.
//
// Threading: one thread (the capture loop) drives a framer; it pushes onto the queue, which is the
// only hand-off.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_types.hpp"
#include "audio/frame_conversion.hpp"
#include "audio/wasapi/wave_format.hpp"

namespace orvalin::audio {

struct PacketFlags {
  bool silent = false;         // AUDCLNT_BUFFERFLAGS_SILENT: treat the packet as silence
  bool discontinuity = false;  // AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY: frames were lost before it
};

class PacketFramer {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds SILENCE_AFTER{40};
  static constexpr std::chrono::milliseconds MAX_GAP_FILL{1000};

  // `start`: when the stream began, the reference for the silence of a stream that never delivers.
  PacketFramer(const MixFormat& format, std::string source, FrameQueue& out_q, clock::time_point start);

  const MixFormat& format() const { return format_; }

  // One packet of `frames` frames at `data`, laid out as `format()` says; `position` is the device
  // position of its first frame when the engine gives one. Returns true when the packet begins a
  // gap episode (the caller logs it; one line per episode).
  bool packet(const std::byte* data, std::size_t frames, PacketFlags flags, std::optional<std::uint64_t> position,
              clock::time_point now);

  // No packet now: queues the silence that keeps the frames in step with `now`, if any is due.
  void idle(clock::time_point now);

  // Frames (160 samples) queued so far, audio and silence.
  std::uint64_t frames_queued() const { return frames_queued_; }
  bool in_gap() const { return in_gap_; }

 private:
  void convert(const std::byte* data, std::size_t frames);
  void zeros(std::size_t frames);
  void run_block(const float* interleaved, std::size_t frames);

  MixFormat format_;
  std::string source_;
  FrameQueue* out_q_;
  FrameConverter converter_;
  std::size_t block_;              // frames per 10 ms at the endpoint's rate
  std::vector<float> scratch_;     // one block, interleaved
  std::vector<float> silence_;     // one block of zeros, interleaved
  clock::time_point last_packet_;  // arrival of the last packet (or the start)
  std::uint64_t idle_filled_ = 0;  // frames of silence queued by `idle` since the last packet
  std::optional<std::uint64_t> next_position_;
  bool first_packet_ = true;
  bool in_gap_ = false;
  std::uint64_t frames_queued_ = 0;
};

}  // namespace orvalin::audio
