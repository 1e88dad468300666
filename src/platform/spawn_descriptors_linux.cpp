/*
 * Uses the closefrom spawn action and pipe2.
 */
#include "platform/spawn_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvalin::platform {

void close_other_descriptors(posix_spawn_file_actions_t& actions, short&) {
  // Actions run in the order added, so earlier redirections can still copy from descriptors above
  // 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

bool make_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace orvalin::platform
