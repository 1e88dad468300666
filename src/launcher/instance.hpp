// One client per user and a port it can bind: the pid file, ending an earlier instance, and the
// choice of port with takeover of a port held by an earlier instance.
//
// Runs once on the main thread during start-up, before any server or child exists; blocking waits
// and external commands are fine here. Nothing here throws: a failed probe, command or file access
// becomes "no answer" and the algorithm goes on with what it has. Console lines go to `say`.
#pragma once
#include "platform/processes.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvalin::launcher {

// The "app" the local service reports in "/health"; it tells an earlier instance apart.
inline constexpr const char* APP_SIGNATURE = "Orvalin";

inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{1000};
inline constexpr int PORT_RELEASE_CHECKS = 20;
inline constexpr std::chrono::milliseconds PORT_RELEASE_PAUSE{300};
// Bound on a pid file worth reading; anything larger is not ours.
inline constexpr std::uintmax_t MAX_PID_FILE_BYTES = 4096;

struct PidRecord {
  std::optional<platform::Pid> pid;
  std::optional<long> port;
};

// Reads `{"pid": N, "port": P}`; a missing, unreadable, non-JSON file, or members that are not
// whole numbers (a positive pid, a port 1..65535) count as no record: both absent.
PidRecord _read_pidfile(const std::filesystem::path& file);
// Writes this process's id and `port` in that form, without a line break; failures are ignored.
void _write_pidfile(const std::filesystem::path& file, unsigned short port);

// Ends a live earlier instance named in the pid file: never this process, and only while the pid
// still names this program (a pid recycled by another program is left alone).
void _kill_stale_instance(const std::filesystem::path& pid_file);

// Whether a TCP socket with SO_REUSEADDR can bind 0.0.0.0:`port` (a live listener makes it busy,
// connections in TIME_WAIT do not).
bool _port_free(unsigned short port);
// GET /health on 127.0.0.1:`port` with the 1 s time-out; the JSON value, or nullopt.
std::optional<boost::json::value> _probe_health(unsigned short port);
// Whether the holder of `port` is an earlier instance of this program.
bool _is_our_old_instance(unsigned short port, const std::filesystem::path& pid_file);

struct PortScan {
  unsigned short preferred = 8000;
  long span = 10;
  std::chrono::milliseconds release_pause = PORT_RELEASE_PAUSE;
  std::chrono::milliseconds terminate_grace = platform::TERMINATE_PID_GRACE;
};

// `resolve_port`: the preferred port when free; else takes it over from an earlier instance;
// else the first free port of the span above it; else the preferred port (the server then reports
// its bind error).
unsigned short resolve_port(const PortScan& scan, const std::filesystem::path& pid_file);

}  // namespace orvalin::launcher
