#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <climits>

namespace orvalin::platform {
namespace {
std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}
}  // namespace

OpenFileLimit raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  OpenFileLimit out{as_count(lim.rlim_cur), as_count(lim.rlim_cur)};
  rlim_t target = lim.rlim_max;
#ifdef __APPLE__
  // setrlimit refuses a soft limit above OPEN_MAX for this resource, also when the hard one is higher.
  if (target == RLIM_INFINITY || target > static_cast<rlim_t>(OPEN_MAX)) target = OPEN_MAX;
#endif
  if (target == lim.rlim_cur || (target != RLIM_INFINITY && target < lim.rlim_cur)) return out;
  rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = as_count(target);
  return out;
}

std::uint64_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return as_count(lim.rlim_cur);
}

}  // namespace orvalin::platform
