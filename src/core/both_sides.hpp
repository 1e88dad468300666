// The source "both": the other party (system audio) and the user (the microphone) heard at once.
// Frames of the two captures arrive interleaved on one queue; this puts them back in the order
// they were heard, removes the echo of the loudspeakers from the microphone (the system audio is
// the canceller's far end) and gives out
// - each side's frames, in order, named "system" or "microphone" (recognition, level meter);
// - one mono track of both sides mixed (the meeting buffer, the answer server's one PCM stream),
//   the two added as they are, so each keeps its own level.
//
// Order: a system frame goes to the canceller as it comes. A microphone frame waits until the
// system audio has been heard up to its capture time, so the far end always goes in before the
// echo it causes; it waits no longer than `MAX_NEAR_HOLD` frames (a system audio that delivers
// nothing, such as a suspended output, must not hold the user up), or until `flush`.
// The canceller pairs the two by count, one far-end frame for each microphone frame, so a
// microphone frame that goes before its far end would shift the two apart until the canceller has
// found the delay again (measured: in the half second after system audio stalled for 1 s, 8 dB of
// echo removed instead of 20). Such a frame is therefore preceded by silence for the far end it
// lacks, and the far-end frames that come late for that time are not given to the canceller.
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
  static constexpr std::size_t MAX_NEAR_HOLD = 10;  // 100 ms
  static constexpr std::size_t MAX_MIX_WAIT = 20;   // 200 ms

  explicit BothSides(std::unique_ptr<asr::EchoCanceller> canceller);

  bool removes_echo() const { return canceller_ && canceller_->ready(); }
  asr::EchoCanceller* canceller() { return canceller_.get(); }

  // One captured frame of either source (others are ignored).
  void add(audio::CaptureFrame frame);
  // Lets every held microphone frame through (nothing came for a while).
  void flush();

  // The next frame of one side, echo removed from the microphone's.
  std::optional<audio::CaptureFrame> next_side();
  // The next frame of the mixed track (float samples, as a capture frame of "both").
  std::optional<audio::CaptureFrame> next_mix();

 private:
  void release_near(bool all);
  void mix();

  std::unique_ptr<asr::EchoCanceller> canceller_;
  std::deque<audio::CaptureFrame> held_near_;
  std::chrono::steady_clock::time_point far_heard_until_{};
  std::chrono::steady_clock::time_point far_silenced_until_{};  // far end given as silence up to here
  std::deque<audio::CaptureFrame> sides_;
  std::deque<std::string> mix_far_;
  std::deque<std::string> mix_near_;
  std::deque<audio::CaptureFrame> mixed_;
};

}  // namespace orvalin::core
