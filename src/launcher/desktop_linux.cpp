// Linux has neither tray nor menu bar here: the client runs in blocking mode.
#include "launcher/desktop.hpp"
#include "platform/processes.hpp"

namespace orvalin::launcher {

void open_in_browser(const std::string& url) { platform::spawn_detached({"xdg-open", url}); }

void show_message_box(const std::string&, const std::string&) {}

bool run_desktop_mode(const RunContext&) { return false; }

}  // namespace orvalin::launcher
