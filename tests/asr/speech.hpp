// Audio for the recognizer tests: real speech from espeak-ng, and frames that carry their own
// sequence number so a test can tell which frames reached a service and in what order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvalin::testing {

// `text` spoken by espeak-ng as 16 kHz mono 16-bit little-endian PCM, or "" with `why` filled
// when espeak-ng cannot run here.
std::string espeak_pcm16k(const std::string& text, std::string* why = nullptr);

// `pcm` cut into 320-byte frames (a short last frame is dropped).
std::vector<std::string> frames_of(const std::string& pcm);

// `seconds` of digital silence.
std::string silence_pcm(double seconds);
// A sine of `hz` at `amplitude` (0..1) for `seconds`.
std::string tone_pcm(double hz, double amplitude, double seconds);
// `pcm` with every sample multiplied by `gain`.
std::string scaled(const std::string& pcm, double gain);

// A 320-byte frame whose first two samples hold `n` (low and high 15 bits); `frame_number` reads
// it back.
std::string numbered_frame(std::uint32_t n);
std::uint32_t frame_number(const std::string& frame);
// The same number in a float32 capture frame (640 bytes) that the voice pump's pcm16 conversion
// turns into exactly `numbered_frame(n)`.
std::string numbered_float_frame(std::uint32_t n);

// Standard base64 back to bytes ("" for malformed text).
std::string base64_decode(const std::string& text);

}  // namespace orvalin::testing
