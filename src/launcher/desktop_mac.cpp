#include "launcher/desktop.hpp"
#include "platform/processes.hpp"

namespace orvalin::launcher {

void open_in_browser(const std::string& url) { platform::spawn_detached({"open", url}); }

// macOS shows no box at start-up: the menu-bar item is the visible sign that the client runs.
void show_message_box(const std::string&, const std::string&) {}

}  // namespace orvalin::launcher
