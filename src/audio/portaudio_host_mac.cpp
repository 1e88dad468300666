// macOS: Core Audio capture needs no host-specific stream settings; system audio comes from the
// helper program, never from a loopback stream.
#include "audio/portaudio_host.hpp"

namespace orvalin::audio {

struct HostSettings {};

void prepare_portaudio_host() {}

std::shared_ptr<const HostSettings> make_wasapi(bool, bool) { return nullptr; }

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(request.device);
  if (!info) return paInvalidDevice;
  PaStreamParameters params{};
  params.device = request.device;
  params.channelCount = request.channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultLowInputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  return Pa_OpenStream(stream, &params, nullptr, request.samplerate, request.frames_per_buffer, paNoFlag,
                       request.callback, request.user_data);
}

}  // namespace orvalin::audio
