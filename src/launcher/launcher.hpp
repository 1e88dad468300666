// The entry of the `Orvalin` executable: early set-up, the worker role, and the client start-up
// sequence (one instance, port, banner, pid file, clean-up hooks, worker child, phone address,
// popup) followed by one run mode until the user quits.
//
// Threading: the main thread does all of this; only the popup and a desktop mode's server run on
// other threads. The environment is written only here, before the server and the worker start.
#pragma once
#include <string>

namespace orvalin::launcher {

// Settings the launcher reads (after the ".env" beside the executable).
struct LauncherSettings {
  unsigned short default_port = 8000;  // CLIENT_PORT
  long port_scan_span = 10;            // MO_PORT_SCAN_SPAN
  std::string server_ws_url;           // SERVER_WS_URL, for display
  std::string bind_host = "0.0.0.0";   // MO_BIND_HOST: the address the local service listens on
};

// Reads the settings; throws env::SettingError for a present but malformed value.
LauncherSettings read_launcher_settings();

// The whole program: returns the process's exit status (or ends it by a received signal).
int launcher_main(int argc, char** argv);

}  // namespace orvalin::launcher
