/*
 * Answers the path questions for Windows from the module name and the environment.
 */
#include "platform/paths.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

namespace orvalin::platform {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A cut-off name fills the whole buffer, so only a smaller count proves that it fit; otherwise
    // 260 characters become 520, then 1040.
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

fs::path user_app_dir() {
  if (const wchar_t* base = _wgetenv(L"LOCALAPPDATA"); base && *base) return fs::path(base) / L"Orvalin";
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  return fs::path(home && *home ? home : L".") / L"Orvalin";
}

bool running_on_mac() { return false; }

}  // namespace orvalin::platform
