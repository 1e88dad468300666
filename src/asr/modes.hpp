// The two choices that decide where speech goes: the recognition mode (which recognizer) and the
// ASR location (recognized here, on the answer server, or only buffered for meeting answers).
//
// Each is parsed once from its setting and keeps the text it was given, which is what logs and
// pages show (an unknown mode is still shown as written).
#pragma once
#include <string>
#include <string_view>

namespace orvalin::asr {

enum class Mode { whisper, flux, nova2, qwen, unknown };

struct RecognitionMode {
  Mode kind = Mode::unknown;
  std::string text;

  RecognitionMode() = default;
  // Parsed from its text: exact names "whisper", "flux", "nova2", "qwen"; anything else is `unknown`.
  RecognitionMode(const char* text) : RecognitionMode(parse(text)) {}
  RecognitionMode(const std::string& text) : RecognitionMode(parse(text)) {}
  static RecognitionMode parse(std::string_view text);
  static RecognitionMode of(Mode kind);

  bool is(Mode m) const { return kind == m; }
  bool known() const { return kind != Mode::unknown; }
  // Streaming recognizers ("flux", "nova2", "qwen"); "whisper" transcribes whole utterances.
  bool streaming() const { return kind == Mode::flux || kind == Mode::nova2 || kind == Mode::qwen; }
  // What the answer server can recognize itself ("flux", "qwen").
  bool server_supported() const { return kind == Mode::flux || kind == Mode::qwen; }
  // "FLUX", as the log shows the mode.
  std::string upper() const;
};

enum class Location { client, server, meeting };

struct AsrLocation {
  Location kind = Location::meeting;
  std::string text = "meeting";  // lower-cased as read

  AsrLocation() = default;
  // Parsed from its text: "server" and "meeting" (in any letter case); anything else recognizes
  // here, on the client.
  AsrLocation(const char* text) : AsrLocation(parse(text)) {}
  AsrLocation(const std::string& text) : AsrLocation(parse(text)) {}
  static AsrLocation parse(std::string_view text);
  bool is(Location l) const { return kind == l; }
};

}  // namespace orvalin::asr
