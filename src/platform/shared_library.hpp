// A library opened at run time rather than named by the program (the sound server's client, Xlib,
// WebRTC's audio processing): the program's start does not map and relocate it, and the program
// still runs (without the feature) where it is missing.
#pragma once
#include <string>

namespace orvalin::platform {

// Opens `file` (a file name the system's loader searches for, or a path) once per call; it is never
// closed, so what is taken from it stays valid for the life of the process. Null on failure, with
// the loader's reason in `error`.
void* open_shared_library(const char* file, std::string& error);

// The address of `name` in a library from open_shared_library, or null.
void* shared_library_symbol(void* library, const char* name);

}  // namespace orvalin::platform
