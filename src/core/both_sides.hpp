// The source "both": the other party (system audio) and the user (the microphone) heard at once.
// Frames of the two captures arrive interleaved on one queue; this puts them back in the order
// they were heard, removes the echo of the loudspeakers from the microphone (the system audio is
// the canceller's far end) and gives out
// - each side's frames, in order, named "system" or "microphone" (recognition, level meter);
// - one mono track of both sides mixed (the meeting buffer, the answer server's one PCM stream),
//   the two added as they are, so each keeps its own level.
//
// Order: a microphone frame waits until the system audio has been heard up to its capture time,
// so the far end always goes in before the echo it causes. While the system audio delivers (it was
// heard within `FAR_GONE` of the frame) it waits up to `MAX_STALL_HOLD` frames: a capture that a
// busy machine holds up for a few hundred ms still comes, and a microphone frame that went on
// without it would keep its echo. A system audio that delivers nothing (a suspended output) holds
// the user up no longer than `MAX_NEAR_HOLD` frames, or until `flush`.
// Pace: the canceller reads one far-end frame for each microphone frame from a buffer of its own,
// and takes how far the far end is ahead of the microphone as the echo path's latency: when that
// changes, it drops or re-reads far end and has to find the echo again (measured: 15-30 dB of echo
// removed instead of 54 when the captures deliver late now and then, as on a busy machine). So the
// far end is not given as it comes but just before the microphone frame of the same time, one
// frame for each. Capture times are stamped when a piece arrives and jitter with the delivery;
// each side's times are therefore counted on from frame to frame and only taken from the stamp
// when it differs by more than `CLOCK_SLACK` (a gap, or a piece that was late that long).
// A microphone frame whose far end has not come is preceded by silence in its place, and the
// far-end frames that come late for that time are not given to the canceller (otherwise the two
// would shift apart: in the half second after system audio stalled for 1 s, 8 dB of echo removed
// instead of 20).
// Mixing pairs the sides frame by frame; a side that falls `MAX_MIX_WAIT` frames behind is left
// out (taken as silence) until it delivers again.
//
// Threading: used by the voice pump only.
#pragma once
#include "asr/echo_canceller.hpp"
#include "audio/capture_types.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::core {

inline constexpr const char* SOURCE_SYSTEM = "system";
inline constexpr const char* SOURCE_MICROPHONE = "microphone";
inline constexpr const char* SOURCE_BOTH = "both";

class BothSides {
 public:
  static constexpr std::size_t MAX_NEAR_HOLD = 10;   // 100 ms
  static constexpr std::size_t MAX_STALL_HOLD = 50;  // 500 ms
  static constexpr std::chrono::milliseconds FAR_GONE{1000};
  static constexpr std::size_t MAX_MIX_WAIT = 20;   // 200 ms
  static constexpr std::chrono::milliseconds CLOCK_SLACK{60};
  static constexpr std::size_t MAX_FAR_WAITING = 100;  // 1 s of far end while the microphone is silent

  explicit BothSides(std::unique_ptr<asr::EchoCanceller> canceller);

  bool removes_echo() const { return canceller_ && canceller_->ready(); }
  asr::EchoCanceller* canceller() { return canceller_.get(); }

  // One captured frame of either source (others are ignored).
  void add(audio::CaptureFrame frame);
  // Nothing came for a while: lets the held microphone frames through unless the system audio is
  // only late.
  void flush();

  // The next frame of one side, echo removed from the microphone's.
  std::optional<audio::CaptureFrame> next_side();
  // The next frame of the mixed track (float samples, as a capture frame of "both").
  std::optional<audio::CaptureFrame> next_mix();

 private:
  using time_point = std::chrono::steady_clock::time_point;
  // The regular time of each next frame of one side.
  struct FrameClock {
    time_point last{};
    time_point place(time_point captured);
  };
  struct FarFrame {
    time_point at;
    std::string samples;
  };

  void release_near(bool all);
  void feed_far_until(time_point until);
  void mix();

  std::unique_ptr<asr::EchoCanceller> canceller_;
  FrameClock far_clock_, near_clock_;
  struct HeldFrame {
    time_point at;  // as placed by `near_clock_`
    audio::CaptureFrame frame;
  };
  std::deque<HeldFrame> held_near_;
  std::deque<FarFrame> far_waiting_;           // for the canceller
  time_point far_heard_until_{};
  time_point far_fed_until_{};  // the canceller has the far end up to here (silence where it lacked)
  std::deque<audio::CaptureFrame> sides_;
  std::deque<std::string> mix_far_;
  std::deque<std::string> mix_near_;
  std::deque<audio::CaptureFrame> mixed_;
};

}  // namespace orvalin::core
