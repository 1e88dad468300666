// How the overlay marks a glibc call that Darwin does not have: a use fails to compile with the
// reason. Declared with glibc's own exception specification, so that it also stands when a file
// has asked glibc for the call (_GNU_SOURCE).
#ifndef ORVALIN_SDK_UNAVAILABLE_H
#define ORVALIN_SDK_UNAVAILABLE_H
#include <sys/cdefs.h>
#define ORVALIN_NOT_ON_DARWIN(why) __attribute__((unavailable("not on macOS: " why)))
#endif
