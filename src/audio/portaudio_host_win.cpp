// Windows: WASAPI stream settings and loopback capture of a playback endpoint.
//
// PortAudio's WASAPI host lists, for every playback endpoint, a capture twin that records what the
// endpoint plays (`PaWasapi_IsLoopback` is 1 for it, its name is the endpoint's followed by a
// loopback marker). A loopback request on a playback endpoint opens that twin; a request on a twin
// opens it as it is. Without a twin (an older PortAudio) the endpoint itself is opened, which then
// fails as a playback-only device would, and the caller logs that failure.
//
// Loopback capture came with PortAudio 19.7; 19.6 (Debian's, which the Windows build is made from)
// has WASAPI streams but no loopback twins and no `PaWasapi_IsLoopback`. Against 19.6 a loopback
// request gets no WASAPI settings (`make_wasapi(true, ...)` returns null), so system-audio
// selection reports WASAPI loopback unavailable and goes on to Stereo Mix and ASIO; WASAPI
// settings without loopback are still made. The 19.7 header is told apart by a flag it added.
//
// A PortAudio build without the WASAPI host API ships no pa_win_wasapi.h; there `make_wasapi`
// returns null and every device opens as an ordinary input.
#include <windows.h>

#if __has_include(<pa_win_wasapi.h>)
#include <pa_win_wasapi.h>
#define ORVALIN_PORTAUDIO_WASAPI 1
#if defined(paWinWasapiAutoConvert)
#define ORVALIN_PORTAUDIO_WASAPI_LOOPBACK 1
#endif
#endif

#include <string_view>

#include "audio/portaudio_host.hpp"

namespace orvalin::audio {

void prepare_portaudio_host() {}

#ifdef ORVALIN_PORTAUDIO_WASAPI

struct HostSettings {
  PaWasapiStreamInfo info{};
  bool loopback = false;
};

std::shared_ptr<const HostSettings> make_wasapi(bool loopback, bool exclusive) {
  if (Pa_HostApiTypeIdToHostApiIndex(paWASAPI) < 0) return nullptr;
#ifndef ORVALIN_PORTAUDIO_WASAPI_LOOPBACK
  if (loopback) return nullptr;
#endif
  auto settings = std::make_shared<HostSettings>();
  settings->info.size = sizeof(PaWasapiStreamInfo);
  settings->info.hostApiType = paWASAPI;
  settings->info.version = 1;
  settings->info.flags = exclusive ? paWinWasapiExclusive : 0;
  settings->loopback = loopback;
  return settings;
}

namespace {

#ifdef ORVALIN_PORTAUDIO_WASAPI_LOOPBACK
// The loopback twin of a WASAPI playback endpoint, or -1.
int loopback_twin(int endpoint) {
  if (PaWasapi_IsLoopback(endpoint) == 1) return endpoint;
  const PaDeviceInfo* ep = Pa_GetDeviceInfo(endpoint);
  if (!ep || !ep->name) return -1;
  const std::string_view ep_name(ep->name);
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    if (i == endpoint || PaWasapi_IsLoopback(i) != 1) continue;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d || !d->name || d->hostApi != ep->hostApi) continue;
    if (std::string_view(d->name).substr(0, ep_name.size()) == ep_name) return i;
  }
  return -1;
}
#else
int loopback_twin(int) { return -1; }
#endif

}  // namespace

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  if (!request.extra) return open_float_input(stream, request, request.device, nullptr);
  int device = request.device;
  if (request.extra->loopback) {
    if (const int twin = loopback_twin(device); twin >= 0) device = twin;
  }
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
