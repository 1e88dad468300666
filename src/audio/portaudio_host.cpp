/*
 * Starts and ends PortAudio, opens float32 input streams and words the library's errors. The mutex
 * covers only initialisation and termination, so sessions may come and go on different threads;
 * open_float_input and pa_error_text take no lock and need a live session around them.
 */
#include "audio/portaudio_host.hpp"

#include <mutex>

namespace orvalin::audio {
namespace {
std::mutex g_init_mutex;
}

// Platform files provide this: quietens host libraries that print to standard error during
// device enumeration. Called with g_init_mutex held, before every initialisation.
void prepare_portaudio_host();

PortAudioSession::PortAudioSession() {
  std::lock_guard lock(g_init_mutex);
  prepare_portaudio_host();
  error_ = Pa_Initialize();
}

PortAudioSession::~PortAudioSession() {
  // Only a successful Pa_Initialize may be balanced by Pa_Terminate, since PortAudio counts the
  // two against each other.
  if (error_ != paNoError) return;
  std::lock_guard lock(g_init_mutex);
  Pa_Terminate();
}

std::string pa_error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    // The host's message is added only when there is one, so no bare colon is left behind.
    if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo(); host && host->errorText && *host->errorText) {
      text += ": ";
      text += host->errorText;
    }
  }
  text += " [PaErrorCode " + std::to_string(err) + "]";
  return text;
}

PaError open_float_input(PaStream** stream, const InputStreamRequest& request, PaDeviceIndex device, void* host_info) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  // Guards the latency read below: an unknown index yields null.
  if (!info) return paInvalidDevice;
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = request.channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultLowInputLatency;
  params.hostApiSpecificStreamInfo = host_info;
  return Pa_OpenStream(stream, &params, nullptr, request.samplerate, request.frames_per_buffer, paNoFlag,
                       request.callback, request.user_data);
}

}  // namespace orvalin::audio
