// Darwin's headers show everything (POSIX, X/Open, BSD and Darwin's own) unless a program asks for
// strict POSIX; glibc shows ISO C only to a strict -std=c++20. So the same as Darwin by default:
// POSIX 2008, X/Open 7 and the BSD extensions, but never glibc's GNU extensions, which Darwin lacks.
#if !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE)
#define _DEFAULT_SOURCE 1
#define _XOPEN_SOURCE 700
#endif
#include_next <features.h>
