/*
 * Picks folders from the environment and the disk; the file system lookups report through error
 * codes, so a failed one leads to a fallback instead of an exception.
 */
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

fs::path packaged_resource_dir(const fs::path& exe_dir) {
  if (exe_dir.empty()) return {};
  const fs::path candidates[] = {exe_dir, exe_dir / ".." / "share" / "orvalin", exe_dir / ".." / "Resources"};
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // A failed query also answers false, so an unreadable candidate is passed over.
    if (!fs::is_directory(c / "static", ec)) continue;
    fs::path tidy = fs::weakly_canonical(c, ec);
    return ec ? c : tidy;
  }
  return {};
}

}  // namespace orvalin::platform
