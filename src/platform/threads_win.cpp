#include "platform/threads.hpp"

namespace orvalin::platform {
void set_thread_name(const std::string&) {}
}  // namespace orvalin::platform
