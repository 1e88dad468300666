// The detector decides as webrtc-audio-processing's own module does when only its voice detection
// is on: frame by frame, in every mode, on continuous streams (the detector's memory between frames
// counts): speech at several levels (loud enough to clip), noise, tones and silence; and a long
// sweep of tones in noise, where the module's rounding of loud samples decides a frame.
#include "asr/vad.hpp"
#include "speech.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

using orvalin::asr::VoiceActivityDetector;
using namespace orvalin::testing;

// The module with every component off but voice detection, fed floats of sample / 32768.
class ModuleDetector {
 public:
  explicit ModuleDetector(int mode) : apm_(webrtc::AudioProcessing::Create()) {
    static constexpr webrtc::VoiceDetection::Likelihood by_mode[] = {
        webrtc::VoiceDetection::kHighLikelihood, webrtc::VoiceDetection::kModerateLikelihood,
        webrtc::VoiceDetection::kLowLikelihood, webrtc::VoiceDetection::kVeryLowLikelihood};
    webrtc::VoiceDetection* vd = apm_->voice_detection();
    ok_ = vd->Enable(true) == 0 && vd->set_likelihood(by_mode[mode]) == 0 && vd->set_frame_size_ms(10) == 0;
  }
  bool ok() const { return ok_; }
  bool speech(const std::string& pcm) {
    for (std::size_t i = 0; i < in_.size(); ++i) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>(pcm[2 * i]) | static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
      in_[i] = static_cast<float>(s) / 32768.0f;
    }
    const float* src[1] = {in_.data()};
    float* dst[1] = {out_.data()};
    EXPECT_EQ(apm_->ProcessStream(src, config_, config_, dst), 0);
    return apm_->voice_detection()->stream_has_voice();
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_{16000, 1, false};
  std::array<float, 160> in_{}, out_{};
  bool ok_ = false;
};

// White noise from a fixed seed at `amplitude` (0..1).
std::string noise_pcm(double amplitude, double seconds, std::uint32_t seed) {
  std::string out;
  for (auto n = static_cast<std::size_t>(seconds * 16000); n > 0; --n) {
    seed = seed * 1664525u + 1013904223u;
    const auto s = static_cast<std::int16_t>(amplitude * (static_cast<double>(seed >> 8) / (1 << 23) - 1.0) * 32767.0);
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// 8.7 minutes of tones from 100 to 500 Hz in noise, at five levels with quiet stretches. Leaving
// out the module's rounding (loud positive samples one lower) changes frame 51080 in mode 0; that
// rounding decides about one frame in 200,000.
std::vector<std::string> sweep_frames() {
  std::vector<std::string> frames(52000, std::string(320, '\0'));
  std::uint32_t seed = 1;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const double amplitude = (f / 50) % 7 == 0 ? 0.001 : static_cast<double>((f / 37) % 5) * 0.25;
    const double hz = 100.0 + static_cast<double>(f % 400);
    for (std::size_t i = 0; i < 160; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed >> 8) / (1 << 23) - 1.0;
      const double t = static_cast<double>(f * 160 + i) / 16000.0;
      const double v = std::clamp(amplitude * (0.7 * std::sin(2 * M_PI * hz * t) + 0.3 * noise), -1.0, 1.0);
      const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767));
      frames[f][2 * i] = static_cast<char>(s & 0xFF);
      frames[f][2 * i + 1] = static_cast<char>(s >> 8);
    }
  }
  return frames;
}

TEST(VoiceActivity, DecidesAsTheAudioProcessingModuleDoes) {
  std::string why;
  const std::string talk = espeak_pcm16k("the quick brown fox jumps over the lazy dog", &why);
  std::string stream = silence_pcm(0.3) + noise_pcm(0.02, 0.5, 7) + tone_pcm(220, 0.9, 0.4) + noise_pcm(0.95, 0.3, 11) +
                       tone_pcm(3000, 0.6, 0.3) + silence_pcm(0.2);
  if (!talk.empty()) {
    // Quiet, normal, and driven into clipping (most samples far above half scale).
    for (double gain : {0.05, 1.0, 4.0}) stream += scaled(talk, gain) + noise_pcm(0.01, 0.3, 3);
  } else {
    std::cerr << "without speech (" << why << "): noise, tones and silence only\n";
  }
  const std::vector<std::string> streams[] = {frames_of(stream), sweep_frames()};
  for (const auto& frames : streams) {
    for (int mode = 0; mode <= 3; ++mode) {
      VoiceActivityDetector ours(mode);
      ModuleDetector module(mode);
      ASSERT_TRUE(ours.ready());
      ASSERT_TRUE(module.ok());
      int speech = 0;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool theirs = module.speech(frames[i]);
        speech += theirs;
        ASSERT_EQ(ours.classify_pcm(frames[i]) == VoiceActivityDetector::Verdict::speech, theirs)
            << "mode " << mode << ", frame " << i << " of " << frames.size();
      }
      // Both kinds of decision occur, so agreeing is not trivial.
      EXPECT_GT(speech, 20) << "mode " << mode;
      EXPECT_LT(speech, static_cast<int>(frames.size()) - 20) << "mode " << mode;
    }
  }
}

}  // namespace
