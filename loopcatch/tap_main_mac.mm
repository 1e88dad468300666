// loopcatch on macOS: taps the sound of every application (except its own) through
// ScreenCaptureKit and writes it to standard output as 16 kHz mono float32, with status lines on
// standard error. Needs the Screen Recording permission; without it the shareable-content query
// fails and the helper exits with status 2 after one line. Requires macOS 13 (audio capture).
//
// Build with ARC (-fobjc-arc). The buffer handling after the buffer list is fetched is the shared
// TapCore, which the Linux backend drives too.
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <cstdlib>
#include <vector>

#include "tap_core.hpp"

// One status line, written with its line feed in a single write.
static void elog(NSString* message) {
  NSFileHandle* err = [NSFileHandle fileHandleWithStandardError];
  NSData* bytes = [[message stringByAppendingString:@"\n"] dataUsingEncoding:NSUTF8StringEncoding];
  [err writeData:bytes];
}

static NSString* describe(NSError* error) {
  NSString* text = error.localizedDescription;
  return text != nil ? text : @"unknown error";
}

static NSString* line(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

API_AVAILABLE(macos(13.0))
@interface AudioTap : NSObject <SCStreamOutput, SCStreamDelegate>
// Held once capture has started so that the stream stays alive.
@property(nonatomic, strong, nullable) SCStream* stream;
@property(nonatomic, strong, readonly) NSFileHandle* out;
- (void)start;
@end

@implementation AudioTap {
  // The resampler state lives in the core; only the "mo.audio" queue touches it.
  loopcatch::TapCore _core;
  std::vector<loopcatch::AudioBufferView> _views;
  std::vector<float> _samples;
}

- (instancetype)init {
  self = [super init];
  if (self != nil) {
    _stream = nil;
    _out = [NSFileHandle fileHandleWithStandardOutput];
  }
  return self;
}

- (void)start {
  [SCShareableContent
      getShareableContentExcludingDesktopWindows:NO
                             onScreenWindowsOnly:YES
                               completionHandler:^(SCShareableContent* content, NSError* error) {
                                 if (error != nil || content == nil) {
                                   elog([line(loopcatch::PERMISSION_PREFIX)
                                       stringByAppendingString:describe(error)]);
                                   std::exit(loopcatch::EXIT_PERMISSION_OR_CONTENT);
                                 }
                                 [self startWithContent:content];
                               }];
}

- (void)startWithContent:(SCShareableContent*)content {
  SCDisplay* display = content.displays.firstObject;
  if (display == nil) {
    elog(line(loopcatch::NO_DISPLAY_LINE));
    std::exit(loopcatch::EXIT_NO_DISPLAY);
  }

  SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
  [config setCapturesAudio:YES];
  [config setSampleRate:48000];
  [config setChannelCount:2];
  [config setExcludesCurrentProcessAudio:YES];
  [config setWidth:2];
  [config setHeight:2];
  [config setMinimumFrameInterval:CMTimeMake(1, 1)];

  SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
  SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:config delegate:self];

  dispatch_queue_t queue = dispatch_queue_create("mo.audio", NULL);
  NSError* addError = nil;
  // Audio only: no screen output is registered, so video stays at the 2x2, 1 fps minimum and is
  // dropped by the system.
  if (![stream addStreamOutput:self type:SCStreamOutputTypeAudio sampleHandlerQueue:queue error:&addError]) {
    elog([line(loopcatch::START_ERROR_PREFIX) stringByAppendingString:describe(addError)]);
    std::exit(loopcatch::EXIT_START_ERROR);
  }

  [stream startCaptureWithCompletionHandler:^(NSError* startError) {
    if (startError != nil) {
      elog([line(loopcatch::START_ERROR_PREFIX) stringByAppendingString:describe(startError)]);
      std::exit(loopcatch::EXIT_START_ERROR);
    }
    self.stream = stream;
    elog(line(loopcatch::CAPTURE_STARTED_LINE));
  }];
}

// Runs on the serial "mo.audio" queue, one buffer at a time. Any buffer that cannot be read is
// skipped silently and leaves the resampler state as it was.
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  (void)stream;
  if (type != SCStreamOutputTypeAudio) return;
  if (!CMSampleBufferIsValid(sampleBuffer)) return;
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
  if (format == NULL) return;
  const AudioStreamBasicDescription* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (asbd == NULL) return;
  // Only the rate is read: ScreenCaptureKit delivers non-interleaved float32, one buffer per channel.
  const double sourceRate = asbd->mSampleRate > 0 ? asbd->mSampleRate : loopcatch::DEFAULT_SOURCE_SR;

  size_t listSize = 0;
  CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sampleBuffer, &listSize, NULL, 0, NULL, NULL, 0,
                                                          NULL);
  if (listSize < 1) return;
  AudioBufferList* list = static_cast<AudioBufferList*>(malloc(listSize));
  if (list == NULL) return;
  CMBlockBufferRef block = NULL;
  const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      sampleBuffer, NULL, list, listSize, NULL, NULL, kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment,
      &block);
  if (status != noErr) {
    if (block != NULL) CFRelease(block);
    free(list);
    return;
  }

  _views.clear();
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
    _views.push_back({list->mBuffers[i].mData, list->mBuffers[i].mDataByteSize});
  }
  if (!_views.empty()) {
    _core.processBufferList(_views.data(), _views.size(), sourceRate, _samples);
    if (!_samples.empty()) {
      [_out writeData:[NSData dataWithBytes:_samples.data() length:_samples.size() * sizeof(float)]];
    }
  }
  if (block != NULL) CFRelease(block);
  free(list);
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  elog([line(loopcatch::STREAM_STOPPED_PREFIX) stringByAppendingString:describe(error)]);
  std::exit(loopcatch::EXIT_STREAM_STOPPED);
}

@end

int main() {
  @autoreleasepool {
    // The output rate is the compile-time loopcatch::TARGET_SR, fixed before anything runs.
    AudioTap* tap = [[AudioTap alloc] init];
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
      [tap start];
    });
    [[NSRunLoop mainRunLoop] run];
  }
  return 0;
}
