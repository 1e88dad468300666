// dyld(3): the path of the running executable.
#ifndef ORVALIN_SDK_MACH_O_DYLD_H
#define ORVALIN_SDK_MACH_O_DYLD_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// Copies the path into `buf` and returns 0; when `*bufsize` is too small, returns -1 and sets
// `*bufsize` to the size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
#endif
