/*
 * Names the calling thread and counts hardware threads, taking 1 when the count is unknown.
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <thread>

namespace orvalin::platform {
void set_thread_name(const std::string& name) { pthread_setname_np(name.c_str()); }

unsigned usable_cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace orvalin::platform
