// ScreenCaptureKit (macOS 12.3; audio capture from macOS 13): shareable content, filters, stream
// configuration and the stream with its output and delegate protocols.
#ifndef ORVALIN_SDK_SCREENCAPTUREKIT_H
#define ORVALIN_SDK_SCREENCAPTUREKIT_H
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

#ifdef __OBJC__
// Capture runs through a chain of asynchronous steps: fetch the shareable content, build a filter
// from one of its displays, create a stream from the filter and a configuration, add outputs, then
// start. Completion handlers report failure through a non-nil error, and addStreamOutput returns
// NO and fills its error argument. Samples then arrive on the queue given with the output, while a
// later unexpected stop is reported to the delegate.
NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE(macos(12.3))
@interface SCDisplay : NSObject
@property(readonly) NSInteger width;
// Display sizes are in points, whereas the stream configuration's are in pixels, so the two differ
// on a Retina display.
@property(readonly) NSInteger height;
@end

API_AVAILABLE(macos(12.3))
@interface SCWindow : NSObject
@end

API_AVAILABLE(macos(12.3))
@interface SCShareableContent : NSObject
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:(void (^)(SCShareableContent* _Nullable shareableContent,
                                                             NSError* _Nullable error))completionHandler;
@property(readonly) NSArray<SCDisplay*>* displays;
@property(readonly) NSArray<SCWindow*>* windows;
@end

API_AVAILABLE(macos(12.3))
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@end

API_AVAILABLE(macos(12.3))
@interface SCStreamConfiguration : NSObject
@property(assign) size_t width;
@property(assign) size_t height;
// Sets a lower bound on the time between frames, and so an upper bound on their rate:
// CMTimeMake(1, 30) allows at most 30 frames a second.
@property(assign) CMTime minimumFrameInterval;
// Newer than the class, so with a deployment target below 13.0 the audio properties need an
// availability check of their own.
@property(assign) BOOL capturesAudio API_AVAILABLE(macos(13.0));
@property(assign) NSInteger sampleRate API_AVAILABLE(macos(13.0));
@property(assign) NSInteger channelCount API_AVAILABLE(macos(13.0));
// Keeps the program's own sound out of the capture, which avoids feedback when it plays audio.
@property(assign) BOOL excludesCurrentProcessAudio API_AVAILABLE(macos(13.0));
@end

typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio API_AVAILABLE(macos(13.0)) = 1,
};

// The protocols below name SCStream before its interface appears.
@class SCStream;

// One object can be added for both screen and audio, so the method must check type before reading
// the buffer. Retain the buffer to use it after the method returns.
API_AVAILABLE(macos(12.3))
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end

API_AVAILABLE(macos(12.3))
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

API_AVAILABLE(macos(12.3))
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
#endif  // __OBJC__
#endif
