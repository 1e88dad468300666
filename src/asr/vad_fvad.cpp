// The detector from libfvad, where the platform provides it.
#include "asr/vad.hpp"

#include "audio/capture_types.hpp"

#include <fvad.h>

namespace orvalin::asr {

// Holds one libfvad instance, set up once by the constructor and then advanced by each classify
// call; a null vad is the one mark of failed setup.
struct VoiceActivityDetector::Backend {
  struct Free {
    void operator()(Fvad* v) const { fvad_free(v); }
  };
  std::unique_ptr<Fvad, Free> vad;
};

VoiceActivityDetector::VoiceActivityDetector(int mode) : backend_(std::make_unique<Backend>()) {
  backend_->vad.reset(fvad_new());
  if (!backend_->vad) return;
  // A mode outside 0 to 3 fails here, and dropping the instance makes ready() false instead of
  // throwing.
  if (fvad_set_mode(backend_->vad.get(), mode) != 0 || fvad_set_sample_rate(backend_->vad.get(), audio::SAMPLE_RATE) != 0) {
    backend_->vad.reset();
  }
}

// Defaulted here because unique_ptr can delete Backend only where its type is complete.
VoiceActivityDetector::~VoiceActivityDetector() = default;

bool VoiceActivityDetector::ready() const { return backend_->vad != nullptr; }

VoiceActivityDetector::Verdict VoiceActivityDetector::classify(std::span<const std::int16_t> frame) {
  // backend_ exists even after failed setup, so only vad needs the null test.
  if (!backend_->vad || frame.size() != audio::FRAME_SAMPLES) return Verdict::error;
  switch (fvad_process(backend_->vad.get(), frame.data(), frame.size())) {
    case 1: return Verdict::speech;
    case 0: return Verdict::silence;
    default: return Verdict::error;
  }
}

}  // namespace orvalin::asr
