// Linux: no host-specific stream settings; ALSA's and JACK's enumeration chatter is kept off
// standard error, where it would land in the client's log.
#include <dlfcn.h>

#include <cstdarg>

#include "audio/portaudio/portaudio_host.hpp"

namespace orvalin::audio {
namespace {

void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using SetAlsaErrorHandler = int (*)(AlsaErrorHandler);

void quiet_jack_message(const char*) {}
using JackMessageHandler = void (*)(const char*);
using SetJackMessageHandler = void (*)(JackMessageHandler);

}  // namespace

struct HostSettings {};

void prepare_portaudio_host() {
  // PortAudio probes every ALSA card and plugin at initialisation; on machines without some of them
  // ALSA prints dozens of lines into the client's log each time a device list is taken. ALSA is
  // already loaded through PortAudio, so its handler is looked up rather than linked.
  static const auto set_handler =
      reinterpret_cast<SetAlsaErrorHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"));
  if (set_handler) set_handler(&quiet_alsa_error);
  // Likewise JACK, which reports a missing JACK server (the usual case on a desktop) in six lines.
  for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set_jack = reinterpret_cast<SetJackMessageHandler>(dlsym(RTLD_DEFAULT, setter))) {
      set_jack(&quiet_jack_message);
    }
  }
}

std::shared_ptr<const HostSettings> make_wasapi(bool, bool) { return nullptr; }

PaError open_input_stream(PaStream** stream, const InputStreamRequest& request) {
  return open_float_input(stream, request, request.device, nullptr);
}

}  // namespace orvalin::audio
