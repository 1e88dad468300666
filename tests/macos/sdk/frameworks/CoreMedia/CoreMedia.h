// Core Media: times, and the sample buffers that carry captured audio (CMTime.h, CMSampleBuffer.h,
// CMFormatDescription.h).
#ifndef ORVALIN_SDK_COREMEDIA_H
#define ORVALIN_SDK_COREMEDIA_H
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// A captured sample buffer is read in two steps: its format description leads to the
// AudioStreamBasicDescription that says how to interpret the samples, and the audio buffer list
// then points at the samples themselves. Either lookup may return null, so check both before
// reading a format.
typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;
// The time in seconds is value / timescale: CMTimeMake(1, 30) is one thirtieth of a second.
CMTime CMTimeMake(int64_t value, int32_t timescale);

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;

enum { kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment = (1L << 0) };

Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf);
CMFormatDescriptionRef _Nullable CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
const AudioStreamBasicDescription* _Nullable CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc);
// The list varies in length: one buffer takes 24 bytes on a 64-bit target, two take 40. A call
// with a null list reports the size needed. The caller must release the block buffer, and mData
// stays valid only while it is held.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sbuf, size_t* _Nullable bufferListSizeNeededOut, AudioBufferList* _Nullable bufferListOut,
    size_t bufferListSize, CFAllocatorRef _Nullable blockBufferStructureAllocator,
    CFAllocatorRef _Nullable blockBufferBlockAllocator, uint32_t flags, CMBlockBufferRef _Nullable* _Nullable blockBufferOut);

#ifdef __cplusplus
}
#endif
#endif
