// Builds without webrtc-audio-processing (the Windows build takes only WebRTC's voice detector):
// no echo canceller; microphone frames pass unchanged and the pipeline says so.
#include "asr/echo_canceller.hpp"

namespace orvalin::asr {

struct EchoCanceller::Backend {
  std::string why = "this build carries no echo canceller (webrtc-audio-processing)";
};

EchoCanceller::EchoCanceller() : backend_(std::make_unique<Backend>()) {}
EchoCanceller::~EchoCanceller() = default;
bool EchoCanceller::ready() const { return false; }
const std::string& EchoCanceller::unavailable_reason() const { return backend_->why; }
void EchoCanceller::far_frame(std::span<const float>) {}
bool EchoCanceller::near_frame(std::span<float>) { return false; }
std::optional<int> EchoCanceller::delay_ms() { return std::nullopt; }

}  // namespace orvalin::asr
