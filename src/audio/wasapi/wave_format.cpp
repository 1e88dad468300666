/*
 * Decodes a wave format record into a MixFormat in stages: size checks ahead of the reads they
 * cover, a sample encoding chosen from the tag and bit counts, then limits on channels, rate and
 * block alignment. The byte helpers check nothing themselves, so this order must hold. A refusal
 * returns null and fills the error text, while success leaves that text untouched. An accepted
 * format can then be turned into a short log text.
 */
#include "audio/wasapi/wave_format.hpp"

#include <array>

#include "audio/frame_conversion.hpp"

namespace orvalin::audio {
namespace {

constexpr int MAX_CHANNELS = 64;

// Low byte first: 0x80 then 0xBB gives 0xBB80. The caller must make sure that at + 1 lies inside
// the span.
std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}

std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT share the tail of their GUID; their first two bytes are
// the plain format tag.
constexpr std::array<unsigned, 14> SUBTYPE_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Needs 16 bytes. The first two count as a format tag only once the other fourteen match the
// shared tail.
std::optional<std::uint16_t> subtype_tag(std::span<const std::byte> guid) {
  for (std::size_t i = 0; i < SUBTYPE_TAIL.size(); ++i) {
    if (std::to_integer<unsigned>(guid[2 + i]) != SUBTYPE_TAIL[i]) return std::nullopt;
  }
  return u16(guid, 0);
}

}  // namespace

std::optional<MixFormat> parse_wave_format(std::span<const std::byte> record, std::string& error) {
  if (record.size() < WAVE_FORMAT_BYTES) {
    error = "the mix format record has " + std::to_string(record.size()) + " bytes, fewer than " +
            std::to_string(WAVE_FORMAT_BYTES);
    return std::nullopt;
  }
  std::uint16_t tag = u16(record, 0);
  const int channels = u16(record, 2);
  const std::uint32_t rate = u32(record, 4);
  const int block_align = u16(record, 12);
  const int container_bits = u16(record, 14);
  const std::size_t extra = u16(record, 16);
  int valid_bits = container_bits;
  // The extra size is the record's own claim, so it is held against the real size before anything
  // past byte 17 is read: a claim of 22 needs 40 bytes.
  if (record.size() < WAVE_FORMAT_BYTES + extra) {
    error = "the mix format record is cut short (" + std::to_string(record.size()) + " of " +
            std::to_string(WAVE_FORMAT_BYTES + extra) + " bytes)";
    return std::nullopt;
  }
  if (tag == WAVE_TAG_EXTENSIBLE) {
    if (extra < WAVE_FORMAT_EXTENSIBLE_BYTES - WAVE_FORMAT_BYTES) {
      error = "the extensible mix format record has " + std::to_string(extra) + " extra bytes, fewer than 22";
      return std::nullopt;
    }
    // Zero here keeps the container width as the valid width; 24 in a 32-bit container gives 24.
    if (const int v = u16(record, 18); v != 0) valid_bits = v;
    const auto sub = subtype_tag(record.subspan(24, 16));
    if (!sub) {
      error = "the mix format's sub-format is neither PCM nor IEEE float";
      return std::nullopt;
    }
    // From here on an extensible record goes through the same tag and width tests as a plain one.
    tag = *sub;
  }

  MixFormat f;
  f.channels = channels;
  f.bytes_per_frame = block_align;
  f.valid_bits = valid_bits;
  if (tag == WAVE_TAG_IEEE_FLOAT && container_bits == 32 && valid_bits == 32) {
    f.encoding = SampleEncoding::float32;
  } else if (tag == WAVE_TAG_PCM && container_bits == 16 && valid_bits == 16) {
    f.encoding = SampleEncoding::int16;
  } else if (tag == WAVE_TAG_PCM && container_bits == 24 && valid_bits == 24) {
    f.encoding = SampleEncoding::int24_packed;
  } else if (tag == WAVE_TAG_PCM && container_bits == 32 && valid_bits >= 8 && valid_bits <= 32) {
    // Samples with fewer valid bits still fill four bytes, so 24 in 32 lands here and not with the
    // packed form above.
    f.encoding = SampleEncoding::int32;
  } else if (tag == WAVE_TAG_PCM && container_bits == 8 && valid_bits == 8) {
    f.encoding = SampleEncoding::uint8;
  } else {
    error = "samples of " + std::to_string(container_bits) + " bits (" + std::to_string(valid_bits) +
            " valid) with format tag " + std::to_string(tag) + " cannot be read";
    return std::nullopt;
  }
  if (channels < 1 || channels > MAX_CHANNELS) {
    error = "the mix format has " + std::to_string(channels) + " channels (1 to 64 can be read)";
    return std::nullopt;
  }
  // Compared as unsigned before the cast to int, so a rate beyond the range of int is refused and
  // cannot turn negative.
  if (rate < static_cast<std::uint32_t>(MIN_NATIVE_RATE) || rate > static_cast<std::uint32_t>(MAX_NATIVE_RATE)) {
    error = "the mix format's rate of " + std::to_string(rate) + " Hz is outside " + std::to_string(MIN_NATIVE_RATE) +
            " to " + std::to_string(MAX_NATIVE_RATE) + " Hz";
    return std::nullopt;
  }
  f.rate = static_cast<int>(rate);
  // The container is 8, 16, 24 or 32 bits by now, so the division is exact: 2 channels of 24 bits
  // need 6 bytes, 2 of 32 need 8.
  if (block_align != channels * container_bits / 8) {
    error = "the mix format's block alignment of " + std::to_string(block_align) + " bytes does not match " +
            std::to_string(channels) + " channels of " + std::to_string(container_bits) + " bits";
    return std::nullopt;
  }
  return f;
}

std::string describe(const MixFormat& format) {
  const char* kind = "float32";
  switch (format.encoding) {
    case SampleEncoding::float32: kind = "float32"; break;
    case SampleEncoding::int16: kind = "int16"; break;
    case SampleEncoding::int24_packed: kind = "int24"; break;
    case SampleEncoding::int32: kind = format.valid_bits == 32 ? "int32" : "int24-in-32"; break;
    case SampleEncoding::uint8: kind = "uint8"; break;
  }
  std::string text = kind;
  if (format.encoding == SampleEncoding::int32 && format.valid_bits != 32 && format.valid_bits != 24) {
    // 20 valid bits give "int20-in-32"; 24 keeps the name chosen in the switch.
    text = "int" + std::to_string(format.valid_bits) + "-in-32";
  }
  return text + ", " + std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) + " ch";
}

}  // namespace orvalin::audio
