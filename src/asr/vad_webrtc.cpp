// The detector from webrtc-audio-processing: its audio-processing module with every component off
// but voice detection. The module's `kLowLikelihood` is the detector's aggressiveness mode 2 (the
// mapping runs 3 - likelihood). Frames go through the float interface because the integer one
// needs `AudioFrame`, whose header the Debian package ships incomplete.
//
// The library is opened the first time a detector is made, not named by the program: it is C++
// and brings the shared C++ runtime with it, which every start of every process of the program
// would otherwise map and relocate. Only `AudioProcessing::Create` is looked up; everything else
// is reached through the module's virtual functions.
#include "asr/vad.hpp"

#include "audio/capture_types.hpp"
#include "base/log.hpp"
#include "platform/shared_library.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>
#include <mutex>
#include <string>

namespace orvalin::asr {

struct VoiceActivityDetector::Backend {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{audio::SAMPLE_RATE, 1, false};
  std::array<float, audio::FRAME_SAMPLES> in{};
  std::array<float, audio::FRAME_SAMPLES> out{};
};

namespace {

constexpr const char* LIBRARY = "libwebrtc_audio_processing.so.1";
// webrtc::AudioProcessing::Create(), the one function the program calls by name.
constexpr const char* CREATE_SYMBOL = "_ZN6webrtc15AudioProcessing6CreateEv";
using CreateFn = webrtc::AudioProcessing* (*)();

// Never closed: detectors made from it may live until the process ends. Logs once why it failed.
CreateFn create_function() {
  static std::once_flag once;
  static CreateFn create = nullptr;
  std::call_once(once, [] {
    std::string why;
    void* lib = platform::open_shared_library(LIBRARY, why);
    create = reinterpret_cast<CreateFn>(platform::shared_library_symbol(lib, CREATE_SYMBOL));
    if (lib && !create) why = std::string(LIBRARY) + " lacks AudioProcessing::Create";
    if (!create) log::error("voice activity detection is not available: " + why);
  });
  return create;
}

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
  const CreateFn create = create_function();
  if (!create) return;
  backend_->apm.reset(create());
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
