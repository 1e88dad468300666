// POSIX threads as Darwin has them: glibc's, with Darwin's own additions, and without glibc's
// two-argument pthread_setname_np (Darwin's names only the calling thread).
#include_next <pthread.h>

#ifndef ORVALIN_SDK_PTHREAD_H
#define ORVALIN_SDK_PTHREAD_H
#include <stdint.h>
#include <time.h>
#ifdef __cplusplus
extern "C" {
#endif
int pthread_setname_np(const char* name);
int pthread_getname_np(pthread_t thread, char* name, size_t size);
int pthread_threadid_np(pthread_t thread, uint64_t* thread_id);
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);
int pthread_main_np(void);
#ifdef __cplusplus
}
#endif
#endif
