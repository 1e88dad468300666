#include "base/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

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
