// Version numbers of macOS and the availability markers of Apple's declarations. The minimum
// required is the deployment target the compiler was given (-target arm64-apple-macosNN).
#ifndef ORVALIN_SDK_AVAILABILITY_H
#define ORVALIN_SDK_AVAILABILITY_H

#define __MAC_10_12 101200
#define __MAC_10_13 101300
#define __MAC_10_14 101400
#define __MAC_10_15 101500
#define __MAC_11_0 110000
#define __MAC_12_0 120000
#define __MAC_12_3 120300
#define __MAC_13_0 130000
#define __MAC_13_3 130300
#define __MAC_14_0 140000
#define __MAC_14_4 140400
#define __MAC_15_0 150000

#define __MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#define __MAC_OS_X_VERSION_MAX_ALLOWED __MAC_15_0

// API_AVAILABLE(macos(13.0)) and the like, for one platform (the only one this program has).
#define __ORVALIN_API_AVAILABLE_macos(v) __attribute__((availability(macos, introduced = v)))
#define __ORVALIN_API_DEPRECATED_macos(a, d) __attribute__((availability(macos, introduced = a, deprecated = d)))
#define __ORVALIN_API_UNAVAILABLE_macos __attribute__((availability(macos, unavailable)))
#define API_AVAILABLE(p) __ORVALIN_API_AVAILABLE_##p
#define API_DEPRECATED(message, p) __ORVALIN_API_DEPRECATED_##p
#define API_UNAVAILABLE(p) __ORVALIN_API_UNAVAILABLE_##p
#define __OSX_AVAILABLE(v) __attribute__((availability(macos, introduced = v)))

#endif
