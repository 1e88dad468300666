// The detector from webrtc-audio-processing: its audio-processing module with every component off
// but voice detection. The module's `kLowLikelihood` is the detector's aggressiveness mode 2 (the
// mapping runs 3 - likelihood). Frames go through the float interface because the integer one
// needs `AudioFrame`, whose header the Debian package ships incomplete.
#include "asr/vad.hpp"

#include "audio/capture_types.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>

namespace orvalin::asr {

struct VoiceActivityDetector::Backend {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{audio::SAMPLE_RATE, 1, false};
  std::array<float, audio::FRAME_SAMPLES> in{};
  std::array<float, audio::FRAME_SAMPLES> out{};
};

namespace {
webrtc::VoiceDetection::Likelihood likelihood_for(int mode) {
  switch (mode) {
    case 0: return webrtc::VoiceDetection::kHighLikelihood;
    case 1: return webrtc::VoiceDetection::kModerateLikelihood;
    case 3: return webrtc::VoiceDetection::kVeryLowLikelihood;
    default: return webrtc::VoiceDetection::kLowLikelihood;
  }
}
}  // namespace

VoiceActivityDetector::VoiceActivityDetector(int mode) : backend_(std::make_unique<Backend>()) {
  backend_->apm.reset(webrtc::AudioProcessing::Create());
  if (!backend_->apm) return;
  webrtc::VoiceDetection* vd = backend_->apm->voice_detection();
  if (vd->Enable(true) != webrtc::AudioProcessing::kNoError ||
      vd->set_likelihood(likelihood_for(mode)) != webrtc::AudioProcessing::kNoError ||
      vd->set_frame_size_ms(audio::FRAME_MS) != webrtc::AudioProcessing::kNoError) {
    backend_->apm.reset();
  }
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

bool VoiceActivityDetector::ready() const { return backend_->apm != nullptr; }

VoiceActivityDetector::Verdict VoiceActivityDetector::classify(std::span<const std::int16_t> frame) {
  if (!backend_->apm || frame.size() != audio::FRAME_SAMPLES) return Verdict::error;
  Backend& b = *backend_;
  // The module scales floats back by 32768, so every 16-bit sample comes through unchanged.
  for (std::size_t i = 0; i < frame.size(); ++i) b.in[i] = static_cast<float>(frame[i]) / 32768.0f;
  const float* src[1] = {b.in.data()};
  float* dst[1] = {b.out.data()};
  if (b.apm->ProcessStream(src, b.config, b.config, dst) != webrtc::AudioProcessing::kNoError) return Verdict::error;
  return b.apm->voice_detection()->stream_has_voice() ? Verdict::speech : Verdict::silence;
}

}  // namespace orvalin::asr
