// orvalin-devserver: the development answer server on loopback. See README.md.
#include "devserver.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

void usage() {
  std::cout <<
      "usage: orvalin-devserver [options]\n"
      "  --host ADDRESS        listen address (default 127.0.0.1)\n"
      "  --port N              listen port, 0 for any free one (default 8765)\n"
      "  --ws-token TOKEN      /ws/client needs ?token=TOKEN (or a token from sign-in)\n"
      "  --require-login       /ws/client needs a token from this server's sign-in\n"
      "  --meeting-key KEY     POST /api/meeting/answer needs X-Meeting-Key: KEY\n"
      "                        (default: the DEVSERVER_MEETING_KEY environment variable, if set)\n"
      "  --demo-user NAME:PASSWORD  create this account at start\n"
      "  --answer-delay-ms N   pause between streamed answer pieces (default 40)\n"
      "  --socket-fault MODE   none | refuse | hang | mute (for new /ws/client connections)\n"
      "  --sse-delay-ms N      meeting answer: wait before the first event\n"
      "  --sse-stall-ms N      meeting answer: wait after the first event\n"
      "  --sse-cut             meeting answer: drop the connection after the first event\n"
      "  --sse-status N        meeting answer: answer with this status instead of the stream\n"
      "  --quiet               no per-message lines\n";
}

// Parses a whole decimal string and writes `out` only on success, so a caller's default survives a
// bad value. `errno` is cleared first because `strtol` sets it on overflow but never resets it.
// The `end` checks reject an empty string and trailing text: "80x" stops at the x and fails. Both
// bounds are inclusive.
bool to_long(const std::string& s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno || end == s.c_str() || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failure to start or an exception, and 0 a normal
// stop or `--help`.
int main(int argc, char** argv) {
  using namespace orvalin::devserver;
  DevServerOptions options;
  std::string host = "127.0.0.1";
  long port = 8765;
  SocketFault socket_fault = SocketFault::none;
  SseFault sse;
  // Read before the arguments, so that `--meeting-key` replaces the environment's value.
  if (const char* key = std::getenv("DEVSERVER_MEETING_KEY")) options.meeting_key = key;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option and moves the loop's `i` past it, so the loop
    // doesn't then read the value as an option. Whatever follows is taken as it stands: `--host
    // --quiet` sets the host to "--quiet".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "orvalin-devserver: " << a << " needs a value\n";
        std::exit(2);
      }
      out = argv[++i];
    };
    auto number = [&](long lo, long hi) {
      std::string v;
      value(v);
      long n = 0;
      if (!to_long(v, lo, hi, n)) {
        std::cerr << "orvalin-devserver: bad value for " << a << ": " << v << "\n";
        std::exit(2);
      }
      return n;
    };
    std::string v;
    if (a == "--help" || a == "-h") { usage(); return 0; }
    else if (a == "--host") value(host);
    else if (a == "--port") port = number(0, 65535);
    else if (a == "--ws-token") value(options.ws_token);
    else if (a == "--require-login") options.require_login = true;
    else if (a == "--meeting-key") value(options.meeting_key);
    else if (a == "--demo-user") {
      value(v);
      // Splits at the first colon, so a password may hold colons but a name can't: "ann:x:y" gives
      // the name "ann" and the password "x:y".
      const auto colon = v.find(':');
      if (colon == std::string::npos) { std::cerr << "orvalin-devserver: --demo-user wants NAME:PASSWORD\n"; return 2; }
      options.demo_user = std::make_pair(v.substr(0, colon), v.substr(colon + 1));
    }
    else if (a == "--answer-delay-ms") options.answer_delay = std::chrono::milliseconds(number(0, 60000));
    else if (a == "--socket-fault") {
      value(v);
      bool ok = false;
      socket_fault = parse_socket_fault(v, ok);
      if (!ok) { std::cerr << "orvalin-devserver: --socket-fault wants none, refuse, hang or mute\n"; return 2; }
    }
    else if (a == "--sse-delay-ms") sse.delay = std::chrono::milliseconds(number(0, 600000));
    else if (a == "--sse-stall-ms") sse.stall = std::chrono::milliseconds(number(0, 600000));
    else if (a == "--sse-cut") sse.cut = true;
    else if (a == "--sse-status") sse.status = static_cast<int>(number(200, 599));
    else if (a == "--quiet") options.verbose = false;
    else { std::cerr << "orvalin-devserver: unknown option " << a << "\n"; usage(); return 2; }
  }

  // Signals are taken by this thread alone, through sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before `start_thread`, since a new thread inherits the mask of the one that creates
  // it. With the signals unblocked in some thread, SIGINT or SIGTERM could end the process by
  // default action instead of waiting for `sigwait`.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    DevServer server(options);
    // The faults are in place before the port opens, so that even the first connection meets them.
    server.set_socket_fault(socket_fault);
    server.set_sse_fault(sse);
    std::string error;
    // The cast loses nothing, because `number` has already held the port to 0..65535.
    if (!server.listen(host, static_cast<unsigned short>(port), error)) {
      std::cerr << "orvalin-devserver: cannot listen on " << host << ":" << port << ": " << error << "\n";
      return 1;
    }
    server.start_thread();
    // Prints `server.port()` rather than `port`, which is still 0 when any free port was asked
    // for. `std::endl` flushes, so a script reading the output through a pipe sees the address at
    // once.
    std::cout << "orvalin-devserver listening on http://" << host << ":" << server.port()
              << " (WebSocket ws://" << host << ":" << server.port() << "/ws/client)" << std::endl;
    int sig = 0;
    // Blocks the main thread until SIGINT or SIGTERM arrives; requests are served on the server's
    // own thread meanwhile.
    sigwait(&signals, &sig);
    std::cout << "orvalin-devserver stopping" << std::endl;
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvalin-devserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
