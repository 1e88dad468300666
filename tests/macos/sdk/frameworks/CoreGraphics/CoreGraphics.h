// Core Graphics: geometry and the Quartz event taps (CGEvent.h, CGEventTypes.h).
#ifndef ORVALIN_SDK_COREGRAPHICS_H
#define ORVALIN_SDK_COREGRAPHICS_H
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Beside the geometry types, this declares the path of a keyboard event through a tap:
// CGEventTapCreate returns a Mach port, a run-loop source made from that port delivers events, and
// the callback reads their flags, key code and text. The thread whose run loop holds the source
// must keep running it, or the callback is not called.
typedef double CGFloat;
struct CGPoint {
  CGFloat x;
  CGFloat y;
};
typedef struct CGPoint CGPoint;
struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef struct CGSize CGSize;
struct CGRect {
  CGPoint origin;
  CGSize size;
};
typedef struct CGRect CGRect;

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventTapProxy* CGEventTapProxy;
typedef uint64_t CGEventMask;

// The two disabled values are notices to the callback, not input events. They are too large to
// shift by in CGEventMaskBit and arrive without being asked for; CGEventTapEnable turns the tap on
// again.
typedef CF_ENUM(uint32_t, CGEventType) {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventFlagsChanged = 12,
  kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
  kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};

// Other bits may be set alongside the modifiers, so test with a mask, not for equality. Shift with
// Command is 0x00120000.
typedef CF_OPTIONS(uint64_t, CGEventFlags) {
  kCGEventFlagMaskAlphaShift = 0x00010000,
  kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000,
  kCGEventFlagMaskHelp = 0x00400000,
  kCGEventFlagMaskSecondaryFn = 0x00800000,
  kCGEventFlagMaskNumericPad = 0x00200000,
  kCGEventFlagMaskNonCoalesced = 0x00000100,
};

typedef CF_ENUM(uint32_t, CGEventField) {
  kCGKeyboardEventAutorepeat = 8,
  kCGKeyboardEventKeycode = 9,
  kCGKeyboardEventKeyboardType = 10,
};

typedef CF_ENUM(uint32_t, CGEventTapLocation) {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

typedef CF_ENUM(uint32_t, CGEventTapPlacement) {
  kCGHeadInsertEventTap = 0,
  kCGTailAppendEventTap = 1,
};

// A listen-only tap cannot change or drop events; a default tap can, and holds up input while its
// callback runs.
typedef CF_ENUM(uint32_t, CGEventTapOptions) {
  kCGEventTapOptionDefault = 0,
  kCGEventTapOptionListenOnly = 1,
};

// The cast comes before the shift to make it 64 bits wide. Key down (10), key up (11) and flags
// changed (12) combine to 0x1C00.
#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

// In a default tap, returning the event passes it on and returning null drops it.
typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo);

// Returns null when the tap cannot be made, for example without the user's permission. The caller
// owns the port and must keep userInfo valid while the tap can fire.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);
CGEventFlags CGEventGetFlags(CGEventRef event);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
// Lengths count UTF-16 units, so a character outside the basic plane takes two.
void CGEventKeyboardGetUnicodeString(CGEventRef event, UniCharCount maxStringLength, UniCharCount* actualStringLength,
                                     UniChar* unicodeString);

#ifdef __cplusplus
}
#endif
#endif
