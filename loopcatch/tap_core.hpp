// loopcatch: the platform-independent half of the system-audio tap.
//
// A backend (ScreenCaptureKit on macOS, a PulseAudio monitor on Linux) hands every delivered audio
// buffer to `TapCore::processBufferList` as a list of per-channel float buffers, the shape of a
// CoreAudio AudioBufferList. The core mixes the list to mono and resamples it to 16 kHz with the
// same streaming low-pass resampler the main program's capture path uses; its filter state runs on
// across buffers, so chunk boundaries leave no seam in the output.
//
// Threading: a TapCore is driven by one thread at a time (the backend's audio callback queue).
// The status-line and sample writers may be called from any thread; each call is one write().
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/resampler.hpp"

namespace loopcatch {

// Output sample rate of the helper.
inline constexpr double TARGET_SR = 16000.0;
// Rate assumed when a backend reports none (0 or less).
inline constexpr double DEFAULT_SOURCE_SR = 48000.0;

// One buffer of a buffer list: a channel of 32-bit float samples, or a null data pointer.
struct AudioBufferView {
  const void* mData = nullptr;
  std::uint32_t mDataByteSize = 0;
};

class TapCore {
 public:
  // Mixes `count` buffers to mono and replaces the contents of `out` with this buffer's 16 kHz
  // samples. A buffer list that yields no channel or no sample leaves the state
  // unchanged and `out` empty. `sourceRate` <= 0 is taken as 48 kHz.
  void processBufferList(const AudioBufferView* buffers, std::size_t count, double sourceRate,
                         std::vector<float>& out);

  // The resampler alone, on an already mixed buffer of `n` mono samples. The rate is rounded to
  // whole hertz; a change of rate designs a new filter (and starts it from silence), the only
  // time this allocates beyond `out` growing to its largest size.
  void resample(const float* mono, std::size_t n, double sourceRate, std::vector<float>& out);

  // The resampler in use, or null before the first buffer.
  const orvalin::audio::StreamResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }

 private:
  std::optional<orvalin::audio::StreamResampler> resampler_;
  std::vector<const float*> channels_;
  std::vector<float> mono_;
};

// The standard-error line protocol and the exit status that goes with each failure line.
inline constexpr std::string_view CAPTURE_STARTED_LINE = "CAPTURE_STARTED sr_req=48000->16000 mono";
inline constexpr std::string_view PERMISSION_PREFIX = "PERMISSION_OR_CONTENT_ERROR: ";
inline constexpr std::string_view NO_DISPLAY_LINE = "NO_DISPLAY";
inline constexpr std::string_view START_ERROR_PREFIX = "START_ERROR: ";
inline constexpr std::string_view STREAM_STOPPED_PREFIX = "STREAM_STOPPED: ";

enum ExitStatus : int {
  EXIT_PERMISSION_OR_CONTENT = 2,
  EXIT_NO_DISPLAY = 3,
  EXIT_START_ERROR = 4,
  EXIT_STREAM_STOPPED = 5,
};

// Writes `message` and a line feed to `fd` in a single write(). Returns whether it all went out.
bool writeLine(int fd, std::string_view message);
// `writeLine` to standard error.
void elog(std::string_view message);
// Writes the samples as little-endian float32 bytes to `fd` in one write (continued only if the
// kernel takes part of it). Returns whether everything was written.
bool writeSamples(int fd, const std::vector<float>& samples);

// Writes the line to standard error and ends the process with `status`.
[[noreturn]] void failWith(std::string_view line, int status);

}  // namespace loopcatch
