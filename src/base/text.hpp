// Small text helpers shared by every layer: ASCII case (protocol tokens, header values, file
// extensions), white-space trimming, and Base64.
//
// Case helpers touch only the ASCII letters, whatever the process locale, so UTF-8 text passes
// through unchanged. Pure functions; any thread may call them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space as Unicode counts it: the ASCII blanks, the information separators U+001C..U+001F,
// NEL, no-break space, ogham space mark, the U+2000..U+200A spaces, line and paragraph separators,
// narrow no-break space, medium mathematical space and the ideographic space U+3000.
bool is_unicode_space(char32_t code_point);

// `s` without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view s);

// `s` without Unicode white space at either end, so a question made of full-width blanks is as
// empty as one made of ASCII blanks. Trimming stops at bytes that are not well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::string_view bytes);

// Decodes standard Base64: a length that is a multiple of 4, only the alphabet, at most two '='
// and only at the end; no line breaks or blanks. nullopt when the text is not that. Unused bits
// of the last character are ignored, as most decoders do.
std::optional<std::string> base64_decode(std::string_view text);

// The size `base64_decode` would return, checked by the same rules without decoding.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// The URL-safe alphabet ('-' and '_' for '+' and '/') without padding, as keys in URLs and
// cookies are written.
std::string base64url_encode(std::string_view bytes);

// Decodes URL-safe Base64 without padding; nullopt for any other character or a length that
// cannot be one (a remainder of 1 after groups of 4).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace orvalin::text
