// The service run on its own, without the launcher (a development convenience): the settings and
// the nearest ".env" upward from the working directory, the service on 0.0.0.0 (or MO_BIND_HOST)
// at CLIENT_PORT, serving on the calling thread until SIGINT or SIGTERM stops it gracefully. No
// port choice, pid file, screenshot worker, tray or menu bar.
#pragma once

namespace orvalin::service {

// The process's exit status: 0 after a graceful stop, 2 for malformed settings, 1 when the
// service cannot listen.
int run_standalone();

}  // namespace orvalin::service
