/*
 * Implements ASCII case mapping, trimming and both Base64 variants without shared mutable state.
 * The encoders share one routine that takes the alphabet and whether to pad; the decoders share
 * one that takes a lookup table built at compile time. Standard decoding first checks and strips
 * the padding, while the URL form goes straight to the shared decoder. Unicode trimming relies on
 * the UTF-8 decoder to step over whole code points from either end.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace orvalin::text {
namespace {

constexpr std::string_view STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t NOT_BASE64 = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: the table gives each byte its 6-bit value. Values stop at 63, so NOT_BASE64
// cannot be mistaken for one.
constexpr DecodeTable decode_table(std::string_view alphabet) {
  DecodeTable t{};
  t.fill(NOT_BASE64);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr DecodeTable STANDARD_TABLE = decode_table(STANDARD_ALPHABET);
constexpr DecodeTable URL_TABLE = decode_table(URL_ALPHABET);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
    // neighbours. "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left needs two characters and two bytes need three, the missing low bits being zero.
  // "M" becomes 0x4D0000, so 19 and 16, written "TQ" and, when padded, "TQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes `text` that holds only alphabet characters (no padding); nullopt for any other
// character or a length with a remainder of 1.
std::optional<std::string> decode_unpadded(std::string_view text, const DecodeTable& table) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == NOT_BASE64) return std::nullopt;
    // `acc` is not cleared between bytes: old bits drop off the top of the unsigned value, and the
    // mask below picks out the 8 wanted. Just the low `bits` bits are still pending, at most 6
    // after each round.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Number of '=' at the end of standard Base64, or nullopt when the text breaks the padding rules.
std::optional<std::size_t> standard_padding(std::string_view text) {
  // Empty text passes with no padding and so decodes to an empty string. Counting stops at two, so
  // a third '=' stays in the text and is refused later because the alphabet lacks it.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return pad;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::decode_front(s);
    // A valid step is at least one byte long, so the loop always advances or stops.
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    const auto d = utf8::decode_back(s);
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, STANDARD_ALPHABET, true); }

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  const auto pad = standard_padding(text);
  if (!pad) return std::nullopt;
  for (std::size_t i = 0; i + *pad < text.size(); ++i) {
    if (STANDARD_TABLE[static_cast<unsigned char>(text[i])] == NOT_BASE64) return std::nullopt;
  }
  // For "TQ==" this is 4 / 4 * 3 - 2 = 1 byte.
  return text.size() / 4 * 3 - *pad;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const auto pad = standard_padding(text);
  if (!pad) return std::nullopt;
  // With the padding gone the length leaves a remainder of 0, 2 or 3, so from here the decoder can
  // fail on a bad character but not on length.
  return decode_unpadded(text.substr(0, text.size() - *pad), STANDARD_TABLE);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_ALPHABET, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, URL_TABLE); }

}  // namespace orvalin::text
