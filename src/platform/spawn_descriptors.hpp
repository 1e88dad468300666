// What differs between Linux and macOS in handling descriptors around a spawn (used by the POSIX
// process file only).
#pragma once
#include <spawn.h>

namespace orvalin::platform {

// Adds to `actions` / `flags` what closes every descriptor above standard error in the child.
// Called after the standard streams' own redirections have been added.
void close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags);

// A pipe whose two ends close on exec, set atomically where the system can (Linux), so a child
// spawned by another thread at the same moment never inherits them. False with errno set.
bool make_cloexec_pipe(int fds[2]);

}  // namespace orvalin::platform
