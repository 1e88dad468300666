#include "launcher/folders.hpp"

#include <cstdlib>

#ifndef ORVALIN_SOURCE_DIR
#error "ORVALIN_SOURCE_DIR must name the source tree (set by the build)"
#endif

namespace orvalin::launcher {
namespace fs = std::filesystem;

Folders resolve_folders(const fs::path& executable, const fs::path& source_dir) {
  Folders f;
  std::error_code ec;
  const fs::path beside = executable.parent_path();
  if (fs::is_directory(beside / "static", ec)) {
    f.exe_dir = beside;
    f.packaged = true;
  } else {
    f.exe_dir = fs::absolute(source_dir, ec);
    if (ec) f.exe_dir = source_dir;
  }
  f.res_dir = f.exe_dir;
  return f;
}

Folders this_run_folders() { return resolve_folders(executable_path(), fs::path(ORVALIN_SOURCE_DIR)); }

fs::path temp_folder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

fs::path pid_file_path() { return temp_folder() / PID_FILE_NAME; }

}  // namespace orvalin::launcher
