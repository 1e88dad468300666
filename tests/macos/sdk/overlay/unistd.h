/*
 * Takes the system's own header, then declares four glibc calls again with an attribute that turns
 * any use into a compile error naming what to call on macOS instead.
 */
#include_next <unistd.h>
#ifndef ORVALIN_SDK_UNISTD_H
#define ORVALIN_SDK_UNISTD_H
#include <unavailable.h>
__BEGIN_DECLS
extern int pipe2(int __pipedes[2], int __flags) __THROW ORVALIN_NOT_ON_DARWIN("pipe, then fcntl F_SETFD / F_SETFL");
extern int dup3(int __fd, int __fd2, int __flags) __THROW ORVALIN_NOT_ON_DARWIN("dup2, then fcntl F_SETFD");
extern int execvpe(const char* __file, char* const __argv[], char* const __envp[]) __THROW
    ORVALIN_NOT_ON_DARWIN("posix_spawnp with an environment");
extern int syncfs(int __fd) __THROW ORVALIN_NOT_ON_DARWIN("fsync");
__END_DECLS
#endif
