// Xlib set-up shared by the Linux grab and hotkey: the client libraries, thread support, and error
// handlers that report instead of ending the process (Xlib's defaults call exit()).
//
// The libraries (Xlib, XInput2, MIT-SHM) are opened by the first open_display() rather than when
// the program starts: the client role, which never talks to the X server, then does not map them.
// Each thread uses its own Display connection; errors are recorded per thread.
#pragma once
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <string>

namespace orvalin::worker::x11 {

// The functions the grab and the hotkey call, by library; each member bears the function's name.
#define ORVALIN_X11_FUNCTIONS(X)                                                                                   \
  X(XInitThreads) X(XSetErrorHandler) X(XSetIOErrorHandler) X(XOpenDisplay) X(XSetIOErrorExitHandler)             \
  X(XCloseDisplay) X(XSync) X(XFlush) X(XNoOp) X(XPending) X(XNextEvent) X(XGetEventData) X(XFreeEventData)       \
  X(XGetErrorText) X(XQueryExtension) X(XGetWindowAttributes) X(XGetImage) X(XkbQueryExtension)                    \
  X(XkbSelectEvents) X(XkbGetMap) X(XkbFreeKeyboard) X(XkbGetState) X(XkbTranslateKeyCode)
#define ORVALIN_XI_FUNCTIONS(X) X(XIQueryVersion) X(XISelectEvents)
#define ORVALIN_XSHM_FUNCTIONS(X) \
  X(XShmQueryExtension) X(XShmCreateImage) X(XShmAttach) X(XShmDetach) X(XShmGetImage)

struct Xlib {
#define ORVALIN_X11_MEMBER(name) decltype(&::name) name;
  ORVALIN_X11_FUNCTIONS(ORVALIN_X11_MEMBER)
  ORVALIN_XI_FUNCTIONS(ORVALIN_X11_MEMBER)
  ORVALIN_XSHM_FUNCTIONS(ORVALIN_X11_MEMBER)
#undef ORVALIN_X11_MEMBER
};

// The loaded libraries, or null with `why` (not installed, or lacking a function); Xlib's thread
// support and the error handlers are set up on the way. The answer of the first call is kept.
const Xlib* load(std::string& why);

// The loaded libraries; only after a successful open_display() (or load()).
const Xlib& lib();

// Opens the display named by DISPLAY; null with `why` when unset or unreachable. When the
// connection later breaks, `*lost` (if given) is set instead of the process exiting.
Display* open_display(std::string& why, std::atomic<bool>* lost = nullptr);

// Closes the connection. After a lost connection Xlib's own close would wait for ever on the
// dead connection's lock, so then only the socket is closed and the small client state is left.
void close_display(Display* display, bool lost);

// Collects protocol errors raised by this thread's requests between construction and check().
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  // Waits for the server to process every request so far; false with the error text if one failed.
  bool check(std::string& error);

 private:
  Display* display_;
};

}  // namespace orvalin::worker::x11
