/*
 * Opens libvips with dlopen and finds its functions by name.
 */
#include "worker/vips_library.hpp"

#include <dlfcn.h>

namespace orvalin::worker {

void* open_vips_library(std::string& error) {
  void* lib = dlopen("libvips.so.42", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    error = std::string("image library not available: ") + (why ? why : "libvips.so.42");
  }
  return lib;
}

// dlsym also searches the library's dependencies, which is how g_free is found.
void* find_vips_symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace orvalin::worker
