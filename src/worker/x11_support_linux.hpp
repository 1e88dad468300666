// Xlib set-up shared by the Linux grab and hotkey: thread support, and error handlers that report
// instead of ending the process (Xlib's defaults call exit()).
//
// Each thread uses its own Display connection; errors are recorded per thread.
#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <string>

namespace orvalin::worker::x11 {

// Once per process, before any other Xlib call.
void init();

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
