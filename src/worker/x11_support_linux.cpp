/*
 * Loads the X11 client libraries once per process, fills a table of their functions, and opens and
 * closes displays through it. Xlib's error handlers are replaced on loading: protocol errors go
 * into a per-thread slot that ErrorTrap clears and later reads, while a broken connection sets the
 * flag given to open_display(). The table must be loaded before lib() or an ErrorTrap check is
 * used.
 */
#include "worker/x11_support_linux.hpp"

#include "platform/shared_library.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace orvalin::worker::x11 {
namespace {

// One slot per thread, shared by its traps: constructing a second trap clears an error the first
// has not yet checked.
thread_local std::optional<XErrorEvent> t_last_error;

Xlib g_api{};
const Xlib* g_loaded = nullptr;

// Never closed: displays and their callbacks may outlive any one user.
void* open_library(const char* file, std::string& failure) {
  std::string why;
  void* lib = platform::open_shared_library(file, why);
  if (!lib && failure.empty()) failure = "the X11 client library is not available: " + why;
  return lib;
}

int record_error(Display*, XErrorEvent* event) {
  // Keeps the first error, as later ones are often only its consequences.
  if (!t_last_error) t_last_error = *event;
  return 0;
}

// The message is given by the exit handler's flag; Xlib's own "fatal IO error" text would only
// clutter the worker's log.
int quiet_io_error(Display*) { return 0; }

void mark_lost(Display*, void* flag) {
  if (flag) static_cast<std::atomic<bool>*>(flag)->store(true);
}

}  // namespace

const Xlib* load(std::string& why) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    void* x11 = open_library("libX11.so.6", failure);
    void* xi = open_library("libXi.so.6", failure);
    void* xext = open_library("libXext.so.6", failure);
    if (!x11 || !xi || !xext) return;
    std::string missing;
// Each name in the header's lists becomes one lookup: the member gives the pointer type and #name
// the symbol string. The first name not found is kept for the message.
#define ORVALIN_X11_BIND_FROM(lib, name)                                          \
  g_api.name = reinterpret_cast<decltype(g_api.name)>(platform::shared_library_symbol(lib, #name)); \
  if (!g_api.name && missing.empty()) missing = #name;
#define ORVALIN_X11_BIND(name) ORVALIN_X11_BIND_FROM(x11, name)
#define ORVALIN_XI_BIND(name) ORVALIN_X11_BIND_FROM(xi, name)
#define ORVALIN_XSHM_BIND(name) ORVALIN_X11_BIND_FROM(xext, name)
    ORVALIN_X11_FUNCTIONS(ORVALIN_X11_BIND)
    ORVALIN_XI_FUNCTIONS(ORVALIN_XI_BIND)
    ORVALIN_XSHM_FUNCTIONS(ORVALIN_XSHM_BIND)
#undef ORVALIN_XSHM_BIND
#undef ORVALIN_XI_BIND
#undef ORVALIN_X11_BIND
#undef ORVALIN_X11_BIND_FROM
    if (!missing.empty()) {
      failure = "the X11 client library lacks " + missing;
      return;
    }
    // XInitThreads has to run before other Xlib calls, so it comes first.
    g_api.XInitThreads();
    g_api.XSetErrorHandler(record_error);
    g_api.XSetIOErrorHandler(quiet_io_error);
    // Set last, so a failure at an earlier step leaves it null and load() returns null with the
    // stored reason.
    g_loaded = &g_api;
  });
  if (!g_loaded) why = failure;
  return g_loaded;
}

const Xlib& lib() { return *g_loaded; }

Display* open_display(std::string& why, std::atomic<bool>* lost) {
  const Xlib* x = load(why);
  if (!x) return nullptr;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    why = "DISPLAY is not set";
    return nullptr;
  }
  Display* d = x->XOpenDisplay(name);
  if (!d) {
    why = std::string("cannot open X display ") + name;
    return nullptr;
  }
  // Xlib calls mark_lost where it would otherwise exit the process. It keeps the bare `lost`
  // pointer, so the flag must outlive the connection.
  x->XSetIOErrorExitHandler(d, mark_lost, lost);
  return d;
}

void close_display(Display* display, bool lost) {
  if (!display) return;
  if (lost) {
    ::close(ConnectionNumber(display));
    return;
  }
  lib().XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) { t_last_error.reset(); }

bool ErrorTrap::check(std::string& error) {
  // Errors arrive some time after the request that caused them; the round trip makes Xlib deliver
  // them to record_error before the slot is read.
  lib().XSync(display_, False);
  if (!t_last_error) return true;
  char text[256] = {};
  lib().XGetErrorText(display_, t_last_error->error_code, text, sizeof text);
  error = std::string(text) + " (request " + std::to_string(t_last_error->request_code) + "." +
          std::to_string(t_last_error->minor_code) + ")";
  // Emptied so that the next check() on this thread does not report the same error again.
  t_last_error.reset();
  return false;
}

}  // namespace orvalin::worker::x11
