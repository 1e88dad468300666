/*
 * Finds the program's own path through /proc and closes descriptors from 3 upwards in the child.
 */
#include "worker/spawn_platform.hpp"

#include <unistd.h>

#include <climits>

namespace orvalin::worker {

std::string own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

void inherit_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace orvalin::worker
