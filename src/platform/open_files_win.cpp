#include "platform/open_files.hpp"

namespace orvalin::platform {

// Winsock sockets are kernel handles, not C runtime descriptors: no per-process count applies to
// them short of the system's memory.
OpenFileLimit raise_open_file_limit() { return {}; }

std::uint64_t open_file_limit() { return 0; }

}  // namespace orvalin::platform
