/*
 * Measures loudness in 16-bit little-endian PCM, both live and from a complete WAV. `feed` judges
 * each frame loud or quiet by its RMS level and gathers counters for the current stretch; `report`
 * turns them into a result, and `flush` closes the stretch and clears them. The detector keeps
 * this state between calls, so frames must arrive in order and each stream needs its own detector.
 * `analyse_wav` keeps no state: it walks the chunks once and applies the same loudness threshold
 * to 10 ms windows.
 */
#include "sound.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvalin::devserver {
namespace {

// Reads the i-th sample; the caller ensures that 2 * i + 1 is within `bytes`. Going through
// `unsigned char` keeps a negative `char` from spreading its sign over the other byte. Bytes FF FF
// give 65535, which becomes -1.
int16_t sample_at(std::string_view bytes, std::size_t i) {
  const auto lo = static_cast<unsigned char>(bytes[2 * i]);
  const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

// Little-endian, as RIFF stores its numbers. There is no bounds check, so callers must first know
// that four bytes exist at `at`.
uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// Full scale (1.0) is 0 dB and 0.1 is -20 dB. The floor of -120 dB also keeps digital silence from
// reaching `log10(0)`.
double dbfs(double rms_fraction) { return rms_fraction <= 1e-6 ? -120.0 : 20.0 * std::log10(rms_fraction); }

std::optional<Stretch> StretchDetector::feed(std::string_view pcm) {
  const std::size_t n = pcm.size() / 2;
  // A frame without one whole sample changes nothing; it doesn't count as quiet either.
  if (n == 0) return std::nullopt;
  double sq = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = sample_at(pcm, i) / 32768.0;
    sq += s * s;
  }
  const bool loud = dbfs(std::sqrt(sq / static_cast<double>(n))) >= LOUD_DBFS;

  if (!active_) {
    if (!loud) return std::nullopt;
    // A stretch starts only on a loud frame, so `last_loud_` is at least 1 as soon as this frame
    // is counted.
    reset();
    active_ = true;
  }
  ++frames_;
  if (loud) {
    ++loud_frames_;
    quiet_run_ = 0;
    last_loud_ = frames_;
    // Only loud frames enter the level, so pauses within a stretch don't pull it down.
    sum_squares_ += sq;
    samples_ += n;
  } else {
    ++quiet_run_;
  }
  if (quiet_run_ >= QUIET_FRAMES_TO_END) {
    auto out = flush();
    return out;
  }
  // An update can fall on a quiet frame: with frames 1 to 90 loud and 91 to 100 quiet, the one at
  // frame 100 reports 0.9 seconds.
  if (loud_frames_ >= MIN_LOUD_FRAMES && frames_ % FRAMES_PER_UPDATE == 0) return report(false);
  return std::nullopt;
}

std::optional<Stretch> StretchDetector::flush() {
  if (!active_) return std::nullopt;
  const bool counts = loud_frames_ >= MIN_LOUD_FRAMES;
  // Taken before `reset`, which clears the counters it reads. A stretch with only 9 loud frames is
  // still ended here, but yields no report.
  Stretch s = report(true);
  active_ = false;
  reset();
  if (!counts) return std::nullopt;
  return s;
}

Stretch StretchDetector::report(bool final) const {
  Stretch s;
  // Frames last 10 ms and the closing quiet is left out: 50 loud frames followed by 30 quiet ones
  // give 0.5 seconds, not 0.8.
  s.seconds = last_loud_ * 0.01;
  s.level_dbfs = samples_ ? dbfs(std::sqrt(sum_squares_ / static_cast<double>(samples_))) : -120.0;
  s.final = final;
  return s;
}

void StretchDetector::reset() {
  frames_ = loud_frames_ = quiet_run_ = last_loud_ = 0;
  sum_squares_ = 0;
  samples_ = 0;
}

std::optional<WavInfo> analyse_wav(std::string_view b, std::string& error) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    error = "not a RIFF/WAVE file";
    return std::nullopt;
  }
  WavInfo info;
  int bits = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  // Each chunk has an 8-byte header, a four-letter id and a size. Unknown chunks are skipped; a
  // `break` leads to the error below the loop, whose text depends on whether a usable fmt chunk
  // was seen.
  while (pos + 8 <= b.size()) {
    const std::string_view id = b.substr(pos, 4);
    const uint32_t size = u32(b, pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = b.size() - body;
    if (id == "fmt ") {
      if (size < 16 || avail < 16) break;
      const uint16_t format = u16(b, body);
      info.channels = u16(b, body + 2);
      info.sample_rate = static_cast<int>(u32(b, body + 4));
      bits = u16(b, body + 14);
      if (format != 1 || bits != 16 || info.channels < 1 || info.sample_rate <= 0) {
        error = "only 16-bit PCM WAV is understood";
        return std::nullopt;
      }
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) break;
      // A data size larger than the file is cut to the bytes present, so a truncated recording is
      // still measured. Clearing the lowest bit drops half a sample at the end.
      const std::size_t len = std::min<std::size_t>(size, avail) & ~std::size_t{1};
      const std::string_view data = b.substr(body, len);
      const std::size_t samples = len / 2;
      double sq = 0, peak = 0;
      // Windows of 10 ms of every channel, as loud or quiet as the stretch detector judges frames.
      const std::size_t window = std::max<std::size_t>(1, static_cast<std::size_t>(info.sample_rate) / 100 *
                                                              static_cast<std::size_t>(info.channels));
      double window_sq = 0;
      std::size_t loud_windows = 0;
      for (std::size_t i = 0; i < samples; ++i) {
        const double s = sample_at(data, i) / 32768.0;
        sq += s * s;
        window_sq += s * s;
        peak = std::max(peak, std::fabs(s));
        if ((i + 1) % window == 0) {
          if (dbfs(std::sqrt(window_sq / static_cast<double>(window))) >= StretchDetector::LOUD_DBFS) ++loud_windows;
          window_sq = 0;
        }
      }
      info.sound_seconds = static_cast<double>(loud_windows) * 0.01;
      // `samples` counts all channels together: 88200 samples in stereo at 44100 Hz last one
      // second.
      info.seconds = static_cast<double>(samples) / info.channels / info.sample_rate;
      info.level_dbfs = samples ? dbfs(std::sqrt(sq / static_cast<double>(samples))) : -120.0;
      info.peak_dbfs = dbfs(peak);
      return info;
    }
    if (size > avail) break;
    // RIFF pads chunks to an even length without counting the pad byte in the size, so a body of 5
    // bytes takes up 6. The check above keeps `pos` from running far past the end.
    pos = body + size + (size & 1);
  }
  error = have_fmt ? "WAV without a data chunk" : "WAV without a fmt chunk";
  return std::nullopt;
}

}  // namespace orvalin::devserver
