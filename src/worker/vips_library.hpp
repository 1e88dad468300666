// Platform part of loading libvips at run time (vips_api.hpp): open the library file, look up
// a function. Kept apart from the library's own headers.
#pragma once
#include <string>

namespace orvalin::worker {

// Null with `error` when the library cannot be loaded.
void* open_vips_library(std::string& error);
void* find_vips_symbol(void* library, const char* name);

}  // namespace orvalin::worker
