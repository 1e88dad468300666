/*
 * Answers the path questions for macOS from the dynamic loader, the environment and the password
 * database.
 */
#include "platform/paths.hpp"

#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvalin::platform {
namespace fs = std::filesystem;

fs::path executable_path() {
  uint32_t size = 0;
  // With no buffer the call only stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  // canonical resolves symbolic links; if that fails, the loader's own path is returned.
  fs::path p = fs::canonical(fs::path(buf.data()), ec);
  return ec ? fs::path(buf.data()) : p;
}

fs::path user_app_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return fs::path(home && *home ? home : "/tmp") / "Library" / "Application Support" / "Orvalin";
}

bool running_on_mac() { return true; }

}  // namespace orvalin::platform
