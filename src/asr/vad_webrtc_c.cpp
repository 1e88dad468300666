// The detector from WebRTC's own C sources (the library libfvad was cut from), where neither
// libfvad nor webrtc-audio-processing is at hand: the Windows build takes it from the
// cross-compiled third-party prefix. Same detector, same decisions per mode.
#include "asr/vad.hpp"

#include "audio/capture_types.hpp"

extern "C" {
#include <webrtc/common_audio/vad/include/webrtc_vad.h>
}

namespace orvalin::asr {

struct VoiceActivityDetector::Backend {
  struct Free {
    void operator()(VadInst* v) const { WebRtcVad_Free(v); }
  };
  std::unique_ptr<VadInst, Free> vad;
};

VoiceActivityDetector::VoiceActivityDetector(int mode) : backend_(std::make_unique<Backend>()) {
  backend_->vad.reset(WebRtcVad_Create());
  if (!backend_->vad) return;
  if (WebRtcVad_Init(backend_->vad.get()) != 0 || WebRtcVad_set_mode(backend_->vad.get(), mode) != 0) {
    backend_->vad.reset();
  }
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

bool VoiceActivityDetector::ready() const { return backend_->vad != nullptr; }

VoiceActivityDetector::Verdict VoiceActivityDetector::classify(std::span<const std::int16_t> frame) {
  if (!backend_->vad || frame.size() != audio::FRAME_SAMPLES) return Verdict::error;
  switch (WebRtcVad_Process(backend_->vad.get(), audio::SAMPLE_RATE, frame.data(), frame.size())) {
    case 1: return Verdict::speech;
    case 0: return Verdict::silence;
    default: return Verdict::error;
  }
}

}  // namespace orvalin::asr
