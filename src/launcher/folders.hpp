// Where the client finds itself and keeps its files.
//
// EXE_DIR: the folder of the running executable in a packaged run (one with a "static" folder
// beside the executable), the source tree's root in a development run. RES_DIR (pages, tray icon)
// is EXE_DIR in both. Fixed once at start-up by the main thread; read-only afterwards.
#pragma once
#include <filesystem>

namespace orvalin::launcher {

inline constexpr const char* PID_FILE_NAME = "orvalin-client.pid";
inline constexpr const char* LOG_FILE_NAME = "orvalin.log";

struct Folders {
  std::filesystem::path exe_dir;  // `EXE_DIR`
  std::filesystem::path res_dir;  // `RES_DIR`
  bool packaged = false;
};

// The running executable, absolute (platform file).
std::filesystem::path executable_path();
// The per-user application folder that holds "orvalin.log" (platform file): Windows
// %LOCALAPPDATA%\Orvalin, macOS ~/Library/Application Support/Orvalin, Linux
// $XDG_STATE_HOME/Orvalin or ~/.local/state/Orvalin.
std::filesystem::path user_app_dir();

// Packaged when `executable`'s folder holds "static"; else the development layout at `source_dir`.
Folders resolve_folders(const std::filesystem::path& executable, const std::filesystem::path& source_dir);
// The folders of this run (built-in source tree for development runs).
Folders this_run_folders();

// TMPDIR, TEMP or TMP (the first that is set and not empty), else the system's temporary folder.
std::filesystem::path temp_folder();
// `PID_FILE`: "orvalin-client.pid" in the temporary folder.
std::filesystem::path pid_file_path();

}  // namespace orvalin::launcher
