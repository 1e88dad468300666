/*
 * Builds a WAV header field by field and, for a whole file, puts the samples behind it. Both
 * public functions reserve their space and share append_header, so their headers are the same for
 * equal arguments. Samples are copied as given, so they must already be 16-bit little-endian.
 */
#include "base/wav.hpp"

#include <algorithm>
#include <limits>

namespace orvalin::wav {
namespace {

// Shifting out the low byte first gives little-endian output on any host.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t saturated(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

void append_header(std::string& h, std::size_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t data = data_bytes;
  const std::uint32_t block_align = static_cast<std::uint32_t>(channels) * (BITS_PER_SAMPLE / 8);
  h.append("RIFF");
  // Added in 64 bits, so large sizes saturate instead of wrapping. For 100 data bytes this is 100
  // + 44 - 8 = 136.
  put_le(h, saturated(data + HEADER_BYTES - 8), 4);  // everything after this field
  h.append("WAVE");
  h.append("fmt ");
  put_le(h, 16, 4);  // fmt chunk size
  put_le(h, 1, 2);   // integer PCM
  put_le(h, channels, 2);
  put_le(h, sample_rate, 4);
  // Stereo at 16000 Hz has 4-byte blocks, so 64000.
  put_le(h, saturated(static_cast<std::uint64_t>(sample_rate) * block_align), 4);  // bytes per second
  put_le(h, block_align, 2);
  put_le(h, BITS_PER_SAMPLE, 2);
  h.append("data");
  put_le(h, saturated(data), 4);
}

}  // namespace

std::string pcm16_header(std::size_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels) {
  std::string h;
  h.reserve(HEADER_BYTES);
  append_header(h, data_bytes, sample_rate, channels);
  return h;
}

std::string pcm16_file(std::string_view pcm, std::uint32_t sample_rate, std::uint16_t channels) {
  std::string out;
  out.reserve(HEADER_BYTES + pcm.size());
  append_header(out, pcm.size(), sample_rate, channels);
  out.append(pcm);
  return out;
}

}  // namespace orvalin::wav
