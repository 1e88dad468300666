// The echo canceller of webrtc-audio-processing 0.3 (Debian 12's): its audio-processing module
// with only `EchoCancellation` on, run at 16 kHz mono through the float interface (the integer
// one needs `AudioFrame`, whose header the package ships incomplete).
//
// Opened at run time like the voice detector (vad_webrtc.cpp says why). The library's filter
// covers 48 ms of echo; where that echo lies is found here, from the 10 ms energy envelopes of the
// far end and the microphone, and the far end is given to the library that much later (less a
// margin), so the echo always falls inside the filter. The library's own way to reach a later
// echo, its extended filter (128 ms) with delay-agnostic mode, took 80-100 us per frame pair
// against 40-48 us here, and removed no more once the delay was known (54 dB at 40 ms, 48 dB at
// 80 ms, 40 dB at 120 ms in the same fixture); what a room reverberates past the 48 ms is left to
// the library's non-linear stage. Both are switched off on the canceller's core by its exported C
// functions (`webrtc::Config` cannot reach them: a `Config` option is keyed by the address of a
// template's static inside each binary, so options made by this program are never found by the
// library it opens).
#include "asr/echo_canceller.hpp"

#include "audio/capture_types.hpp"
#include "base/log.hpp"
#include "platform/shared_library.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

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

// Where the echo lies, in frames after the far end: the lag at which the microphone's 10 ms
// log-energy envelope correlates best with the far end's, over the last second or two in which the
// far end was heard. None until that correlation is clear.
class EnvelopeDelay {
 public:
  static constexpr int LAGS = 50;  // up to 490 ms

  void far(std::span<const float> frame) {
    far_[static_cast<std::size_t>(far_count_++ % LAGS)] = level(frame);
  }
  void near(std::span<const float> frame) {
    if (far_count_ < LAGS) return;
    // Only while the far end said something within the window: silence tells nothing.
    if (*std::max_element(far_.begin(), far_.end()) < ACTIVE) return;
    double far_mean = 0;
    for (double v : far_) far_mean += v;
    far_mean_ = MEAN * far_mean_ + (1 - MEAN) * far_mean / LAGS;
    const double y = level(frame);
    near_mean_ = MEAN * near_mean_ + (1 - MEAN) * y;
    const double yc = y - near_mean_;
    syy_ = KEEP * syy_ + yc * yc;
    for (int k = 0; k < LAGS; ++k) {
      const double x = far_[static_cast<std::size_t>((far_count_ - 1 - k) % LAGS)] - far_mean_;
      sxy_[static_cast<std::size_t>(k)] = KEEP * sxy_[static_cast<std::size_t>(k)] + x * yc;
      sxx_[static_cast<std::size_t>(k)] = KEEP * sxx_[static_cast<std::size_t>(k)] + x * x;
    }
    ++heard_;
  }
  std::optional<int> lag() const {
    if (heard_ < MIN_HEARD) return std::nullopt;
    int best = -1;
    double best_r = MIN_CORRELATION;
    for (int k = 0; k < LAGS; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const double r = sxy_[i] / std::sqrt(sxx_[i] * syy_ + 1e-12);
      if (r > best_r) {
        best_r = r;
        best = k;
      }
    }
    return best < 0 ? std::nullopt : std::optional(best);
  }

 private:
  static constexpr double KEEP = 0.99;   // correlations: about a second
  static constexpr double MEAN = 0.995;  // the envelopes' means: about two seconds
  static constexpr double ACTIVE = -6.0;  // log10 of a frame's mean square: -60 dBFS
  static constexpr double MIN_CORRELATION = 0.5;
  static constexpr long MIN_HEARD = 50;

  static double level(std::span<const float> frame) {
    double sum = 0;
    for (float v : frame) sum += static_cast<double>(v) * v;
    return std::log10(sum / static_cast<double>(frame.size()) + 1e-10);
  }

  std::array<double, LAGS> far_{}, sxy_{}, sxx_{};
  double syy_ = 0, far_mean_ = 0, near_mean_ = 0;
  long far_count_ = 0, heard_ = 0;
};

}  // namespace

struct EchoCanceller::Backend {
  // The far end is given to the library `shift` frames late: the echo then begins about
  // `MARGIN` frames into its filter. The shift moves when the echo leaves [0, REACH] frames in,
  // and only to a delay found again and again for `SETTLE` frames in a row (`FIRST_SETTLE` for the
  // first): a far end that stops while its echo is still heard (a stalled capture) makes the
  // correlation point anywhere for a moment.
  static constexpr int MARGIN = 1, REACH = 2, FIRST_SETTLE = 20, SETTLE = 50;

  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{audio::SAMPLE_RATE, 1, false};
  std::deque<std::vector<float>> far_history;  // the latest last, `EnvelopeDelay::LAGS` of them
  EnvelopeDelay delay;
  int shift = 0;
  bool shifted = false;
  int candidate = -1, candidate_frames = 0;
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
                          aec->aec_core() != nullptr;
  if (!configured) {
    backend_->why = "WebRTC's echo canceller refused its settings";
    return;
  }
  lib.extended_filter(aec->aec_core(), 0);
  lib.delay_agnostic(aec->aec_core(), 0);
  backend_->apm = std::move(apm);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::ready() const { return backend_->apm != nullptr; }

const std::string& EchoCanceller::unavailable_reason() const { return backend_->why; }

void EchoCanceller::far_frame(std::span<const float> frame) {
  Backend& b = *backend_;
  if (!b.apm || frame.size() != audio::FRAME_SAMPLES) return;
  b.delay.far(frame);
  if (b.far_history.size() == EnvelopeDelay::LAGS) {
    // The oldest buffer is reused for the newest frame.
    b.far_history.push_back(std::move(b.far_history.front()));
    b.far_history.pop_front();
    std::copy(frame.begin(), frame.end(), b.far_history.back().begin());
  } else {
    b.far_history.emplace_back(frame.begin(), frame.end());
  }
}

bool EchoCanceller::near_frame(std::span<float> frame) {
  Backend& b = *backend_;
  if (!b.apm || frame.size() != audio::FRAME_SAMPLES) return false;
  b.delay.near(frame);
  if (const auto lag = b.delay.lag()) {
    if (std::abs(*lag - b.candidate) <= 1) {
      ++b.candidate_frames;
    } else {
      b.candidate = *lag;
      b.candidate_frames = 1;
    }
    const bool outside = b.candidate < b.shift || b.candidate > b.shift + Backend::REACH;
    if (outside && b.candidate_frames >= (b.shifted ? Backend::SETTLE : Backend::FIRST_SETTLE)) {
      b.shift = std::max(0, b.candidate - Backend::MARGIN);
      b.shifted = true;
    }
  } else {
    b.candidate_frames = 0;
  }
  // The far end of `shift` frames ago (silence before any), one frame for each microphone frame.
  const int at = static_cast<int>(b.far_history.size()) - 1 - b.shift;
  if (at >= 0) {
    std::copy(b.far_history[static_cast<std::size_t>(at)].begin(), b.far_history[static_cast<std::size_t>(at)].end(), b.far);
  } else {
    std::fill(std::begin(b.far), std::end(b.far), 0.0f);
  }
  const float* far_src[1] = {b.far};
  float* far_dst[1] = {b.far};
  if (b.apm->ProcessReverseStream(far_src, b.config, b.config, far_dst) != webrtc::AudioProcessing::kNoError) return false;
  // The delay is applied above; the library is told there is none of its own to add.
  b.apm->set_stream_delay_ms(0);
  const float* src[1] = {frame.data()};
  float* dst[1] = {frame.data()};
  return b.apm->ProcessStream(src, b.config, b.config, dst) == webrtc::AudioProcessing::kNoError;
}

std::optional<int> EchoCanceller::delay_ms() {
  if (!backend_->apm) return std::nullopt;
  const auto lag = backend_->delay.lag();
  if (!lag) return std::nullopt;
  return *lag * audio::FRAME_MS;
}

}  // namespace orvalin::asr
