// Core Foundation: reference-counted objects, allocators, strings (as a type only), run loops and
// Mach ports as run-loop sources.
#ifndef ORVALIN_SDK_COREFOUNDATION_H
#define ORVALIN_SDK_COREFOUNDATION_H
#include <Availability.h>
#include <MacTypes.h>
#include <TargetConditionals.h>
#include <stddef.h>
#include <stdint.h>

// Enumerations with a fixed type, written `typedef CF_ENUM(type, Name) {...};`: CF_ENUM names a real
// enumeration type, CF_OPTIONS a plain integer type with its flag constants (so that flags combine
// without casts). (The leading typedef then names an unused integer type.)
#define CF_ENUM(_type, _name) _type _name##_underlying_type; enum _name : _type
#define CF_OPTIONS(_type, _name) _type _name; enum : _type

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFMachPort* CFMachPortRef;
typedef CFStringRef CFRunLoopMode;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

CFRunLoopRef CFRunLoopGetCurrent(void);
CFRunLoopRef CFRunLoopGetMain(void);
void CFRunLoopRun(void);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, CFIndex order);
void CFMachPortInvalidate(CFMachPortRef port);

#ifdef __cplusplus
}
#endif
#endif
