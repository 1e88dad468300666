#include "platform/spawn_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvalin::platform {

void close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
  // Every descriptor closes on exec, except those named here.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
}

bool make_cloexec_pipe(int fds[2]) {
  // No pipe2 here: the ends are marked right after, which leaves a short window in which a child
  // spawned by another thread could inherit them.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace orvalin::platform
