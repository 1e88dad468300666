// The WAV header the recognizers and the meeting upload put in front of their PCM.
#include "base/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wav = orvalin::wav;

namespace {

// Checks the 44-byte header for 16-bit PCM byte for byte, then field by field at fixed offsets,
// and that a file is this header plus unchanged samples. The helper reads little-endian fields
// from the highest byte down, so E4 58 gives 0x58E4 on any host; at + bytes must stay within the
// string.
std::uint32_t le(const std::string& h, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(h[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(WavHeader, SixteenKilohertzMonoByteForByte) {
  const std::string h = wav::pcm16_header(22720, 16000);
  // 22720 data bytes are 0x58C0, and the size at offset 4 is 36 more, 0x58E4.
  const unsigned char expected[44] = {'R', 'I', 'F', 'F', 0xE4, 0x58, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16,  0,   0,   0,   1,    0,    1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0,
                                      2,   0,   16,  0,   'd',  'a',  't', 'a', 0xC0, 0x58, 0, 0};
  // Has to stop the test on a mismatch, since the loop reads 44 bytes.
  ASSERT_EQ(h.size(), wav::HEADER_BYTES);
  for (std::size_t i = 0; i < 44; ++i) EXPECT_EQ(static_cast<unsigned char>(h[i]), expected[i]) << "byte " << i;
}

TEST(WavHeader, FieldsFollowRateAndChannels) {
  struct Case {
    std::size_t data_bytes;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t byte_rate, block_align;
  };
  // Block align is channels * 2 and byte rate is rate times that: 44100 * 4 = 176400.
  const std::vector<Case> cases = {
      {0, 16000, 1, 32000, 2},
      {6, 48000, 1, 96000, 2},
      {8, 44100, 2, 176400, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    const std::string h = wav::pcm16_header(c.data_bytes, c.rate, c.channels);
    EXPECT_EQ(le(h, 4, 4), 36 + c.data_bytes);
    EXPECT_EQ(le(h, 22, 2), c.channels);
    EXPECT_EQ(le(h, 24, 4), c.rate);
    EXPECT_EQ(le(h, 28, 4), c.byte_rate);
    EXPECT_EQ(le(h, 32, 2), c.block_align);
    EXPECT_EQ(le(h, 34, 2), 16u);
    EXPECT_EQ(le(h, 40, 4), c.data_bytes);
  }
}

TEST(WavHeader, FileIsHeaderThenSamples) {
  // The explicit length keeps the zero bytes, the first of which would otherwise end the string.
  const std::string pcm("\x01\x00\xFF\x7F\x00\x80", 6);
  const std::string file = wav::pcm16_file(pcm, 16000);
  EXPECT_EQ(file, wav::pcm16_header(6, 16000) + pcm);
}

TEST(WavHeader, SizesTooLargeForTheFieldsSaturate) {
  if constexpr (sizeof(std::size_t) > 4) {
    // 5 GiB does not fit in 32 bits; wrapping would leave 0x40000000, a plausible but false size.
    const std::string h = wav::pcm16_header(std::size_t{5} << 30, 16000);
    EXPECT_EQ(le(h, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le(h, 40, 4), 0xFFFFFFFFu);
  }
}

}  // namespace
