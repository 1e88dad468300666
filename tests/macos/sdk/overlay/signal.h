/*
 * Takes glibc's declarations first, then marks three signal calls that Darwin lacks, each with its
 * substitute.
 */
#include_next <signal.h>
#ifndef ORVALIN_SDK_SIGNAL_H
#define ORVALIN_SDK_SIGNAL_H
#include <unavailable.h>
__BEGIN_DECLS
extern int sigtimedwait(const sigset_t* __restrict __set, siginfo_t* __restrict __info,
                        const struct timespec* __restrict __timeout) ORVALIN_NOT_ON_DARWIN("sigwait, sigpending");
extern int sigwaitinfo(const sigset_t* __restrict __set, siginfo_t* __restrict __info)
    ORVALIN_NOT_ON_DARWIN("sigwait");
/* sigqueue can carry a value with the signal; kill cannot. */
extern int sigqueue(__pid_t __pid, int __sig, const union sigval __val) __THROW ORVALIN_NOT_ON_DARWIN("kill");
__END_DECLS
#endif
