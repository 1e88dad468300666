/*
 * Decides between the packaged and the development folder layout by looking for packaged resources
 * next to the executable, and names the pid file's place.
 */
#include "launcher/folders.hpp"

#include "platform/paths.hpp"

#ifndef ORVALIN_SOURCE_DIR
#error "ORVALIN_SOURCE_DIR must name the source tree (set by the build)"
#endif

namespace orvalin::launcher {
namespace fs = std::filesystem;

Folders resolve_folders(const fs::path& executable, const fs::path& source_dir) {
  Folders f;
  std::error_code ec;
  const fs::path beside = executable.parent_path();
  if (fs::path resources = platform::packaged_resource_dir(beside); !resources.empty()) {
    f.exe_dir = beside;
    f.res_dir = std::move(resources);
    f.packaged = true;
    return f;
  }
  // No packaged resources were found, so both folders become the source tree. It is made absolute
  // because the launcher later changes its working directory to exe_dir; if that conversion fails,
  // the path stays as the build gave it.
  f.exe_dir = fs::absolute(source_dir, ec);
  if (ec) f.exe_dir = source_dir;
  f.res_dir = f.exe_dir;
  return f;
}

Folders this_run_folders() { return resolve_folders(platform::executable_path(), fs::path(ORVALIN_SOURCE_DIR)); }

fs::path pid_file_path() { return platform::temp_folder() / PID_FILE_NAME; }

}  // namespace orvalin::launcher
