// The umbrella of Core Graphics' event services for programs without AppKit.
#ifndef ORVALIN_SDK_APPLICATIONSERVICES_H
#define ORVALIN_SDK_APPLICATIONSERVICES_H
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#endif
