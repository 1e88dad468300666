/*
 * Includes glibc's header first, then redeclares three Linux calls with a marker that names what
 * Darwin offers in their place.
 */
#include_next <fcntl.h>
#ifndef ORVALIN_SDK_FCNTL_H
#define ORVALIN_SDK_FCNTL_H
#include <unavailable.h>
__BEGIN_DECLS
extern int fallocate(int __fd, int __mode, __off_t __offset, __off_t __len) ORVALIN_NOT_ON_DARWIN("fcntl F_PREALLOCATE");
extern __ssize_t splice(int __fdin, __off64_t* __offin, int __fdout, __off64_t* __offout, size_t __len,
                        unsigned int __flags) ORVALIN_NOT_ON_DARWIN("read and write");
/* __THROW repeats glibc's exception specification, which C++ requires of a redeclaration. */
extern __ssize_t readahead(int __fd, __off64_t __offset, size_t __count) __THROW ORVALIN_NOT_ON_DARWIN("fcntl F_RDADVISE");
__END_DECLS
#endif
