#include "service/standalone.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "service/service.hpp"

#include <csignal>
#include <cstdio>
#include <string>

namespace orvalin::service {

int run_standalone() {
#ifdef SIGPIPE
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  ServiceServer::Options options;
  try {
    options.settings = Settings::from_environment();
  } catch (const env::SettingError& e) {
    log::error(std::string("❌ Cannot start: ") + e.what());
    return 2;
  }
  const long port = options.settings->client_port;
  if (port < 1 || port > 65535) {
    log::error("❌ Cannot start: CLIENT_PORT must be a port number from 1 to 65535, got " + std::to_string(port));
    return 2;
  }
  // MO_BIND_HOST narrows the interfaces, as it does for the launcher (tests keep to loopback).
  options.address = env::get_or("MO_BIND_HOST", "0.0.0.0");
  options.port = static_cast<unsigned short>(port);
  options.handle_signals = true;
  ServiceServer server(std::move(options));
  std::string error;
  if (!server.open(error)) {
    log::error("❌ Local service failed to start on port " + std::to_string(port) + ": " + error);
    return 1;
  }
  // The pairing key goes to the console only, as the launcher does it; a phone needs it.
  std::printf("📱 Phone access: %s\n", server.service()->lan_url("", true).c_str());
  std::fflush(stdout);
  server.run();
  return 0;
}

}  // namespace orvalin::service
