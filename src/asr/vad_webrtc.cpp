// The detector from webrtc-audio-processing, called through its C functions (WebRtcVad_*), which
// the library exports beside its audio-processing module. The module used to sit in between, with
// every other component off; it only added a float round trip and its own bookkeeping per frame,
// about a third of the cost.
//
// Through the module the detector saw each sample after that round trip, which scales positive
// values by 32767 instead of 32768 and so lowers every positive sample from 16417 up by one. The
// same is done here, so a stream gets exactly the decisions it got through the module.
//
// The library is opened the first time a detector is made, not named by the program: it is C++
// and brings the shared C++ runtime with it, which every start of every process of the program
// would otherwise map and relocate.
#include "asr/vad.hpp"

#include "audio/capture_types.hpp"
#include "base/log.hpp"
#include "platform/shared_library.hpp"

#include <array>
#include <mutex>
#include <string>

namespace orvalin::asr {

namespace {

constexpr const char* LIBRARY = "libwebrtc_audio_processing.so.1";

struct VadInst;  // the library's detector state, opaque here

// The library's C interface (webrtc_vad.h, which the Debian package does not ship).
struct VadFunctions {
  VadInst* (*create)() = nullptr;
  void (*free)(VadInst*) = nullptr;
  int (*init)(VadInst*) = nullptr;
  int (*set_mode)(VadInst*, int) = nullptr;
  int (*process)(VadInst*, int, const std::int16_t*, std::size_t) = nullptr;
};

// Never closed: detectors made from it may live until the process ends. Null, logged once, when
// the library or one of its functions is missing.
const VadFunctions* vad_functions() {
  static std::once_flag once;
  static VadFunctions fns;
  static bool found = false;
  std::call_once(once, [] {
    std::string why;
    void* lib = platform::open_shared_library(LIBRARY, why);
    auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::shared_library_symbol(lib, name));
      if (lib && !fn && why.empty()) why = std::string(LIBRARY) + " lacks " + name;
      return fn != nullptr;
    };
    found = take(fns.create, "WebRtcVad_Create") & take(fns.free, "WebRtcVad_Free") &
            take(fns.init, "WebRtcVad_Init") & take(fns.set_mode, "WebRtcVad_set_mode") &
            take(fns.process, "WebRtcVad_Process");
    if (!found) log::error("voice activity detection is not available: " + why);
  });
  return found ? &fns : nullptr;
}

// The first positive sample the module's float round trip lowered by one (exactly those from here
// to 32767 were).
constexpr std::int16_t FIRST_LOWERED = 16417;

}  // namespace

struct VoiceActivityDetector::Backend {
  const VadFunctions* fns = nullptr;
  VadInst* vad = nullptr;
  std::array<std::int16_t, audio::FRAME_SAMPLES> samples{};
  ~Backend() {
    if (vad) fns->free(vad);
  }
};

VoiceActivityDetector::VoiceActivityDetector(int mode) : backend_(std::make_unique<Backend>()) {
  const VadFunctions* fns = vad_functions();
  if (!fns) return;
  Backend& b = *backend_;
  b.fns = fns;
  b.vad = fns->create();
  if (b.vad && (fns->init(b.vad) != 0 || fns->set_mode(b.vad, mode) != 0)) {
    fns->free(b.vad);
    b.vad = nullptr;
  }
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

bool VoiceActivityDetector::ready() const { return backend_->vad != nullptr; }

VoiceActivityDetector::Verdict VoiceActivityDetector::classify(std::span<const std::int16_t> frame) {
  Backend& b = *backend_;
  if (!b.vad || frame.size() != audio::FRAME_SAMPLES) return Verdict::error;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    b.samples[i] = static_cast<std::int16_t>(frame[i] - (frame[i] >= FIRST_LOWERED ? 1 : 0));
  }
  switch (b.fns->process(b.vad, audio::SAMPLE_RATE, b.samples.data(), b.samples.size())) {
    case 1: return Verdict::speech;
    case 0: return Verdict::silence;
    default: return Verdict::error;
  }
}

}  // namespace orvalin::asr
