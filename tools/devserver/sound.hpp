// Sound measurements of the development answer server: stretches of sound in streamed PCM and
// the duration and level of an uploaded WAV. Nothing here recognises speech.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::devserver {

// What one detected stretch of sound, or its progress so far, looks like.
struct Stretch {
  double seconds = 0;     // from the first loud frame to the last one
  double level_dbfs = 0;  // RMS level over the stretch
  bool final = false;     // the stretch ended (enough quiet followed)
};

// Feeds 10 ms frames of 16 kHz mono 16-bit PCM; reports a progress update each second of an
// ongoing stretch and a final one when 300 ms of quiet end it.
class StretchDetector {
 public:
  static constexpr double LOUD_DBFS = -45.0;
  static constexpr int QUIET_FRAMES_TO_END = 30;
  static constexpr int MIN_LOUD_FRAMES = 10;
  static constexpr int FRAMES_PER_UPDATE = 100;

  // A report for this frame, if it completes one.
  std::optional<Stretch> feed(std::string_view pcm_frame);
  // Ends a stretch under way (recognition stopped): its final report, if it counts.
  std::optional<Stretch> flush();

 private:
  Stretch report(bool final) const;
  void reset();

  bool active_ = false;
  int frames_ = 0;        // frames since the stretch began
  int loud_frames_ = 0;
  int quiet_run_ = 0;
  int last_loud_ = 0;     // frame index (within the stretch) of the last loud frame, +1
  double sum_squares_ = 0;
  std::size_t samples_ = 0;
};

struct WavInfo {
  double seconds = 0;
  double level_dbfs = -120;  // RMS
  double peak_dbfs = -120;
  double sound_seconds = 0;  // 10 ms windows (of the first channel's rate) at or above LOUD_DBFS
  int sample_rate = 0;
  int channels = 0;
};

// Reads a PCM16 WAV; nullopt with `error` for anything else or a malformed file.
std::optional<WavInfo> analyse_wav(std::string_view bytes, std::string& error);

double dbfs(double rms_fraction);

}  // namespace orvalin::devserver
