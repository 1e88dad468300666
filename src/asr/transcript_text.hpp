// How recognizers quote a service's answer in their log lines. (Transcripts themselves are trimmed
// with text::trim_unicode_space, since transcripts of Chinese speech may end in full-width blanks,
// and stamped with clock::unix_seconds.)
#pragma once
#include <string>
#include <string_view>

namespace orvalin::asr {

// `text` with every occurrence of `secret` replaced by "***", for log lines that quote a peer's
// answer; also cut to `max_bytes` (on a UTF-8 character boundary) with "…" added.
std::string redact_for_log(std::string_view text, std::string_view secret, std::size_t max_bytes = 2000);

}  // namespace orvalin::asr
