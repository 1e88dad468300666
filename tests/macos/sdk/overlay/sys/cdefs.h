// Clang predefines __nonnull as a nullability keyword on Apple targets; glibc uses the name for its
// own attribute macro (defined on the first inclusion only).
#ifndef _SYS_CDEFS_H
#undef __nonnull
#endif
#include_next <sys/cdefs.h>
