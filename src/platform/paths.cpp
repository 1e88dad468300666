#include "platform/paths.hpp"

#include <cstdlib>

namespace orvalin::platform {
namespace fs = std::filesystem;

fs::path temp_folder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

}  // namespace orvalin::platform
