// One recognized sentence, whoever recognized it (a desktop recognizer or the answer server), and
// the one `voice_recognition` page event written from it.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvalin::asr {

// Members a recognizer does not report stay absent from the event (the Qwen recognizer reports no
// source and no time).
struct Transcript {
  std::optional<std::string> source;           // the recognizer's source name; "server" for the answer server's
  std::string text;                            // never blank
  bool final = true;
  std::optional<std::int64_t> turn_index;      // the streaming turn, where the recognizer counts turns
  std::optional<boost::json::value> timestamp;  // seconds since the epoch; the server's value as it sent it
  boost::json::object metadata;                // "recognition_mode", then what the recognizer adds
};

// {"type": "voice_recognition", "source", "text", "final", "turn_index", "timestamp", "metadata"},
// in that order, absent members left out.
boost::json::object voice_recognition_event(const Transcript& transcript);

}  // namespace orvalin::asr
