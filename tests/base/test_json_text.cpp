#include "base/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>

namespace json = boost::json;
using orvalin::json_text::dumps;

TEST(JsonText, ChineseIsPlainUtf8OrEscapedAndReadsTheSame) {
  json::object o;
  o["type"] = "x";
  o["text"] = "你好 😀";
  const std::string plain = dumps(o);
  const std::string ascii = dumps(o, {.ensure_ascii = true});
  EXPECT_EQ(plain, "{\"type\": \"x\", \"text\": \"你好 😀\"}");
  EXPECT_EQ(ascii, "{\"type\": \"x\", \"text\": \"\\u4f60\\u597d \\ud83d\\ude00\"}");
  EXPECT_EQ(json::parse(plain), json::parse(ascii));
}

TEST(JsonText, NumbersAndOrderAsWritten) {
  json::object o;
  o["pid"] = 4242;
  o["port"] = 8000;
  o["t"] = 1.5;
  o["w"] = 2.0;
  EXPECT_EQ(dumps(o), "{\"pid\": 4242, \"port\": 8000, \"t\": 1.5, \"w\": 2.0}");
  EXPECT_EQ(orvalin::json_text::compact(o), "{\"pid\":4242,\"port\":8000,\"t\":1.5,\"w\":2.0}");
}

TEST(JsonText, ControlCharactersEscaped) {
  json::value v = json::string("a\"b\\c\n\x01");
  EXPECT_EQ(dumps(v), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(json::parse(dumps(v)), v);
}

TEST(JsonText, IllFormedUtf8EscapesAsReplacementCharacters) {
  // An overlong '/' or an encoded surrogate must not come out as the character it imitates.
  const json::value v = json::string("a\xC0\xAF" "b\xED\xA0\x80" "c\xE4\xB8");
  EXPECT_EQ(dumps(v, {.ensure_ascii = true}), "\"a\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffdc\\ufffd\"");
}

// Numbers are written as the shortest text that reads back (std::to_chars's choice of the plain
// or the exponent form), without std::to_chars, which macOS offers only from 13.3 on. Compared
// with it here, where it exists: the edges of the form choice, powers of two (where the nearest
// short decimal can miss and its neighbour hit), the extremes, and random bit patterns.
TEST(JsonText, NumbersAreTheShortestTextThatReadsBack) {
  auto expected = [](double d) {
    char buf[64];
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  };
  std::vector<double> values = {0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3.0, 100.0, 1e15, 1e16, 1.5e16, 1e21, 1e22,
                                123456789012345680000.0, 1e-4, 1.5e-4, 1e-5, 0.000123, 1e-7, 5e-324,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::epsilon(), 9007199254740993.0, 0.3, 2.0 / 3.0,
                                1e23, 8.41e21, 5.0e-310, 4.35e-310, 1.7976931348623157e308};
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));  // every power of two
  std::mt19937_64 random(33);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(random() % 100000) / 1000.0);  // prices, seconds
  int wrong = 0;
  for (double d : values) {
    const std::string got = dumps(json::value(d));
    if (got != expected(d) && ++wrong <= 10) ADD_FAILURE() << "wrote " << got << ", expected " << expected(d);
  }
  EXPECT_EQ(wrong, 0);
}
