// Darwin's posix_spawn extensions: close every descriptor not named (POSIX_SPAWN_CLOEXEC_DEFAULT,
// posix_spawn_file_actions_addinherit_np); glibc's closefrom action is not there.
#include_next <spawn.h>
#ifndef ORVALIN_SDK_SPAWN_H
#define ORVALIN_SDK_SPAWN_H
#include <unavailable.h>
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
__BEGIN_DECLS
extern int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* __actions, int __fd) __THROW;
extern int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* __actions, int __from) __THROW
    ORVALIN_NOT_ON_DARWIN("POSIX_SPAWN_CLOEXEC_DEFAULT");
__END_DECLS
#endif
