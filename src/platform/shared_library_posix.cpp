/*
 * Wraps dlopen and dlsym, with failures returned as null.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace orvalin::platform {

void* open_shared_library(const char* file, std::string& error) {
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* library = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    error = why ? why : std::string("cannot open ") + file;
  }
  return library;
}

void* shared_library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

}  // namespace orvalin::platform
