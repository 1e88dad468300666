// Small pieces every recognizer uses to turn a service's answer into a `voice_recognition` event.
#pragma once
#include <string>
#include <string_view>

namespace orvalin::asr {

// `text` without white space at either end: ASCII blanks and the Unicode spaces (ideographic
// space, no-break space, line separators...) alike, since transcripts of Chinese speech may end in
// full-width blanks. Invalid UTF-8 is left as it is.
std::string_view trim_transcript(std::string_view text);

// Seconds since the Unix epoch, with fraction.
double unix_time_now();

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::string_view bytes);

// `text` with every occurrence of `secret` replaced by "***", for log lines that quote a peer's
// answer; also cut to `max_bytes` (on a UTF-8 character boundary) with "…" added.
std::string redact_for_log(std::string_view text, std::string_view secret, std::size_t max_bytes = 2000);

}  // namespace orvalin::asr
