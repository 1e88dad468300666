// What the launcher asks of the desktop (platform files): the browser, the Windows message box,
// and the desktop run mode of this system (menu bar on macOS, tray on Windows, none on Linux).
#pragma once
#include "launcher/run_modes.hpp"

#include <string>

namespace orvalin::launcher {

// Opens `url` in the default browser without waiting for it; failures are ignored. Linux uses
// "xdg-open" when it is installed and silently does nothing otherwise; macOS "open"; Windows the shell.
void open_in_browser(const std::string& url);

// Windows: a modal information box with an OK button and no owner window; it blocks only the
// calling thread. Other systems show nothing.
void show_message_box(const std::string& title, const std::string& text);

// The desktop mode of this system, tried before blocking mode: true after it ran until quit,
// false when it does not apply, is switched off, or failed to start (then blocking mode runs).
bool run_desktop_mode(const RunContext& context);

}  // namespace orvalin::launcher
