/*
 * Writes a transcript as its page event; boost::json::object keeps insertion order, so the
 * assignment order is the output order, and unset optionals are skipped.
 */
#include "asr/transcript.hpp"

namespace orvalin::asr {

boost::json::object voice_recognition_event(const Transcript& t) {
  boost::json::object event;
  event["type"] = "voice_recognition";
  if (t.source) event["source"] = *t.source;
  event["text"] = t.text;
  event["final"] = t.final;
  if (t.turn_index) event["turn_index"] = *t.turn_index;
  if (t.timestamp) event["timestamp"] = *t.timestamp;
  event["metadata"] = t.metadata;
  return event;
}

}  // namespace orvalin::asr
