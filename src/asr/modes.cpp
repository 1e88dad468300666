/*
 * Turns setting text into a recognition mode or an ASR location, and a mode back into its name. No
 * text is rejected: an unmatched mode becomes `unknown` and an unmatched location becomes
 * `client`.
 */
#include "asr/modes.hpp"

#include "base/text.hpp"

namespace orvalin::asr {
namespace {
struct Name {
  Mode kind;
  std::string_view text;
};
// Read in both directions, by parse() and of(). A mode without a row is never parsed, and of()
// turns it into `unknown` with empty text.
constexpr Name MODE_NAMES[] = {{Mode::whisper, "whisper"}, {Mode::flux, "flux"}, {Mode::nova2, "nova2"}, {Mode::qwen, "qwen"}};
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

std::string RecognitionMode::upper() const { return text::ascii_upper(this->text); }

AsrLocation AsrLocation::parse(std::string_view text) {
  AsrLocation l;
  // Lower-cased before the comparison, so "Server" gives kind `server` and the text "server".
  l.text = text::ascii_lower(text);
  l.kind = l.text == "server" ? Location::server : l.text == "meeting" ? Location::meeting : Location::client;
  return l;
}

}  // namespace orvalin::asr
