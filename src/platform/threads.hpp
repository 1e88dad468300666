// Names the calling thread, as debuggers and `top -H` show it. Linux keeps 15 bytes of the name;
// Windows builds leave threads unnamed.
#pragma once
#include <string>

namespace orvalin::platform {
void set_thread_name(const std::string& name);
}  // namespace orvalin::platform
