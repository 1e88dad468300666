/*
 * Produces and inspects 16 kHz mono 16-bit little-endian PCM held in byte strings. Speech comes
 * from an external program's WAV file, which is parsed, converted to floats, resampled and packed
 * again; tones and scaled audio are packed through the same clamping helper. Numbered frames carry
 * an integer in their first two samples, so sent and received audio can be compared frame by
 * frame. A Base64 decoder wraps OpenSSL's block decoder.
 */
#include "speech.hpp"

#include "audio/resampler.hpp"

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace orvalin::testing {

namespace {
// The unsigned char casts matter: a plain char of 0x80 or above may be negative and would spread
// its sign bits over the higher bytes.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::int16_t sample(const std::string& s, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(s[2 * i]) |
                                                              static_cast<unsigned char>(s[2 * i + 1]) << 8));
}
// Clamps first, since converting an out-of-range double to int16 is undefined. The product is
// truncated toward zero: 0.5 gives 16383.5, stored as 16383, bytes FF 3F.
void put_sample(std::string& out, double v) {
  v = std::max(-1.0, std::min(1.0, v));
  const auto s = static_cast<std::int16_t>(v * 32767.0);
  out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
  out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
}
}  // namespace

std::string espeak_pcm16k(const std::string& text, std::string* why) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("orvalin-speech-" + std::to_string(::getpid()) + ".wav");
  std::vector<std::string> argv{"espeak-ng", "-w", path.string(), text};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, args.data(), environ) != 0) {
    if (why) *why = "espeak-ng is not installed";
    return {};
  }
  int status = 0;
  // The file is complete only after the child has exited. Reading and removing it before the
  // status check means a failed run leaves no file behind either.
  waitpid(pid, &status, 0);
  std::ifstream in(path, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) {
    if (why) *why = "espeak-ng produced no WAV file";
    return {};
  }
  // Walk the chunks for the format and the samples (espeak-ng writes 16-bit mono).
  std::uint32_t rate = 0;
  std::string data;
  // Chunks start after the 12-byte RIFF header: a 4-byte id, a 4-byte size, then the payload,
  // padded to an even length. A payload of 5 bytes moves `at` by 8 + 5 + 1 = 14.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    std::uint32_t size = le32(wav, at + 4);
    // A data size that is left open or runs past the end is cut to the bytes that are there.
    if (id == "data" && (size == 0xFFFFFFFFu || at + 8 + size > wav.size())) size = static_cast<std::uint32_t>(wav.size() - at - 8);
    if (id == "fmt ") rate = le32(wav, at + 12);
    if (id == "data") data = wav.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  if (rate == 0 || data.empty()) {
    if (why) *why = "espeak-ng's WAV file has no samples";
    return {};
  }
  std::vector<float> in_samples(data.size() / 2);
  for (std::size_t i = 0; i < in_samples.size(); ++i) in_samples[i] = static_cast<float>(sample(data, i)) / 32768.0f;
  audio::StreamResampler resampler(static_cast<int>(rate), 16000);
  const std::vector<float> out_samples = resampler.process(in_samples);
  std::string pcm;
  pcm.reserve(out_samples.size() * 2);
  for (float f : out_samples) put_sample(pcm, f);
  return pcm;
}

std::vector<std::string> frames_of(const std::string& pcm) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) out.push_back(pcm.substr(at, 320));
  return out;
}

std::string silence_pcm(double seconds) { return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0'); }

std::string tone_pcm(double hz, double amplitude, double seconds) {
  std::string out;
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) put_sample(out, amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
  return out;
}

std::string scaled(const std::string& pcm, double gain) {
  std::string out;
  out.reserve(pcm.size());
  // Loud input saturates: 20000 with gain 2 becomes 40000 / 32767, about 1.22, which put_sample
  // clamps and stores as 32767.
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) put_sample(out, gain * sample(pcm, i) / 32767.0);
  return out;
}

// Fifteen bits per sample keep both values non-negative as int16. For 40000 the low part is 7232
// (bytes 40 1C) and the high part is 1; numbers from 2^30 up lose their top bits.
std::string numbered_frame(std::uint32_t n) {
  std::string f(320, '\0');
  const std::uint16_t lo = n & 0x7FFF;
  const std::uint16_t hi = (n >> 15) & 0x7FFF;
  f[0] = static_cast<char>(lo & 0xFF);
  f[1] = static_cast<char>(lo >> 8);
  f[2] = static_cast<char>(hi & 0xFF);
  f[3] = static_cast<char>(hi >> 8);
  return f;
}

std::uint32_t frame_number(const std::string& frame) {
  const auto lo = static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample(frame, 0)));
  const auto hi = static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample(frame, 1)));
  return lo | hi << 15;
}

std::string numbered_float_frame(std::uint32_t n) {
  std::vector<float> samples(160, 0.0f);
  // pcm16 truncates x × 32767 toward zero; half a step above the value lands on it exactly.
  samples[0] = (static_cast<float>(n & 0x7FFF) + 0.5f) / 32767.0f;
  samples[1] = (static_cast<float>((n >> 15) & 0x7FFF) + 0.5f) / 32767.0f;
  std::string out(samples.size() * 4, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // For `TQ==` the decoder reports 3 bytes, and the two padding signs bring the size down to 1.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as data.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace orvalin::testing
