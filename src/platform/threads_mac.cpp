#include "platform/threads.hpp"

#include <pthread.h>

namespace orvalin::platform {
void set_thread_name(const std::string& name) { pthread_setname_np(name.c_str()); }
}  // namespace orvalin::platform
