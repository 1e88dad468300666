// The Objective-C basics that are not compiler built-ins (id, Class and SEL are).
#ifndef ORVALIN_SDK_OBJC_OBJC_H
#define ORVALIN_SDK_OBJC_OBJC_H
#ifdef __OBJC__
typedef bool BOOL;
#define YES __objc_yes
#define NO __objc_no
#ifdef __cplusplus
#define nil nullptr
#define Nil nullptr
#else
#define nil ((void*)0)
#define Nil ((void*)0)
#endif
#endif
#endif
