/*
 * Brings PortAudio up and down, opens and closes its streams and words its errors, around one
 * process-wide lock. Sessions and stop_and_close_stream take that lock themselves;
 * open_float_input and pa_error_text do not, so open_float_input depends on its caller holding it.
 */
#include "audio/portaudio/portaudio_host.hpp"

#include <mutex>

namespace orvalin::audio {
std::unique_lock<std::recursive_mutex> portaudio_lock() {
  // Built on the first call, so it is ready even for a session created during another file's
  // static initialisation.
  static std::recursive_mutex m;
  return std::unique_lock(m);
}

PaError stop_and_close_stream(PaStream* stream) {
  auto lock = portaudio_lock();
  const PaError stop_err = Pa_StopStream(stream);
  // Closing goes ahead even when stopping failed, otherwise the stream would stay open.
  const PaError close_err = Pa_CloseStream(stream);
  return stop_err != paNoError ? stop_err : close_err;
}

// Platform files provide this: quietens host libraries that print to standard error during
// device enumeration. Called with the PortAudio lock held, before every initialisation.
void prepare_portaudio_host();

PortAudioSession::PortAudioSession() {
  auto lock = portaudio_lock();
  prepare_portaudio_host();
  error_ = Pa_Initialize();
}

PortAudioSession::~PortAudioSession() {
  // PortAudio counts initialisations, and a failed one must not be matched by Pa_Terminate.
  if (error_ != paNoError) return;
  auto lock = portaudio_lock();
  Pa_Terminate();
}

std::string pa_error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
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
  // An index PortAudio does not know gives null, and the latency below is read through this
  // pointer.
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
