// Windows: WASAPI stream settings for PortAudio streams (microphone, Stereo Mix).
//
// No PortAudio release records an output: 19.6 (Debian 12's, which the Windows build is made
// from) and 19.7 both lack WASAPI loopback, and a header of either cannot tell a build that has
// it. So a loopback request gets no settings here (`make_wasapi(true, ...)` returns null) and
// system-audio selection takes its loopback from the program's own WASAPI capture
// (wasapi_capture_win.hpp); WASAPI settings without loopback are still made. The file uses only
// what both releases declare.
//
// A PortAudio build without the WASAPI host API ships no pa_win_wasapi.h; there `make_wasapi`
// returns null and every device opens as an ordinary input.
#include <windows.h>

#if __has_include(<pa_win_wasapi.h>)
#include <pa_win_wasapi.h>
#define ORVALIN_PORTAUDIO_WASAPI 1
#endif

#include "audio/portaudio/portaudio_host.hpp"

namespace orvalin::audio {

void prepare_portaudio_host() {}

#ifdef ORVALIN_PORTAUDIO_WASAPI

struct HostSettings {
  PaWasapiStreamInfo info{};
};

std::shared_ptr<const HostSettings> make_wasapi(bool loopback, bool exclusive) {
  if (loopback || Pa_HostApiTypeIdToHostApiIndex(paWASAPI) < 0) return nullptr;
  auto settings = std::make_shared<HostSettings>();
  settings->info.size = sizeof(PaWasapiStreamInfo);
  settings->info.hostApiType = paWASAPI;
  settings->info.version = 1;
  settings->info.flags = exclusive ? paWinWasapiExclusive : 0;
  return settings;
}

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  if (!request.extra) return open_float_input(stream, request, request.device, nullptr);
  const int device = request.device;
  // WASAPI settings on a device of another host API make PortAudio refuse the stream outright.
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
  PaWasapiStreamInfo wasapi = request.extra->info;
  return open_float_input(stream, request, device, api && api->type == paWASAPI ? &wasapi : nullptr);
}

#else

struct HostSettings {};

std::shared_ptr<const HostSettings> make_wasapi(bool, bool) { return nullptr; }

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  return open_float_input(stream, request, request.device, nullptr);
}

#endif

}  // namespace orvalin::audio
