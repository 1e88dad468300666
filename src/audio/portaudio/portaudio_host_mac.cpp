// macOS: Core Audio capture needs no host-specific stream settings; system audio comes from the
// helper program, never from a loopback stream.
#include "audio/portaudio/portaudio_host.hpp"

namespace orvalin::audio {

struct HostSettings {};

void prepare_portaudio_host() {}

std::shared_ptr<const HostSettings> make_wasapi(bool, bool) { return nullptr; }

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  return open_float_input(stream, request, request.device, nullptr);
}

}  // namespace orvalin::audio
