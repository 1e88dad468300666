#include "worker/parent_watch.hpp"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvalin::worker {

bool end_with_parent() {
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return true;  // not fatal: clean-up still ends it
  // The parent may have gone between our start and the request above.
  return ::getppid() == parent;
}

}  // namespace orvalin::worker
