/*
 * Finds the program's own path through dyld and limits a spawned child to descriptors 0 to 2.
 */
#include "worker/spawn_platform.hpp"

#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace orvalin::worker {

std::string own_executable() {
  uint32_t size = 0;
  // With a size of 0 this call only stores the needed length in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  // When links cannot be resolved, the path as dyld gave it still serves.
  if (!::realpath(path.data(), resolved)) return std::string(path.data());
  return resolved;
}

void inherit_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
  // Every descriptor closes on exec, except those named here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
}

}  // namespace orvalin::worker
