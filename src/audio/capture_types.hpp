// Types shared by every capture source and the voice pipeline.
//
// A capture source produces `CaptureFrame`s into a `FrameQueue` from a thread of its own; the voice
// pump is the queue's only consumer. The queue and an atomic stop flag are the only state shared
// between capture threads and the service's event loop.
#pragma once
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orvalin::audio {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int FRAME_MS = 10;
inline constexpr int FRAME_SAMPLES = SAMPLE_RATE * FRAME_MS / 1000;  // 160
inline constexpr std::size_t FRAME_FLOAT_BYTES = FRAME_SAMPLES * 4;  // 640
inline constexpr std::size_t FRAME_PCM_BYTES = FRAME_SAMPLES * 2;    // 320
// Fragments when frames only go into the meeting buffer, and the largest a capture accepts.
inline constexpr int MEETING_FRAGMENT_MS = 50;
// Fragments when frames stream to the answer server: two frames per wake-up of the capture and of
// the pump, the first of them held back by one frame (10 ms) at most.
inline constexpr int SERVER_FRAGMENT_MS = 20;
inline constexpr int MAX_FRAGMENT_MS = 200;

// One element of the capture queue: (source name, little-endian float32 mono 16 kHz samples).
struct CaptureFrame {
  std::string source;
  std::string samples;  // byte string; 640 bytes from every source in practice
  // When the frame's first sample was heard, as near as the source can tell (the end of the
  // piece it came in, less the frames after it); unset when the source cannot tell. Two sources
  // heard at once are lined up by it.
  std::chrono::steady_clock::time_point captured{};
};

// Device configuration chosen by device selection and opened by a capture source.
struct AudioDeviceConfig {
  std::optional<int> device;      // PortAudio device index
  int channels = 1;
  std::optional<double> samplerate;  // absent or 0: the device's default
  bool loopback = false;          // an output's sound: Windows WASAPI loopback; Linux a sink's monitor
  std::optional<std::string> name;   // display name; readers show "Unknown" when absent
  bool native_mac = false;        // system audio through the helper program
  std::string hostapi;            // host API name, informational
  std::optional<std::string> device_name;  // the source recorded by the helper or the sound server
  bool sound_server = false;      // Linux: recorded straight from the sound server, source `device_name`
  // Windows: recorded by the program's own WASAPI capture from the endpoint whose id is
  // `device_name` (absent: the default output, or with `loopback` false the default input, followed
  // as the user changes it); `loopback` records what an output plays.
  bool wasapi = false;
  // How much audio the device hands over at once, a whole number of frames: one frame, so each
  // leaves as soon as it is complete, unless nothing waits on them (meeting mode). The sound-server
  // capture honours it; PortAudio streams always deliver one frame per callback.
  int fragment_ms = FRAME_MS;
  std::string display_name() const { return name ? *name : "Unknown"; }
};

// Thread-safe bounded FIFO: any number of producers, one consumer (the pump).
// A push holds the mutex only for the push itself. When the consumer falls behind by more than
// `capacity` frames (2 s by default), each push drops the oldest frame: what is heard late is worth
// less than what is heard now, and memory stays flat while the consumer is stuck.
class FrameQueue {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 2 * 1000 / FRAME_MS;  // 2 s of 10 ms frames

  explicit FrameQueue(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity > 0 ? capacity : 1) {}

  void push(CaptureFrame frame) { push_all(std::span<CaptureFrame>(&frame, 1)); }
  // Several frames under one lock and with one wake-up, so a consumer woken by the first finds
  // them all (the frames are moved from).
  void push_all(std::span<CaptureFrame> frames) {
    if (frames.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (CaptureFrame& frame : frames) {
        if (frames_.size() >= capacity_) {
          frames_.pop_front();
          ++dropped_;
        }
        frames_.push_back(std::move(frame));
      }
    }
    cv_.notify_one();
    if (notify_) notify_();
  }
  std::optional<CaptureFrame> try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    CaptureFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // Blocks up to `timeout` for a frame.
  std::optional<CaptureFrame> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
    CaptureFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::size_t capacity() const { return capacity_; }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  // Frames dropped for want of room since the last call (the consumer reports them).
  std::size_t take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
  }
  // Called after every push, from the producer's thread (used to wake the event loop).
  // Set once before any producer starts.
  void set_notify(std::function<void()> notify) { notify_ = std::move(notify); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CaptureFrame> frames_;
  std::size_t dropped_ = 0;
  std::function<void()> notify_;
};

// The contract of every capture source (sound-server source, PortAudio device, WASAPI endpoint,
// system-audio helper).
// start() returns at once; frames then arrive from the source's own thread. stop() returns at once
// and no further frame is queued after it (the helper-backed source may still put one). Failures
// are only logged. A source object is started once.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual const std::string& source_name() const = 0;
  // Why the source has stopped delivering for good, once it has; sources that cannot tell say nothing.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
  // What the pages should know about a source that still delivers, such as a chosen device gone
  // and the default one recorded instead; sources that never change their device say nothing.
  virtual std::optional<std::string> notice() const { return std::nullopt; }
  // True once the source holds its device no longer (its thread has closed the stream and ended).
  // stop() only asks for that; a source whose stop() lets go at once is always finished.
  virtual bool finished() const { return true; }
};

}  // namespace orvalin::audio
