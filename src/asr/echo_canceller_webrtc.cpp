// The echo canceller of webrtc-audio-processing 0.3 (Debian 12's): its audio-processing module
// with only `EchoCancellation` on, run at 16 kHz mono through the float interface (the integer
// one needs `AudioFrame`, whose header the package ships incomplete).
//
// Opened at run time like the voice detector (vad_webrtc.cpp says why). Two switches of this
// version are set on the canceller's core by its exported C functions rather than through
// `webrtc::Config`: a `Config` option is keyed by the address of a template's static inside each
// binary, so options made by this program are never found by the library it opens. They are
// delay-agnostic mode (the core estimates the echo's delay from the signals and follows it, so no
// device latency has to be reported) and the extended filter (a longer echo tail, 128 ms).
#include "asr/echo_canceller.hpp"

#include "audio/capture_types.hpp"
#include "base/log.hpp"
#include "platform/shared_library.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <mutex>

namespace orvalin::asr {

namespace {

constexpr const char* LIBRARY = "libwebrtc_audio_processing.so.1";
constexpr const char* CREATE_SYMBOL = "_ZN6webrtc15AudioProcessing6CreateEv";  // AudioProcessing::Create()
using CreateFn = webrtc::AudioProcessing* (*)();
using CoreSwitchFn = void (*)(AecCore*, int);

struct Library {
  CreateFn create = nullptr;
  CoreSwitchFn delay_agnostic = nullptr;
  CoreSwitchFn extended_filter = nullptr;
  std::string why;
};

// Opened once and never closed; the reason it failed is logged once.
const Library& library() {
  static std::once_flag once;
  static Library lib;
  std::call_once(once, [] {
    void* handle = platform::open_shared_library(LIBRARY, lib.why);
    lib.create = reinterpret_cast<CreateFn>(platform::shared_library_symbol(handle, CREATE_SYMBOL));
    lib.delay_agnostic =
        reinterpret_cast<CoreSwitchFn>(platform::shared_library_symbol(handle, "WebRtcAec_enable_delay_agnostic"));
    lib.extended_filter =
        reinterpret_cast<CoreSwitchFn>(platform::shared_library_symbol(handle, "WebRtcAec_enable_extended_filter"));
    if (handle && (!lib.create || !lib.delay_agnostic || !lib.extended_filter)) {
      lib.create = nullptr;
      lib.why = std::string(LIBRARY) + " lacks the echo canceller's functions";
    }
    if (!lib.create) log::error("echo removal is not available: " + lib.why);
  });
  return lib;
}

}  // namespace

struct EchoCanceller::Backend {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{audio::SAMPLE_RATE, 1, false};
  float far[audio::FRAME_SAMPLES] = {};
  std::string why;
};

EchoCanceller::EchoCanceller() : backend_(std::make_unique<Backend>()) {
  const Library& lib = library();
  if (!lib.create) {
    backend_->why = "WebRTC's audio processing could not be loaded (" + lib.why + ")";
    return;
  }
  std::unique_ptr<webrtc::AudioProcessing> apm(lib.create());
  if (!apm) {
    backend_->why = "WebRTC's audio processing could not be created";
    return;
  }
  const webrtc::StreamConfig& c = backend_->config;
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  // Every setter reconfigures the core, so the core's own switches come last, and the stream
  // format is fixed first so that no later frame re-initialises it.
  const bool configured = apm->Initialize(webrtc::ProcessingConfig{{c, c, c, c}}) == webrtc::AudioProcessing::kNoError &&
                          aec->Enable(true) == webrtc::AudioProcessing::kNoError &&
                          aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) ==
                              webrtc::AudioProcessing::kNoError &&
                          aec->enable_delay_logging(true) == webrtc::AudioProcessing::kNoError &&
                          aec->aec_core() != nullptr;
  if (!configured) {
    backend_->why = "WebRTC's echo canceller refused its settings";
    return;
  }
  lib.extended_filter(aec->aec_core(), 1);
  lib.delay_agnostic(aec->aec_core(), 1);
  backend_->apm = std::move(apm);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::ready() const { return backend_->apm != nullptr; }

const std::string& EchoCanceller::unavailable_reason() const { return backend_->why; }

void EchoCanceller::far_frame(std::span<const float> frame) {
  Backend& b = *backend_;
  if (!b.apm || frame.size() != audio::FRAME_SAMPLES) return;
  std::copy(frame.begin(), frame.end(), b.far);
  const float* src[1] = {b.far};
  float* dst[1] = {b.far};
  b.apm->ProcessReverseStream(src, b.config, b.config, dst);
}

bool EchoCanceller::near_frame(std::span<float> frame) {
  Backend& b = *backend_;
  if (!b.apm || frame.size() != audio::FRAME_SAMPLES) return false;
  // Delay-agnostic: the core finds the delay itself; the reported one only has to be set.
  b.apm->set_stream_delay_ms(0);
  const float* src[1] = {frame.data()};
  float* dst[1] = {frame.data()};
  return b.apm->ProcessStream(src, b.config, b.config, dst) == webrtc::AudioProcessing::kNoError;
}

std::optional<int> EchoCanceller::delay_ms() {
  if (!backend_->apm) return std::nullopt;
  int median = 0, deviation = 0;
  float poor = 0;
  if (backend_->apm->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) !=
          webrtc::AudioProcessing::kNoError ||
      median < 0) {
    return std::nullopt;
  }
  return median;
}

}  // namespace orvalin::asr
