#include <dlfcn.h>

#include <optional>
#include <string>

#include "audio/helper/mac_permissions.hpp"
#include "base/log.hpp"
#include "platform/processes.hpp"

namespace orvalin::audio {

namespace {

using AccessFn = bool (*)();

// Loaded afresh by each call; the system hands back the library that is already loaded.
void* _cg() { return ::dlopen(CG_PATH, RTLD_LAZY | RTLD_LOCAL); }

std::string dl_error_text() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

// Calls the named CoreGraphics function; nullopt with `error` set when it cannot be reached.
std::optional<bool> call_cg(const char* symbol, std::string& error) {
  void* lib = _cg();
  if (lib == nullptr) {
    error = dl_error_text();
    return std::nullopt;
  }
  auto fn = reinterpret_cast<AccessFn>(::dlsym(lib, symbol));
  if (fn == nullptr) {
    error = dl_error_text();
    return std::nullopt;
  }
  return fn();
}

}  // namespace

bool screen_recording_granted() {
  std::string error;
  if (auto granted = call_cg("CGPreflightScreenCaptureAccess", error)) return *granted;
  log::warning("CGPreflightScreenCaptureAccess failed: " + error);
  return true;
}

bool request_screen_recording() {
  std::string error;
  if (auto granted = call_cg("CGRequestScreenCaptureAccess", error)) return *granted;
  log::warning("CGRequestScreenCaptureAccess failed: " + error);
  return false;
}

void open_screen_recording_settings() {
  if (!platform::spawn_detached({"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"})) {
    log::warning("open Screen Recording settings failed");
  }
}

}  // namespace orvalin::audio
