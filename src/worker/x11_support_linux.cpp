#include "worker/x11_support_linux.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace orvalin::worker::x11 {
namespace {

thread_local std::optional<XErrorEvent> t_last_error;

int record_error(Display*, XErrorEvent* event) {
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

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

Display* open_display(std::string& why, std::atomic<bool>* lost) {
  init();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    why = "DISPLAY is not set";
    return nullptr;
  }
  Display* d = XOpenDisplay(name);
  if (!d) {
    why = std::string("cannot open X display ") + name;
    return nullptr;
  }
  XSetIOErrorExitHandler(d, mark_lost, lost);
  return d;
}

void close_display(Display* display, bool lost) {
  if (!display) return;
  if (lost) {
    ::close(ConnectionNumber(display));
    return;
  }
  XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) { t_last_error.reset(); }

bool ErrorTrap::check(std::string& error) {
  XSync(display_, False);
  if (!t_last_error) return true;
  char text[256] = {};
  XGetErrorText(display_, t_last_error->error_code, text, sizeof text);
  error = std::string(text) + " (request " + std::to_string(t_last_error->request_code) + "." +
          std::to_string(t_last_error->minor_code) + ")";
  t_last_error.reset();
  return false;
}

}  // namespace orvalin::worker::x11
