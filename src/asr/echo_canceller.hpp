// Echo removal for the microphone while system audio is heard too: on laptop speakers the
// microphone hears the other party, who would otherwise be heard twice, once as the user.
// WebRTC's echo canceller (in webrtc-audio-processing, the library the voice detector uses) with
// the system audio as the far end: each far-end frame goes in as it was played, each microphone
// frame comes out with what it heard of them taken away. The canceller estimates the delay between
// the two itself and follows it when it changes; the caller gives one far-end frame for each
// microphone frame, the one of the same time just before it (its buffer must not grow and shrink
// with the deliveries).
//
// Frames are 10 ms of 16 kHz mono float samples in [-1, 1] (160 samples). Where the library is
// missing the canceller is not `ready()`, says why, and leaves microphone frames as they are.
//
// Threading: an instance is used by one thread at a time (the voice pump).
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvalin::asr {

class EchoCanceller {
 public:
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  bool ready() const;
  // Why it is not ready, for people ("" when it is).
  const std::string& unavailable_reason() const;

  // One frame of what is played (the far end). Frames of another length are ignored.
  void far_frame(std::span<const float> frame);
  // One microphone frame, echo removed in place; false (frame unchanged) when not ready, for a
  // frame of another length, or when the library refused it.
  bool near_frame(std::span<float> frame);

  // The canceller's current estimate of how long after it is played the microphone hears the far
  // end, in milliseconds; none before it has one.
  std::optional<int> delay_ms();

 private:
  struct Backend;
  std::unique_ptr<Backend> backend_;
};

}  // namespace orvalin::asr
