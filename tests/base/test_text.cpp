// ASCII case, white-space trimming and Base64.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = orvalin::text;

namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The characters @ [ ` { sit directly beside A-Z and a-z in ASCII, so a range check that is off
  // by one would change them.
  EXPECT_EQ(text::ascii_lower("Content-TYPE: É 中 @[`{"), "content-type: É 中 @[`{");
  EXPECT_EQ(text::ascii_upper("whisper é"), "WHISPER é");

  struct Pair {
    std::string a, b;
    bool equal;
  };
  // In UTF-8, É and é also differ only by 0x20 in their second byte, so ignoring that bit in every
  // byte would wrongly match them.
  const std::vector<Pair> pairs = {
      {"gzip", "GZIP", true},  {"Identity", "iDENTITY", true}, {"", "", true},   {"abc", "abd", false},
      {"abc", "ab", false},    {"É", "é", false},              {"@", "`", false},  // 0x40 / 0x60 differ by the case bit only
  };
  for (const auto& p : pairs) EXPECT_EQ(text::iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
}

TEST(Trim, AsciiSpaceOnly) {
  EXPECT_EQ(text::trim_ascii_space(" \t\r\n\v\fa b\f "), "a b");
  EXPECT_EQ(text::trim_ascii_space("\u3000x\u3000"), "\u3000x\u3000");
  EXPECT_EQ(text::trim_ascii_space(" \t "), "");
}

TEST(Trim, UnicodeSpace) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The trim has to work on whole UTF-8 characters from both ends. A lone 0xA0 is just the second
  // byte of a no-break space, so it stops the trim and even the space before it stays. The
  // overlong pair C0 A0 would decode to an ordinary space if its length went unchecked.
  const std::vector<Case> cases = {
      {"ideographic space", "\u3000\u3000你好\u3000", "你好"},
      {"no-break space", "\u00A0x\u00A0", "x"},
      {"the rest of the set", "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\x1C\x1F x \t\r\n", "x"},
      {"nothing but space", "\u3000 \t\u00A0", ""},
      {"empty", "", ""},
      {"inner space kept", " a\u3000b ", "a\u3000b"},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"invalid byte stops the trim", " \xFFx\xFF ", "\xFFx\xFF"},
      {"overlong space is not a space", "\xC0\xA0x", "\xC0\xA0x"},
      {"ideographic space cut short", "x\xE3\x80", "x\xE3\x80"},
      {"no-break space without its lead byte", "x \xA0", "x \xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_unicode_space(c.in), c.out) << c.what;
}

TEST(Base64, KnownValuesRoundTrip) {
  struct Vector {
    std::string bytes, standard, url;
  };
  // The bytes FB FF split into the six-bit values 62, 63 and 60, which exercises both characters
  // where the alphabets differ: "+/8=" against "-_8". The row with a zero byte gives its length,
  // since the literal would otherwise end at once.
  const std::vector<Vector> vectors = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {std::string("\0\x01\x80", 3), "AAGA", "AAGA"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(text::base64_encode(v.bytes), v.standard);
    EXPECT_EQ(text::base64_decode(v.standard), v.bytes);
    EXPECT_EQ(text::base64_decoded_size(v.standard), v.bytes.size());
    EXPECT_EQ(text::base64url_encode(v.bytes), v.url);
    EXPECT_EQ(text::base64url_decode(v.url), v.bytes);
  }

  // 256 bytes leave one over after the groups of three, so this round trip also covers a padded
  // ending.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  EXPECT_EQ(text::base64_decode(text::base64_encode(every_byte)), every_byte);
  EXPECT_EQ(text::base64url_decode(text::base64url_encode(every_byte)), every_byte);
}

TEST(Base64, RefusesMalformedText) {
  // The length given for "Zm9\0" keeps the zero byte as a fourth character; without it the text
  // would merely be too short.
  const std::vector<std::string> bad_standard = {"Zg=",      "Zg",   "Z===", "====", "Zm9v\n", "Zm 9v",
                                                "Zg==Zg==", "Zm=v", "Zm9-", "Zm9_", "Zm9v=",  std::string("Zm9\0", 4),
                                                "Zm9\xC3\xA9"};
  for (const auto& bad : bad_standard) {
    EXPECT_EQ(text::base64_decode(bad), std::nullopt) << bad;
    // The size cannot come from the length and padding alone: "Zm9-" would then give 3, yet it has
    // to be refused.
    EXPECT_EQ(text::base64_decoded_size(bad), std::nullopt) << bad;
  }
  // A single leftover character holds six bits, less than a byte, so "Z" and "Zm9vY" cannot be
  // decoded. Padding is refused in this form.
  const std::vector<std::string> bad_url = {"Z", "Zm9vY", "Zg==", "Zm+v", "Zm/v", "Zm9 "};
  for (const auto& bad : bad_url) {
    EXPECT_EQ(text::base64url_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
