/*
 * Names threads through pthreads and counts cores from the affinity mask.
 */
#include "platform/threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace orvalin::platform {
// pthread_setname_np rejects a longer name with ERANGE instead of cutting it.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace orvalin::platform
