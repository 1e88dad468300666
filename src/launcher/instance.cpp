/*
 * Clears the way for a new client: it ends the process an earlier run recorded, then settles on a
 * port, taking the preferred one over from an older copy or moving upwards past a foreign program.
 * The pid file links one run to the next, so the launcher has the old record read here before
 * _write_pidfile replaces it. Processes are ended only after a check that they belong to this
 * program, and a record that cannot be used simply counts as absent.
 */
#include "launcher/instance.hpp"
#include "base/names.hpp"

#include "base/json_text.hpp"
#include "launcher/console.hpp"
#include "launcher/local_http.hpp"
#include "net/listen_option.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvalin::launcher {
namespace fs = std::filesystem;

namespace {
// A whole number as the pid file may hold it: an integer, an integral float, or digit text.
std::optional<long long> whole_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // A larger value would turn negative in the signed result.
    if (v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // Up to 9e15 a double still holds every whole number exactly, so the cast loses nothing:
    // 8000.0 gives 8000, while 8000.5 is refused.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v->is_string()) {
    std::string s(v->get_string());
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Eighteen digits always fit a long long, so stoll below cannot throw for overflow. " +42 " is
    // trimmed to "+42", start is 1 and the result is 42; a lone sign or blank text has no digits
    // and is refused.
    if (s.size() == start || s.size() - start > 18) return std::nullopt;
    if (!std::all_of(s.begin() + static_cast<long>(start), s.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

std::string pid_text(std::optional<platform::Pid> pid) { return pid ? std::to_string(*pid) : "unknown"; }
}  // namespace

PidRecord _read_pidfile(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The size is checked before opening, so an oversized file is never read into memory; a missing
  // file ends here too, through ec.
  if (ec || size > MAX_PID_FILE_BYTES) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto value = parse_json_lenient(text.str());
  if (!value || !value->is_object()) return {};
  const auto pid = whole_number(value->as_object().if_contains("pid"));
  const auto port = whole_number(value->as_object().if_contains("port"));
  // Pid and port stand or fall together: a good pid beside port 0 gives an empty record, so
  // callers never see half of one.
  if (!pid || !port || *pid <= 0 || *port < 1 || *port > 65535) return {};
  return PidRecord{*pid, static_cast<long>(*port)};
}

void _write_pidfile(const fs::path& file, unsigned short port) {
  json::object record;
  record["pid"] = static_cast<std::int64_t>(platform::current_pid());
  record["port"] = port;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << json_text::dumps(record, json_text::Options{.ensure_ascii = true, .spaced = true});
}

void _kill_stale_instance(const fs::path& pid_file) {
  const auto record = _read_pidfile(pid_file);
  // The cheap exclusions come first: no record, this process's own id after reuse, or a process
  // already gone.
  if (!record.pid || *record.pid == platform::current_pid() || !platform::_pid_alive(record.pid)) return;
  if (!platform::_process_names_program(*record.pid)) return;
  say("⚠️  Found a running old instance (pid=" + std::to_string(*record.pid) + ")), terminating it…");
  platform::_terminate_pid(record.pid, platform::TERMINATE_PID_GRACE);
}

bool _port_free(unsigned short port) {
  asio::io_context ioc{1};
  asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
  // The option must be set before bind to influence it. From bind on, ec holds bind's result, and
  // close reports into a separate variable so that it cannot overwrite the answer.
  net::set_listen_address_option(acceptor, ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return !ec;
}

std::optional<json::value> _probe_health(unsigned short port) {
  auto answer = local_get(port, "/health", HEALTH_PROBE_TIMEOUT);
  if (!answer) return std::nullopt;
  return parse_json_lenient(answer->body);
}

bool _is_our_old_instance(unsigned short port, const fs::path& pid_file) {
  // A matching health answer settles the question without looking up processes. An old instance
  // that hangs or does not answer is still recognised below, by the pid that owns the port: first
  // against the pid file, then by its program name.
  if (auto health = _probe_health(port); health && health->is_object()) {
    const auto* app = health->as_object().if_contains("app");
    if (app && app->is_string() && app->get_string() == APP_SIGNATURE) return true;
  }
  const auto owner = platform::_port_owner_pid(port);
  if (!owner) return false;
  const auto record = _read_pidfile(pid_file);
  if (record.pid && *record.pid == *owner) return true;
  return platform::_process_names_program(*owner);
}

unsigned short resolve_port(const PortScan& scan, const fs::path& pid_file) {
  const unsigned short preferred = scan.preferred;
  if (_port_free(preferred)) return preferred;

  if (_is_our_old_instance(preferred, pid_file)) {
    const auto owner = platform::_port_owner_pid(preferred);
    say("⚠️  Port " + std::to_string(preferred) + " used by an old Orvalin (pid=" + pid_text(owner) + ")), taking over…");
    const auto recorded = _read_pidfile(pid_file).pid;
    // The actual holder of the port takes precedence over the recorded pid, which serves only when
    // the owner cannot be found.
    const auto target = owner ? owner : recorded;
    // Never this process itself, whatever a stale record says.
    if (target && *target != platform::current_pid()) platform::_terminate_pid(target, scan.terminate_grace);
    // Checking before each pause means a port released at once costs no wait. With the defaults,
    // 20 pauses of 300 ms give the old process about 6 seconds before the scan starts.
    for (int i = 0; i < PORT_RELEASE_CHECKS; ++i) {
      if (_port_free(preferred)) {
        say("✅ Took over port " + std::to_string(preferred));
        return preferred;
      }
      std::this_thread::sleep_for(scan.release_pause);
    }
    say("⚠️  Old instance didn't release the port in time, using another");
  } else {
    say("⚠️  Port " + std::to_string(preferred) + " used by another program, using another");
  }

  // The scan never leaves the range of ports.
  const long last = std::min<long>(static_cast<long>(preferred) + std::max<long>(scan.span, 0), 65535);
  // The counter is a long so that it can pass 65535 without wrapping to 0. Preferred 8000 with
  // span 10 tries 8001 to 8010; preferred 65530 stops at 65535; preferred 65535 tries nothing.
  for (long p = static_cast<long>(preferred) + 1; p <= last; ++p) {
    if (_port_free(static_cast<unsigned short>(p))) {
      say("✅ Auto-selected free port " + std::to_string(p));
      return static_cast<unsigned short>(p);
    }
  }
  say("⚠️  " + std::to_string(preferred) + "~" + std::to_string(last) + " all busy, still trying " +
      std::to_string(preferred));
  return preferred;
}

}  // namespace orvalin::launcher
