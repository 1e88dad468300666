// The sample layout a capture endpoint hands its packets in, read from the WAVEFORMATEX or
// WAVEFORMATEXTENSIBLE record the Windows audio engine describes its mix format with.
//
// Portable on purpose: the record is read byte by byte from its documented little-endian layout
// (18 bytes, then cbSize more: 22 for the extensible form's valid bits, channel mask and
// sub-format GUID), so the packet path is tested on every build machine. Anything this program
// cannot turn into float samples is refused with a reason, never guessed at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvalin::audio {

enum class SampleEncoding {
  float32,      // IEEE float, 32 bits
  int16,
  int24_packed, // three bytes a sample
  int32,        // 32-bit container: full 32 bits, or fewer valid bits left-justified (24 in 32)
  uint8,        // 8-bit PCM, offset by 128
};

struct MixFormat {
  SampleEncoding encoding = SampleEncoding::float32;
  int rate = 48000;
  int channels = 2;
  int bytes_per_frame = 8;  // the record's block alignment: channels × container bytes
  int valid_bits = 32;      // the sample's significant bits (24 for 24-in-32)
};

inline constexpr std::uint16_t WAVE_TAG_PCM = 0x0001;
inline constexpr std::uint16_t WAVE_TAG_IEEE_FLOAT = 0x0003;
inline constexpr std::uint16_t WAVE_TAG_EXTENSIBLE = 0xFFFE;
// The largest record read: WAVEFORMATEXTENSIBLE's 40 bytes; any extra format bytes are ignored.
inline constexpr std::size_t WAVE_FORMAT_BYTES = 18;
inline constexpr std::size_t WAVE_FORMAT_EXTENSIBLE_BYTES = 40;

// The layout described by `record` (the record's bytes, cbSize included), or null with `error`
// saying why it cannot be used (unknown tag or sub-format, a size, rate or channel count out of
// bounds, a block alignment that does not add up).
std::optional<MixFormat> parse_wave_format(std::span<const std::byte> record, std::string& error);

// "float32, 48000 Hz, 2 ch" for the log.
std::string describe(const MixFormat& format);

}  // namespace orvalin::audio
