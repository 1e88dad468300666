// AppKit: the application object, events, menus and the menu bar's status items.
#ifndef ORVALIN_SDK_APPKIT_H
#define ORVALIN_SDK_APPKIT_H
#include <Foundation/Foundation.h>

#ifdef __OBJC__
// Declares the AppKit classes needed for a menu bar program: NSStatusBar hands out a status item,
// whose button shows the title and whose menu holds items that send their action to a target.
// Those actions arrive only while NSApplication's run loop is running on the main thread. Pointers
// are nonnull up to the closing macro unless marked otherwise.
NS_ASSUME_NONNULL_BEGIN

typedef CGPoint NSPoint;
#ifdef __cplusplus
extern "C" {
#endif
extern const NSPoint NSZeroPoint;
#ifdef __cplusplus
}
#endif

@class NSGraphicsContext, NSMenu;

@interface NSResponder : NSObject
@end

@interface NSView : NSResponder
@end

@interface NSControl : NSView
@property(getter=isEnabled) BOOL enabled;
@end

@interface NSButton : NSControl
@property(copy) NSString* title;
@end

@interface NSStatusBarButton : NSButton
@end

typedef NS_ENUM(NSUInteger, NSEventType) {
  NSEventTypeApplicationDefined = 15,
};
// These bits equal the Core Graphics masks: shift is 1 << 17, or 0x00020000, the value of
// kCGEventFlagMaskShift.
typedef NS_OPTIONS(NSUInteger, NSEventModifierFlags) {
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
};

// The factory method may return nil, but postEvent takes a nonnull event, so check the result
// before posting it.
@interface NSEvent : NSObject
+ (nullable NSEvent*)otherEventWithType:(NSEventType)type
                               location:(NSPoint)location
                          modifierFlags:(NSEventModifierFlags)flags
                              timestamp:(NSTimeInterval)time
                           windowNumber:(NSInteger)wNum
                                context:(nullable NSGraphicsContext*)unusedPassNil
                                subtype:(short)subtype
                                  data1:(NSInteger)d1
                                  data2:(NSInteger)d2;
@end

typedef NS_ENUM(NSInteger, NSApplicationActivationPolicy) {
  // A regular application has a Dock icon and a menu bar; an accessory has neither but can still
  // show status items.
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
};

// stop only marks the loop to end once an event has been handled. When it is called outside event
// handling, post an application-defined event after it, or run may go on waiting.
@interface NSApplication : NSResponder
@property(class, readonly, strong) __kindof NSApplication* sharedApplication;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)run;
- (void)stop:(nullable id)sender;
- (void)postEvent:(NSEvent*)event atStart:(BOOL)atStart;
@end

#ifdef __cplusplus
extern "C" {
#endif
// Stays nil until sharedApplication is first read, which creates the object.
extern __kindof NSApplication* _Null_unspecified NSApp;
#ifdef __cplusplus
}
#endif

@interface NSMenuItem : NSObject
@property(class, readonly, strong) NSMenuItem* separatorItem;
@property(getter=isEnabled) BOOL enabled;
// The item does not keep its target alive; the owner must, or the target turns nil and the action
// no longer reaches it.
@property(nullable, weak) id target;
@property(nullable) SEL action;
@property(copy) NSString* title;
@end

@interface NSMenu : NSObject
- (instancetype)initWithTitle:(NSString*)title;
// While this is YES the menu works out each item's state itself and overrides a value set through
// enabled.
@property BOOL autoenablesItems;
- (NSMenuItem*)addItemWithTitle:(NSString*)string action:(nullable SEL)selector keyEquivalent:(NSString*)charCode;
- (void)addItem:(NSMenuItem*)newItem;
@end

@interface NSStatusItem : NSObject
@property(nullable, readonly, strong) NSStatusBarButton* button;
@property(nullable, strong) NSMenu* menu;
@end

#define NSVariableStatusItemLength (-1.0)
#define NSSquareStatusItemLength (-2.0)

@interface NSStatusBar : NSObject
@property(class, readonly, strong) NSStatusBar* systemStatusBar;
- (NSStatusItem*)statusItemWithLength:(CGFloat)length;
- (void)removeStatusItem:(NSStatusItem*)item;
@end

NS_ASSUME_NONNULL_END
#endif  // __OBJC__
#endif
