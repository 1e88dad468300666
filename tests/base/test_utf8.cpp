// The one UTF-8 rule: well-formed sequences are those of RFC 3629; everything else is consumed as
// maximal ill-formed subparts.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utf8 = orvalin::utf8;

namespace {

// Checks UTF-8 validation, decoding from either end, appending, repair and truncation against
// literal byte strings. One shared constant table drives the validity, front-decoding and dropping
// checks together, so a row has to be consistent across all of them; the other tests bring their
// own inputs and can run in any order. Lengths are in bytes throughout, except for the truncation
// that counts code points.
struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  char32_t front_code_point;  // U+FFFD when the first sequence is ill-formed
  std::size_t front_length;
  std::string kept;  // drop_invalid's answer
};

// The valid column judges the whole string, the front columns only its first sequence: "a\xFF" "b"
// is invalid, yet decodes U'a' with length 1. An ill-formed front is as long as the part that
// could still have become a character: E4 B8 gives 2, while E0 80 fails at its second byte and
// gives 1. Some literals are split because a hex escape swallows every hex digit after it, so \xFF
// followed directly by b would be one number.
const std::vector<Case> CASES = {
    {"empty", "", true, utf8::REPLACEMENT_CHARACTER, 0, ""},
    {"ASCII", "az", true, U'a', 1, "az"},
    {"smallest two-byte", "\xC2\x80", true, 0x80, 2, "\xC2\x80"},
    {"largest two-byte", "\xDF\xBF", true, 0x7FF, 2, "\xDF\xBF"},
    {"smallest three-byte", "\xE0\xA0\x80", true, 0x800, 3, "\xE0\xA0\x80"},
    {"CJK", "中", true, U'中', 3, "中"},
    {"just below the surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3, "\xED\x9F\xBF"},
    {"just above the surrogates", "\xEE\x80\x80", true, 0xE000, 3, "\xEE\x80\x80"},
    {"smallest four-byte", "\xF0\x90\x80\x80", true, 0x10000, 4, "\xF0\x90\x80\x80"},
    {"emoji", "😀", true, 0x1F600, 4, "😀"},
    {"largest code point", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},

    {"overlong '/' in two bytes", "\xC0\xAF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"overlong in two bytes, C1", "\xC1\xBF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"overlong in three bytes", "\xE0\x80\xAF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"overlong in four bytes", "\xF0\x8F\xBF\xBF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"high surrogate", "\xED\xA0\x80", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"low surrogate", "\xED\xBF\xBF", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"U+110000", "\xF4\x90\x80\x80", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"F5 lead", "\xF5\x80\x80\x80", false, utf8::REPLACEMENT_CHARACTER, 1, ""},
    {"FF byte", "a\xFF" "b", false, U'a', 1, "ab"},
    {"stray continuation", "\x80" "a", false, utf8::REPLACEMENT_CHARACTER, 1, "a"},
    {"three-byte cut after two", "\xE4\xB8", false, utf8::REPLACEMENT_CHARACTER, 2, ""},
    {"four-byte cut after three", "\xF0\x9F\x98", false, utf8::REPLACEMENT_CHARACTER, 3, ""},
    {"lead then ASCII", "\xE4" "A中", false, utf8::REPLACEMENT_CHARACTER, 1, "A中"},
    {"bad byte in the middle", "中\xC3" "文", false, U'中', 3, "中文"},
};

TEST(Utf8, JudgesDecodesAndCleansEachSequence) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    const auto d = utf8::decode_front(c.bytes);
    EXPECT_EQ(d.code_point, c.front_code_point);
    EXPECT_EQ(d.length, c.front_length);
    // Derived from the other columns, which works only while no row starts with a genuine,
    // well-formed U+FFFD. The empty row expects false here through its length of 0, although the
    // empty string itself is valid.
    EXPECT_EQ(d.valid, c.front_length > 0 && c.front_code_point != utf8::REPLACEMENT_CHARACTER);
    EXPECT_EQ(utf8::drop_invalid(c.bytes), c.kept);
    // Dropping bytes makes neighbours of bytes that were apart, so the result is validated again.
    EXPECT_TRUE(utf8::is_valid(utf8::drop_invalid(c.bytes)));
    EXPECT_TRUE(utf8::is_valid(utf8::replace_invalid(c.bytes)));
  }
}

TEST(Utf8, OneReplacementPerMaximalSubpart) {
  EXPECT_EQ(utf8::replace_invalid("a\xF0\x9F\x98" "b"), "a\uFFFD" "b");  // a cut emoji is one character
  EXPECT_EQ(utf8::replace_invalid("\xC0\xAF"), "\uFFFD\uFFFD");        // overlong: no lead, then a stray
  // ED accepts only 80 to 9F as its second byte, so the lead stands alone and A0 and 80 are
  // strays: three replacements.
  EXPECT_EQ(utf8::replace_invalid("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8::replace_invalid("ok 中"), "ok 中");
}

TEST(Utf8, DecodesFromTheBack) {
  struct Back {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
  };
  // An ill-formed end gives up just its last byte in these rows, even when three bytes have the
  // shape of a sequence, as in the surrogate ED A0 80.
  const std::vector<Back> cases = {
      {"a中", U'中', 3},
      {"x😀", 0x1F600, 4},
      {"中a", U'a', 1},
      {"中\x80", utf8::REPLACEMENT_CHARACTER, 1},   // one continuation too many
      {"\xB8\xAD", utf8::REPLACEMENT_CHARACTER, 1},  // the lead byte is missing
      {"\xED\xA0\x80", utf8::REPLACEMENT_CHARACTER, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto d = utf8::decode_back(c.bytes);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
  }
  EXPECT_EQ(utf8::decode_back("").length, 0u);
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  // Both ends of each encoded length, such as 0x7F and 0x80 around the step from one byte to two.
  // U+FFFD is among them because, when really encoded, it must decode as valid, unlike the same
  // code point reported for ill-formed bytes.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    utf8::append(s, cp);
    const auto d = utf8::decode_front(s);
    EXPECT_TRUE(d.valid) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(d.code_point, cp);
    EXPECT_EQ(d.length, s.size());
  }
  for (char32_t not_a_scalar : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string s;
    utf8::append(s, not_a_scalar);
    EXPECT_EQ(s, "\uFFFD") << std::hex << static_cast<std::uint32_t>(not_a_scalar);
  }
}

TEST(Utf8, TruncatesWithoutCuttingACharacter) {
  struct Cut {
    std::string bytes;
    std::size_t max;
    std::string expected;
  };
  // In "a中b" the middle character fills bytes 1 to 3, so limits 2 and 3 fall back to "a" and 4 is
  // the first to keep it.
  const std::vector<Cut> cases = {
      {"a中b", 1, "a"},   {"a中b", 2, "a"},      {"a中b", 3, "a"},          {"a中b", 4, "a中"},
      {"a中b", 9, "a中b"}, {"😀😀", 7, "😀"},      {"😀", 3, ""},             {"abc", 0, ""},
      // Ill-formed bytes at the cut are cut like any byte.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"}, {"ab\xE4\xB8", 3, "ab\xE4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + " at " + std::to_string(c.max));
    EXPECT_EQ(utf8::truncate_bytes(c.bytes, c.max), c.expected);
  }
}

TEST(Utf8, TruncatesToCodePoints) {
  EXPECT_EQ(utf8::truncate_code_points("中文字", 2), "中文");
  EXPECT_EQ(utf8::truncate_code_points("中文字", 9), "中文字");
  // Truncation counts but does not repair: F0 9F 98 stays as it is and uses up the second place,
  // so b is left out.
  EXPECT_EQ(utf8::truncate_code_points("a\xF0\x9F\x98" "bc", 2), "a\xF0\x9F\x98");  // a cut emoji counts once
  EXPECT_EQ(utf8::truncate_code_points("abc", 0), "");
}

}  // namespace
