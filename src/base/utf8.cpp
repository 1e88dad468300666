/*
 * Decodes, checks, repairs, writes and cuts UTF-8. Nearly everything rests on decode_front, which
 * takes one step and reports how many bytes it used, even for bad input. Callers loop by removing
 * that length, and since it is at least 1 for non-empty input, they always finish. Backward
 * decoding and byte truncation first step back over continuation bytes to a possible lead byte,
 * then let decode_front judge the sequence.
 */
#include "base/utf8.hpp"

namespace orvalin::utf8 {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_front(std::string_view bytes) {
  if (bytes.empty()) return {REPLACEMENT_CHARACTER, 0, false};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};

  // Length and the allowed range of the second byte, by lead byte; the narrower ranges are what
  // keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::size_t length = 0;
  // The default bounds accept every continuation byte; the special leads below tighten one end,
  // for the second byte alone.
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {REPLACEMENT_CHARACTER, 1, false};  // C0, C1, F5..FF, or a stray continuation byte
  }

  for (std::size_t k = 1; k < length; ++k) {
    // Here `k` counts the bytes accepted so far, so the byte that broke the sequence is left for
    // the next step. E2 82 41 gives an invalid step of length 2, after which 41 decodes as 'A'.
    if (k >= bytes.size()) return {REPLACEMENT_CHARACTER, k, false};
    const auto b = static_cast<unsigned char>(bytes[k]);
    const bool in_range = k == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!in_range) return {REPLACEMENT_CHARACTER, k, false};
    // Each continuation byte adds six bits. E2 82 AC runs 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

Decoded decode_back(std::string_view bytes) {
  if (bytes.empty()) return {REPLACEMENT_CHARACTER, 0, false};
  const std::size_t last = bytes.size() - 1;
  // Steps back at most three bytes, as the longest sequence has four.
  std::size_t start = last;
  while (start > 0 && last - start < 3 && is_continuation(static_cast<unsigned char>(bytes[start]))) --start;
  const Decoded d = decode_front(bytes.substr(start));
  // The sequence must also reach the end of the input. In 41 80 the step back finds a valid 'A' of
  // length 1, but two bytes remain, so the final 80 is reported as invalid.
  if (d.valid && d.length == bytes.size() - start) return d;
  return {REPLACEMENT_CHARACTER, 1, false};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string drop_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    if (d.valid) out.append(bytes.substr(0, d.length));
    // Valid or not, the step's length is removed, so decoding resumes right after a bad subpart.
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    if (d.valid) out.append(bytes.substr(0, d.length));
    else append(out, REPLACEMENT_CHARACTER);
    bytes.remove_prefix(d.length);
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  // Replaced before encoding, so what is appended is always well-formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view truncate_bytes(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  // Only a well-formed sequence that starts at most three bytes before the cut can span it.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && is_continuation(static_cast<unsigned char>(bytes[start]))) --start;
  // If `start` did not move, the byte at the cut begins something new and cutting there splits
  // nothing. Reading that byte is in bounds because the input is longer than `max_bytes`.
  if (start < max_bytes) {
    const Decoded d = decode_front(bytes.substr(start));
    // Cutting E2 82 AC at 2 bytes steps back to 0 and finds a sequence of 3, so the result is
    // empty. Ill-formed bytes are cut exactly at the limit.
    if (d.valid && start + d.length > max_bytes) return bytes.substr(0, start);
  }
  return bytes.substr(0, max_bytes);
}

std::string_view truncate_code_points(std::string_view bytes, std::size_t max_code_points) {
  std::size_t at = 0;
  // The end check comes first, as an empty rest has length 0 and would not advance.
  for (std::size_t n = 0; n < max_code_points && at < bytes.size(); ++n) at += decode_front(bytes.substr(at)).length;
  return bytes.substr(0, at);
}

}  // namespace orvalin::utf8
