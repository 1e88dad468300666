/*
 * Fills one table of libpulse function pointers at run time, on the first call, and gives later
 * callers the same table or the same failure text.
 */
#include "audio/pulse/pulse_api_linux.hpp"

#include "platform/shared_library.hpp"

#include <mutex>

namespace orvalin::audio {

const PulseApi* pulse_api(std::string& error) {
  static std::once_flag once;
  static PulseApi api{};
  static const PulseApi* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // Never closed: capture threads and their callbacks may outlive any one user.
    std::string why;
    void* lib = platform::open_shared_library("libpulse.so.0", why);
    if (!lib) {
      failure = "the sound server's client library is not available: " + why;
      return;
    }
    // Keeps just the first absent symbol, which is enough for the message.
    std::string missing;
#define ORVALIN_PULSE_BIND(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(platform::shared_library_symbol(lib, "pa_" #name)); \
  if (!api.name && missing.empty()) missing = "pa_" #name;
    ORVALIN_PULSE_FUNCTIONS(ORVALIN_PULSE_BIND)
#undef ORVALIN_PULSE_BIND
    if (!missing.empty()) {
      failure = "the sound server's client library lacks " + missing;
      return;
    }
    // Set last, so no caller receives a table with a null entry.
    loaded = &api;
  });
  // On success the caller's string is left untouched.
  if (!loaded) error = failure;
  return loaded;
}

}  // namespace orvalin::audio
