/*
 * Ignores thread names and counts hardware threads, taking 1 when the count is unknown.
 */
#include "platform/threads.hpp"

#include <thread>

namespace orvalin::platform {
void set_thread_name(const std::string&) {}

unsigned usable_cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace orvalin::platform
