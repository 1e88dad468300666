// The library ships inside the application bundle (Frameworks) or comes from Homebrew in a
// development run. Loaded globally so GLib's functions, which live in libvips' dependencies,
// can be looked up too.
#include "worker/vips_library.hpp"

#include <dlfcn.h>

namespace orvalin::worker {

void* open_vips_library(std::string& error) {
  for (const char* name : {"@rpath/libvips.42.dylib", "@executable_path/../Frameworks/libvips.42.dylib",
                           "libvips.42.dylib", "/opt/homebrew/lib/libvips.42.dylib"}) {
    if (void* lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return lib;
  }
  const char* why = dlerror();
  error = std::string("image library not available: ") + (why ? why : "libvips.42.dylib");
  return nullptr;
}

void* find_vips_symbol(void* library, const char* name) {
  if (void* fn = dlsym(library, name)) return fn;
  return dlsym(RTLD_DEFAULT, name);
}

}  // namespace orvalin::worker
