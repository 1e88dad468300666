// Test doubles for the voice pipeline: a capture that generates audio, and a loopback HTTP
// upstream that answers with canned bytes and records what it got.
#pragma once
#include "audio/capture_types.hpp"
#include "core/voice_assistant.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvalin::testing {

// Counts of generated captures alive and running, shared by every FakeCapture of a test.
struct CaptureCounters {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
};

// Generates 10 ms frames in real time: a 440 Hz tone at `amplitude` (0 = silence).
class FakeCapture : public audio::CaptureSource {
 public:
  FakeCapture(std::string name, audio::FrameQueue& q, CaptureCounters& counters, float amplitude, int samples = 160);
  ~FakeCapture() override;
  void start() override;
  void stop() override;
  const std::string& source_name() const override { return name_; }

 private:
  std::string name_;
  audio::FrameQueue& q_;
  CaptureCounters& counters_;
  float amplitude_;
  int samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hooks with a microphone (and optionally a system device) that open FakeCaptures.
audio::CaptureHooks fake_hooks(CaptureCounters& counters, bool with_system = false, float amplitude = 0.3f);

// A loopback HTTP upstream: each connection gets `reply` (raw bytes) after one request is read.
class CannedUpstream {
 public:
  explicit CannedUpstream(std::string reply);
  ~CannedUpstream();
  unsigned short port() const { return port_; }
  std::vector<std::string> requests() const;  // head + body of each request, as received

 private:
  void serve();
  int fd_ = -1;
  unsigned short port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace orvalin::testing
