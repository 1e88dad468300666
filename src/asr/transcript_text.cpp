/*
 * Masks a secret in quoted text, then limits the length; masking first keeps the cut from leaving
 * part of the secret unmasked.
 */
#include "asr/transcript_text.hpp"

#include "base/utf8.hpp"

namespace orvalin::asr {

std::string redact_for_log(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  std::string out;
  // An empty needle matches at every position without advancing `pos`, so the loop below would
  // never end.
  if (secret.empty()) {
    out.assign(text);
  } else {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t hit = text.find(secret, pos);
      if (hit == std::string_view::npos) {
        out.append(text.substr(pos));
        break;
      }
      out.append(text.substr(pos, hit - pos));
      out += "***";
      pos = hit + secret.size();
    }
  }
  if (out.size() > max_bytes) {
    out.resize(utf8::truncate_bytes(out, max_bytes).size());
    out += "…";
  }
  return out;
}

}  // namespace orvalin::asr
