// `AudioCapture`: one PortAudio input device as a `CaptureSource` of 10 ms, 16 kHz mono float
// frames (audio_capture.cpp; macOS and Windows, and the tests and tools on Linux).
// Threads:
//   - the owner (the voice pump's side) constructs, calls start() once and stop() any number of
//     times, from any thread; neither call waits for the device;
//   - the capture thread (detached, named after the source) opens the stream, polls the stop flag
//     every 50 ms and closes the stream;
//   - PortAudio's callback thread converts each block and pushes the whole frames it completes
//     (one per 10 ms block) on the queue.
// The callback allocates only the frame's byte string and takes no lock of its own; the queue's
// push is the only hand-off. After stop() returns no further frame is pushed (stop() waits at most
// for a push already in progress), so the owner may destroy the queue right after it.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_types.hpp"

namespace orvalin::audio {

class AudioCapture final : public CaptureSource {
 public:
  // `config` null or without a device: the thread ends at once without opening anything.
  // `out_q` must outlive the capture's last push, which is no later than the return of stop().
  AudioCapture(std::string name, std::optional<AudioDeviceConfig> config, FrameQueue& out_q);
  ~AudioCapture() override;  // stops

  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  void start() override;
  void stop() override;
  const std::string& source_name() const override;

  // True once the capture thread has ended (after a failure, a null config, or a stop).
  bool finished() const override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace orvalin::audio
