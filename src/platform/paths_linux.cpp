#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvalin::platform {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path user_app_dir() {
  // XDG: only an absolute XDG_STATE_HOME counts; logs are state, not configuration or data.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return fs::path(state) / "Orvalin";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "Orvalin";
}

bool running_on_mac() { return false; }

}  // namespace orvalin::platform
