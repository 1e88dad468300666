// Where the helper lives on Linux, and why macOS system audio is never offered here.
#include <filesystem>
#include <system_error>

#include "audio/helper/mac_system_capture.hpp"
#include "platform/paths.hpp"

namespace orvalin::audio {

namespace fs = std::filesystem;

std::vector<fs::path> helper_candidates() {
  std::vector<fs::path> out;
  const fs::path exe = platform::executable_path();
  if (!exe.empty()) {
    // The program's code is its executable, so the executable's folder is also the code folder.
    const fs::path dir = exe.parent_path();
    out.push_back(dir / HELPER_NAME);
    out.push_back(dir / ".." / "Helpers" / HELPER_NAME);
    out.push_back(dir / ".." / "libexec" / "orvalin" / HELPER_NAME);
  }
#ifdef ORVALIN_LOOPCATCH_BUILD_PATH
  out.emplace_back(ORVALIN_LOOPCATCH_BUILD_PATH);
#endif
  return out;
}

bool native_mac_available() { return false; }

}  // namespace orvalin::audio
