// Where the client finds its pages and keeps its pid file.
//
// `exe_dir` is the folder of the running executable in a packaged run, the source tree's root in
// a development run. `res_dir` (pages, tray icon) is where the package keeps its resources
// (platform::packaged_resource_dir: beside the executable, ../share/orvalin when installed on
// Linux, ../Resources in a macOS bundle), and `exe_dir` in a development run. Fixed once at
// start-up by the main thread; read-only afterwards.
#pragma once
#include <filesystem>

namespace orvalin::launcher {

inline constexpr const char* PID_FILE_NAME = "orvalin-client.pid";
inline constexpr const char* LOG_FILE_NAME = "orvalin.log";

struct Folders {
  std::filesystem::path exe_dir;
  std::filesystem::path res_dir;
  bool packaged = false;
};

// Packaged when platform::packaged_resource_dir finds the resources of `executable`; else the
// development layout at `source_dir`.
Folders resolve_folders(const std::filesystem::path& executable, const std::filesystem::path& source_dir);
// The folders of this run (built-in source tree for development runs).
Folders this_run_folders();

// "orvalin-client.pid" in the temporary folder.
std::filesystem::path pid_file_path();

}  // namespace orvalin::launcher
