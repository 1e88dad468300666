// The parts of starting a shot process that differ between Linux and macOS.
#pragma once
#include <spawn.h>

#include <string>

namespace orvalin::worker {

// The running program's own file; empty when it cannot be found.
std::string own_executable();

// Makes the child inherit only standard input, output and error (never the lock socket).
void inherit_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

}  // namespace orvalin::worker
