// UTF-8 as the program reads it from pages, servers, helpers and its own files.
//
// One rule everywhere: a well-formed sequence is one of RFC 3629, so overlong forms, the
// surrogates U+D800..U+DFFF and anything above U+10FFFF are ill-formed, as are stray
// continuation bytes and sequences cut short. Ill-formed input is consumed in "maximal
// subparts" (the longest start of a well-formed sequence, at least one byte), the unit the
// Unicode standard and browsers use when they put one U+FFFD in place of bad bytes.
//
// Pure functions on byte strings; any thread may call them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvalin::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// One decoding step.
struct Decoded {
  char32_t code_point = REPLACEMENT_CHARACTER;  // REPLACEMENT_CHARACTER when not `valid`
  std::size_t length = 0;                       // bytes consumed; at least 1 unless the input was empty
  bool valid = false;
};

// The code point at the front of `bytes`; for ill-formed bytes, the maximal subpart they form.
// An empty input gives length 0.
Decoded decode_front(std::string_view bytes);

// The code point that ends `bytes`; when the last bytes do not end a well-formed sequence, the
// last byte alone as invalid. An empty input gives length 0.
Decoded decode_back(std::string_view bytes);

bool is_valid(std::string_view bytes);

// `bytes` with every byte that is not part of a well-formed sequence left out.
std::string drop_invalid(std::string_view bytes);

// `bytes` with U+FFFD in place of each maximal ill-formed subpart.
std::string replace_invalid(std::string_view bytes);

// Appends the UTF-8 form of `code_point`; surrogates and values above U+10FFFF append U+FFFD.
void append(std::string& out, char32_t code_point);

// The longest prefix of at most `max_bytes` that does not cut a well-formed sequence in two.
std::string_view truncate_bytes(std::string_view bytes, std::size_t max_bytes);

// The first `max_code_points` code points (an ill-formed subpart counts as one).
std::string_view truncate_code_points(std::string_view bytes, std::size_t max_code_points);

}  // namespace orvalin::utf8
