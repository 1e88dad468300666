#include "asr/modes.hpp"

#include <cctype>

namespace orvalin::asr {
namespace {
struct Name {
  Mode kind;
  std::string_view text;
};
constexpr Name MODE_NAMES[] = {{Mode::whisper, "whisper"}, {Mode::flux, "flux"}, {Mode::nova2, "nova2"}, {Mode::qwen, "qwen"}};

std::string ascii_case(std::string_view s, int (*convert)(int)) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
  return out;
}
RecognitionMode make(Mode kind, std::string_view text) {
  RecognitionMode m;
  m.kind = kind;
  m.text = std::string(text);
  return m;
}
}  // namespace

RecognitionMode RecognitionMode::parse(std::string_view text) {
  for (const auto& n : MODE_NAMES) {
    if (n.text == text) return make(n.kind, text);
  }
  return make(Mode::unknown, text);
}

RecognitionMode RecognitionMode::of(Mode kind) {
  for (const auto& n : MODE_NAMES) {
    if (n.kind == kind) return make(kind, n.text);
  }
  return make(Mode::unknown, {});
}

std::string RecognitionMode::upper() const { return ascii_case(text, &::toupper); }

AsrLocation AsrLocation::parse(std::string_view text) {
  AsrLocation l;
  l.text = ascii_case(text, &::tolower);
  l.kind = l.text == "server" ? Location::server : l.text == "meeting" ? Location::meeting : Location::client;
  return l;
}

}  // namespace orvalin::asr
