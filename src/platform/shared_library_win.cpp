/*
 * Wraps LoadLibraryA and GetProcAddress behind plain void pointers.
 */
#include "platform/shared_library.hpp"

#include <windows.h>

namespace orvalin::platform {

void* open_shared_library(const char* file, std::string& error) {
  HMODULE library = LoadLibraryA(file);
  // `error` is written only on failure; on success it keeps whatever the caller had in it.
  if (!library) error = std::string("cannot open ") + file + " (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(library);
}

void* shared_library_symbol(void* library, const char* name) {
  return library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}

}  // namespace orvalin::platform
