// Names the calling thread, as debuggers and `top -H` show it. Linux keeps 15 bytes of the name;
// Windows builds leave threads unnamed. Any thread.
//
// usable_cores: the cores this process may run on (on Linux its CPU affinity, so a process pinned
// with taskset sizes its thread pools to the cores it was given); at least 1. Any thread.
#pragma once
#include <string>

namespace orvalin::platform {
void set_thread_name(const std::string& name);
unsigned usable_cores();
}  // namespace orvalin::platform
