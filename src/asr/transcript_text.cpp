#include "asr/transcript_text.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>

namespace orvalin::asr {

namespace {
// Length of the white-space code point at the start of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D) || (c0 >= 0x1C && c0 <= 0x1F)) return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;  // NEL, no-break space
  }
  if (s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    const std::uint32_t cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    if ((c0 & 0xF0) == 0xE0 && (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
          cp == 0x205F || cp == 0x3000)
        return 3;
    }
  }
  return 0;
}

// Length of the white-space code point that ends `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::string_view last = s.substr(start);
  return space_at_front(last) == last.size() ? last.size() : 0;
}
}  // namespace

std::string_view trim_transcript(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = space_at_front(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = space_at_back(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length; callers send at most a few hundred kilobytes.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string redact_for_log(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  std::string out;
  if (secret.empty()) {
    out.assign(text);
  } else {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t hit = text.find(secret, pos);
      if (hit == std::string_view::npos) {
        out.append(text.substr(pos));
        break;
      }
      out.append(text.substr(pos, hit - pos));
      out += "***";
      pos = hit + secret.size();
    }
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

}  // namespace orvalin::asr
