// ".env" text, and the numeric settings read from a variable holding arbitrary text.
#include "base/env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace env = orvalin::env;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool key_ok(const std::string& k) {
  if (k.empty() || std::isdigit(static_cast<unsigned char>(k[0]))) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const auto pairs = env::parse_dotenv(text);
  check(pairs.size() <= lines);
  for (const auto& [k, v] : pairs) check(key_ok(k));

  // setenv stops at the first NUL, as the environment does. glibc keeps every value ever set, so
  // only a prefix goes in, which keeps the fuzzing process's memory flat.
  const std::string value(text.substr(0, std::min<std::size_t>(text.size(), 48)));
  ::setenv("ORVALIN_FUZZ_SETTING", value.c_str(), 1);
  try {
    (void)env::get_int("ORVALIN_FUZZ_SETTING", 0);
  } catch (const env::SettingError&) {
  }
  try {
    const double d = env::get_number("ORVALIN_FUZZ_SETTING", 0.0);
    check(d == d);  // never NaN
  } catch (const env::SettingError&) {
  }
  return 0;
}
