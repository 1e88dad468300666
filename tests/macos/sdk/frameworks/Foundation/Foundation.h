// Foundation: the root class, strings, data, arrays, errors, file handles, the run loop and user
// notifications, as far as this program uses them.
#ifndef ORVALIN_SDK_FOUNDATION_H
#define ORVALIN_SDK_FOUNDATION_H
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>
#include <objc/objc.h>

#ifdef __OBJC__

// Covers the Objective-C ground the other frameworks build on: the integer and enumeration types,
// the nullability macros, NSObject and the value classes. Text reaches a file handle by way of
// NSData, which dataUsingEncoding makes from a string. The nullable results mark conversions that
// can fail, such as bytes that are not valid in the given encoding.
typedef long NSInteger;
// Unsigned, so count - 1 on an empty array wraps round to the largest value.
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;
typedef NSUInteger NSStringEncoding;
#define NSUTF8StringEncoding ((NSStringEncoding)4)
#define NS_ENUM(_type, _name) CF_ENUM(_type, _name)
#define NS_OPTIONS(_type, _name) CF_OPTIONS(_type, _name)
// Lets the compiler check arguments against the format string. Positions start at 1 and leave out
// the hidden self and selector, hence (1, 2) on stringWithFormat.
#define NS_FORMAT_FUNCTION(F, A) __attribute__((format(__NSString__, F, A)))
// Tells ARC that the result points into the receiver, so the receiver is not released too early
// while the pointer is in use.
#define NS_RETURNS_INNER_POINTER __attribute__((objc_returns_inner_pointer))
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")

NS_ASSUME_NONNULL_BEGIN

@class NSData, NSString;

#if __has_feature(objc_arc)
// Under ARC the compiler inserts the reference counting itself, so an explicit retain, release or
// autorelease becomes a compile error.
#define OBJC_ARC_UNAVAILABLE __attribute__((unavailable("not available in automatic reference counting mode")))
#else
#define OBJC_ARC_UNAVAILABLE
#endif

@protocol NSObject
- (BOOL)isEqual:(id)object;
@property(readonly) NSUInteger hash;
- (instancetype)retain OBJC_ARC_UNAVAILABLE;
- (oneway void)release OBJC_ARC_UNAVAILABLE;
- (instancetype)autorelease OBJC_ARC_UNAVAILABLE;
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject> {
  Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
- (void)dealloc;
@end

@interface NSString : NSObject
+ (instancetype)stringWithFormat:(NSString*)format, ... NS_FORMAT_FUNCTION(1, 2);
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
- (nullable instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
- (NSString*)stringByAppendingString:(NSString*)aString;
- (nullable NSData*)dataUsingEncoding:(NSStringEncoding)encoding;
// The bytes belong to the string or its autorelease pool; copy them to keep them longer.
@property(nullable, readonly) const char* UTF8String NS_RETURNS_INNER_POINTER;
// Counts UTF-16 units, not bytes: an accented e stored as one unit has length 1 but takes two
// bytes in UTF-8.
@property(readonly) NSUInteger length;
@end

@interface NSData : NSObject
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length;
@property(readonly) NSUInteger length;
@end

@interface NSArray<__covariant ObjectType> : NSObject
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)cnt;
// Gives nil for an empty array, so no check of count is needed first.
@property(nullable, nonatomic, readonly) ObjectType firstObject;
@property(readonly) NSUInteger count;
@end

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSFileHandle : NSObject
@property(class, readonly, strong) NSFileHandle* fileHandleWithStandardOutput;
@property(class, readonly, strong) NSFileHandle* fileHandleWithStandardError;
- (void)writeData:(NSData*)data;
@end

@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop;
- (void)run;
@end

API_DEPRECATED("Use UserNotifications", macos(10.8, 11.0))
@interface NSUserNotification : NSObject
@property(nullable, copy) NSString* title;
@property(nullable, copy) NSString* subtitle;
@property(nullable, copy) NSString* informativeText;
@end

API_DEPRECATED("Use UserNotifications", macos(10.8, 11.0))
@interface NSUserNotificationCenter : NSObject
@property(class, readonly, strong) NSUserNotificationCenter* defaultUserNotificationCenter;
- (void)deliverNotification:(NSUserNotification*)notification;
@end

#ifdef __cplusplus
extern "C" {
#endif
// Returns nil when no class of that name is loaded, which lets a program test for a class at run
// time.
Class _Nullable NSClassFromString(NSString* aClassName);
#ifdef __cplusplus
}
#endif

NS_ASSUME_NONNULL_END

#endif  // __OBJC__
#endif
