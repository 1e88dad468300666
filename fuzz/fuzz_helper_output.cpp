// The system-audio helper's two output streams: the sample stream cut into frames and the status
// stream split into lines. The input is consumed as pieces of varying size, as reads return them;
// the same bytes go to both streams.
#include "audio/helper/mac_system_capture.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace orvalin::audio;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  std::vector<std::string> pieces;
  while (in.remaining_bytes() > 0) {
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 3 * FRAME_BYTES);
    pieces.push_back(in.ConsumeBytesAsString(n));
  }

  FrameCutter cutter;
  std::size_t fed = 0, emitted = 0;
  std::string stream, frames;
  for (const auto& p : pieces) {
    fed += p.size();
    stream += p;
    cutter.append(p, [&](std::string frame) {
      check(frame.size() == FRAME_BYTES);
      emitted += frame.size();
      frames += frame;
    });
    check(cutter.pending() < FRAME_BYTES);
    check(emitted + cutter.pending() == fed);
  }
  check(stream.compare(0, frames.size(), frames) == 0);  // frames keep the stream's order

  StatusLineSplitter splitter;
  std::size_t line_bytes = 0;
  auto on_line = [&](std::string_view raw) {
    check(raw.size() <= MAX_STATUS_LINE);
    check(raw.find('\n') == std::string_view::npos);
    line_bytes += raw.size();
    if (auto line = scan_status_line(raw)) {
      check(!line->text.empty());
      check(!is_space(line->text.front()) && !is_space(line->text.back()));
      check(valid_utf8(line->text));
    }
  };
  for (const auto& p : pieces) splitter.append(p, on_line);
  splitter.finish(on_line);
  std::size_t newlines = 0;
  for (char c : stream) newlines += c == '\n';
  check(line_bytes + newlines == stream.size());
  return 0;
}
