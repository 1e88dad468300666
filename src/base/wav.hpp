// The WAV files the program makes: 16-bit little-endian PCM in a canonical 44-byte RIFF/WAVE
// header (one "fmt " chunk, then "data"), the form speech services and players all read.
// Pure functions; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalin::wav {

inline constexpr std::size_t HEADER_BYTES = 44;
inline constexpr std::uint16_t BITS_PER_SAMPLE = 16;

// The header for `data_bytes` of 16-bit PCM samples, `channels` interleaved at `sample_rate` Hz.
// Sizes past what the 32-bit fields hold are written as their largest value.
std::string pcm16_header(std::size_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels = 1);

// `pcm` behind its header: a whole WAV file.
std::string pcm16_file(std::string_view pcm, std::uint32_t sample_rate, std::uint16_t channels = 1);

}  // namespace orvalin::wav
