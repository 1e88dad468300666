// loopcatch on Linux: records the monitor of the default output through PulseAudio (or PipeWire's
// PulseAudio server), or the source named by its one argument (a chosen microphone, or the
// monitor of a chosen output), and writes it in the same format, and with the same status lines, as the
// macOS helper. The stream is opened as 48 kHz stereo float and de-interleaved into a two-buffer
// list, so the mixing and resampling run through exactly the code the macOS backend uses.
//
// Failure mapping onto the line protocol:
//   server refuses us for lack of rights (access denied, bad cookie)
//                                      -> "PERMISSION_OR_CONTENT_ERROR: <text>", exit 2
//   server unreachable, no default output to monitor, any other open error
//                                      -> "START_ERROR: <text>", exit 4
//   stream lost while recording (server gone, stream killed)
//                                      -> "STREAM_STOPPED: <text>", exit 5
// "NO_DISPLAY" (exit 3) has no counterpart here: recording sound needs no screen.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "tap_core.hpp"

namespace {

constexpr std::uint32_t SOURCE_RATE = 48000;
constexpr std::uint8_t SOURCE_CHANNELS = 2;
// 10 ms per read: one read gives exactly 160 output samples, the frame the supervisor cuts.
constexpr std::size_t FRAMES_PER_READ = SOURCE_RATE / 100;

std::string pulseText(int err) {
  const char* text = pa_strerror(err);
  return text ? text : "unknown PulseAudio error";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace loopcatch;
  // A write to a reader that has gone away must end the helper, even when the parent started us
  // with SIGPIPE ignored; otherwise an orphaned helper would record forever.
  std::signal(SIGPIPE, SIG_DFL);

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = SOURCE_RATE;
  spec.channels = SOURCE_CHANNELS;

  const std::uint32_t readBytes =
      static_cast<std::uint32_t>(FRAMES_PER_READ * SOURCE_CHANNELS * sizeof(float));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = readBytes;  // the server delivers in 10 ms fragments instead of its ~2 s default

  int err = 0;
  const char* source = argc > 1 && argv[1][0] != '\0' ? argv[1] : "@DEFAULT_MONITOR@";
  pa_simple* stream = pa_simple_new(nullptr, "loopcatch", PA_STREAM_RECORD, source,
                                    "system audio", &spec, nullptr, &attr, &err);
  if (stream == nullptr) {
    if (err == PA_ERR_ACCESS || err == PA_ERR_AUTHKEY) {
      failWith(std::string(PERMISSION_PREFIX) + pulseText(err), EXIT_PERMISSION_OR_CONTENT);
    }
    failWith(std::string(START_ERROR_PREFIX) + pulseText(err), EXIT_START_ERROR);
  }
  elog(CAPTURE_STARTED_LINE);

  TapCore core;
  std::vector<float> interleaved(FRAMES_PER_READ * SOURCE_CHANNELS);
  std::vector<float> left(FRAMES_PER_READ), right(FRAMES_PER_READ);
  const AudioBufferView list[2] = {
      {left.data(), static_cast<std::uint32_t>(left.size() * sizeof(float))},
      {right.data(), static_cast<std::uint32_t>(right.size() * sizeof(float))},
  };
  std::vector<float> out;
  out.reserve(FRAMES_PER_READ);

  for (;;) {
    if (pa_simple_read(stream, interleaved.data(), readBytes, &err) < 0) {
      failWith(std::string(STREAM_STOPPED_PREFIX) + pulseText(err), EXIT_STREAM_STOPPED);
    }
    for (std::size_t i = 0; i < FRAMES_PER_READ; ++i) {
      left[i] = interleaved[2 * i];
      right[i] = interleaved[2 * i + 1];
    }
    core.processBufferList(list, 2, SOURCE_RATE, out);
    // A failed write is not retried: if the reader has gone, SIGPIPE has already ended us.
    if (!out.empty()) writeSamples(STDOUT_FILENO, out);
  }
}
