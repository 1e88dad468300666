#include "platform/spawn_descriptors.hpp"

namespace orvalin::platform {

void close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
  // Every descriptor closes on exec, except those named here.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
}

}  // namespace orvalin::platform
