// Voice activity detection for the batch recognizer: WebRTC's detector behind one small class,
// plus the energy gate that goes with it.
//
// The detector keeps state from frame to frame (noise estimates, hang-over), so one instance must
// see every frame of a stream, in order. Which library provides it is a build choice: libfvad
// where the platform has it, otherwise the same detector inside webrtc-audio-processing (the
// Debian case). Both give identical decisions for the same mode.
//
// Threading: an instance is used by one thread at a time; different instances are independent.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace orvalin::asr {

class VoiceActivityDetector {
 public:
  // `mode`: aggressiveness 0 (least) to 3 (most). Only 16 kHz mono 10 ms frames are accepted.
  explicit VoiceActivityDetector(int mode = 2);
  ~VoiceActivityDetector();
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  enum class Verdict { silence, speech, error };

  // Classifies one frame of 160 samples (10 ms at 16 kHz). Any other length, or a detector that
  // could not be created, gives `error`.
  Verdict classify(std::span<const std::int16_t> frame);
  // The same for little-endian 16-bit PCM bytes (320 bytes per frame).
  Verdict classify_pcm(std::string_view pcm);

  // Whether the detector was created; when false every frame is an `error`.
  bool ready() const;

 private:
  struct Backend;
  std::unique_ptr<Backend> backend_;
};

// Mean square of the frame's samples scaled to [-1, 1): Σ (s / 32768)² / n. 0.0 for an empty frame
// or bytes that are not whole 16-bit samples.
double pcm_energy(std::string_view pcm);

// Strength of a pitch between 80 and 400 Hz in little-endian 16-bit PCM at 16 kHz: the largest
// normalised autocorrelation over lags of 2.5 to 12.5 ms, in [-1, 1]. A voiced vowel gives 0.7 and
// more; noise (a cough, a breath, a fan) stays well below 0.5. 0.0 for fewer than 400 samples or
// silence. Meant for a window of two or three frames, so the longest period fits twice.
double pcm_pitch_strength(std::string_view pcm);

}  // namespace orvalin::asr
