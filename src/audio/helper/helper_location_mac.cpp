// Where the helper lives on macOS: in the application bundle when packaged, else beside the
// executable.
#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/helper/mac_system_capture.hpp"
#include "platform/paths.hpp"

namespace orvalin::audio {

namespace fs = std::filesystem;

namespace {

// A packaged application runs as <bundle>.app/Contents/MacOS/<program>.
bool in_app_bundle(const fs::path& exe_dir) {
  return exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents" &&
         exe_dir.parent_path().parent_path().extension() == ".app";
}

}  // namespace

std::vector<fs::path> helper_candidates() {
  std::vector<fs::path> out;
  const fs::path exe = platform::executable_path();
  if (exe.empty()) return out;
  const fs::path dir = exe.parent_path();
  if (in_app_bundle(dir)) {
    out.push_back(dir / ".." / "Resources" / HELPER_NAME);
    out.push_back(dir / ".." / "Helpers" / HELPER_NAME);
    out.push_back(dir / HELPER_NAME);
  }
  // The program's code is its executable, so the executable's folder is also the code folder.
  out.push_back(dir / HELPER_NAME);
  out.push_back(dir / ".." / "Helpers" / HELPER_NAME);
  return out;
}

bool native_mac_available() { return helper_path().has_value(); }

}  // namespace orvalin::audio
