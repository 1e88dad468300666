// The library's DLLs ship beside the executable (the official Windows build's layout).
#include "worker/vips_library.hpp"

#include <windows.h>

namespace orvalin::worker {

void* open_vips_library(std::string& error) {
  // Only the program's own folder and the system folder: never the current directory.
  HMODULE lib = LoadLibraryExW(L"libvips-42.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (!lib) error = "image library not available: libvips-42.dll (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(lib);
}

void* find_vips_symbol(void* library, const char* name) {
  if (FARPROC fn = GetProcAddress(static_cast<HMODULE>(library), name)) return reinterpret_cast<void*>(fn);
  // GObject's and GLib's own functions live in their DLLs, already loaded with libvips.
  for (const wchar_t* dep : {L"libgobject-2.0-0.dll", L"libglib-2.0-0.dll"}) {
    if (HMODULE m = GetModuleHandleW(dep)) {
      if (FARPROC fn = GetProcAddress(m, name)) return reinterpret_cast<void*>(fn);
    }
  }
  return nullptr;
}

}  // namespace orvalin::worker
