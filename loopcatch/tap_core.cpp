/*
 * Mixes per-channel float buffers to mono, resamples the result, and writes samples and text lines
 * to file descriptors. Data runs from processBufferList through the channel list and the mono
 * scratch buffer into resample, which keeps one resampler alive between calls so that its filter
 * state carries over. The scratch vectors are members so that their capacity is reused.
 */
#include "tap_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace loopcatch {

static_assert(std::endian::native == std::endian::little,
              "the sample stream is little-endian float32 and is written straight from memory");

void TapCore::processBufferList(const AudioBufferView* buffers, std::size_t count,
                                double sourceRate, std::vector<float>& out) {
  out.clear();
  if (buffers == nullptr || count == 0) return;

  // Every buffer with data is one channel; its own channel-count field is not trusted.
  channels_.clear();
  std::size_t n = 0;
  for (std::size_t b = 0; b < count; ++b) {
    if (buffers[b].mData == nullptr) continue;
    const std::size_t samples = buffers[b].mDataByteSize / 4;
    // The shortest channel sets the length, so none is read past its end: 1920 and 1900 bytes give
    // min(480, 475) = 475 samples.
    n = channels_.empty() ? samples : std::min(n, samples);
    channels_.push_back(static_cast<const float*>(buffers[b].mData));
  }
  if (channels_.empty() || n == 0) return;

  // Sum in list order in 32-bit floats, then divide once: the order fixes the rounding.
  mono_.resize(n);
  const float divisor = static_cast<float>(channels_.size());
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (const float* ch : channels_) sum += ch[i];
    mono_[i] = sum / divisor;
  }
  resample(mono_.data(), n, sourceRate, out);
}

void TapCore::resample(const float* mono, std::size_t n, double sourceRate,
                       std::vector<float>& out) {
  out.clear();
  if (n == 0) return;
  // A NaN rate fails this comparison too, so it takes the default.
  const double wanted = sourceRate > 0.0 ? sourceRate : DEFAULT_SOURCE_SR;
  // Clamping first keeps the rounded value within int: 44099.6 becomes 44100, and 500 becomes
  // 1000.
  const int rate = static_cast<int>(std::lround(std::clamp(wanted, 1000.0, 384000.0)));
  if (!resampler_ || resampler_->in_rate() != rate) resampler_.emplace(rate, static_cast<int>(TARGET_SR));
  // The resampler writes into existing elements, so out is grown to the upper bound first and then
  // trimmed to the count returned.
  out.resize(resampler_->max_output(n));
  out.resize(resampler_->process(std::span<const float>(mono, n), out));
}

bool writeLine(int fd, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A partial write counts as failure; the rest of the line is not sent.
  return n == static_cast<ssize_t>(line.size());
}

void elog(std::string_view message) { writeLine(STDERR_FILENO, message); }

bool writeSamples(int fd, const std::vector<float>& samples) {
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(float);
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Counting in bytes lets a partial write resume in the middle of a float.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void failWith(std::string_view line, int status) {
  elog(line);
  std::exit(status);
}

}  // namespace loopcatch
