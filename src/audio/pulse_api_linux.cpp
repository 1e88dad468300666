/*
 * Resolves the libpulse functions through dlopen and dlsym a single time, then serves every caller
 * from the stored result, whether table or failure text.
 */
#include "audio/pulse_api_linux.hpp"

#include <dlfcn.h>

#include <mutex>

namespace orvalin::audio {

const PulseApi* pulse_api(std::string& error) {
  static std::once_flag once;
  static PulseApi api{};
  static const PulseApi* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // Never closed: capture threads and their callbacks may outlive any one user.
    void* lib = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, which std::string must not be built from.
      const char* why = dlerror();
      failure = std::string("the sound server's client library is not available: ") + (why ? why : "libpulse.so.0");
      return;
    }
    std::string missing;
// Expanded once per listed function; the first absent name is kept for the message.
#define ORVALIN_PULSE_BIND(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, "pa_" #name));      \
  if (!api.name && missing.empty()) missing = "pa_" #name;
    ORVALIN_PULSE_FUNCTIONS(ORVALIN_PULSE_BIND)
#undef ORVALIN_PULSE_BIND
    if (!missing.empty()) {
      failure = "the sound server's client library lacks " + missing;
      return;
    }
    // Reached only with every pointer resolved.
    loaded = &api;
  });
  if (!loaded) error = failure;
  return loaded;
}

}  // namespace orvalin::audio
