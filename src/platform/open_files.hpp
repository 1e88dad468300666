// How many files (sockets included) this process may hold open at once. Every connection of the
// local service costs one, so the service raises the soft limit as far as the system lets it
// before it listens, and keeps some of them free of connections.
#pragma once
#include <cstdint>

namespace orvalin::platform {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found at start
  std::uint64_t now = 0;     // the soft limit in force; 0 when the platform sets none (Windows sockets)
};

// Raises the soft limit to the hard limit (on macOS no further than OPEN_MAX, which the kernel
// refuses to exceed). Never lowers it. Any thread.
OpenFileLimit raise_open_file_limit();

// The soft limit in force; 0 when the platform sets none.
std::uint64_t open_file_limit();

}  // namespace orvalin::platform
