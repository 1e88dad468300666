// PortAudio set-up shared by every capture path: library initialisation and opening an input
// stream with optional host-specific settings.
//
// `PortAudioSession` keeps the library initialised for as long as it lives; sessions nest (the
// library counts them) and may be created on any thread, because creation and destruction are
// serialised here. A device list is taken when the first session starts, so a long-lived session
// does not see devices plugged in later; device selection therefore opens its own short session.
//
// Host settings are platform code: on Windows `make_wasapi` describes WASAPI stream settings
// (loopback capture of a playback endpoint, exclusive mode); elsewhere there are none and
// `make_wasapi` returns null, so a loopback request opens the device as an ordinary input.
#pragma once
#include <portaudio.h>

#include <memory>
#include <mutex>
#include <string>

namespace orvalin::audio {

// PortAudio's list of open streams and its host back-ends are not safe to touch from two threads
// at once, and a source switch or a restart closes one device on its capture thread while the
// next one opens on another. Every call that initialises, enumerates, opens, starts, stops or
// closes therefore holds this one lock (recursive: a holder may call another helper that takes it).
// Audio callbacks never take it, so stopping a stream under it cannot wait on itself.
std::unique_lock<std::recursive_mutex> portaudio_lock();

// Pa_StopStream followed by Pa_CloseStream under the lock; the first error is returned.
PaError stop_and_close_stream(PaStream* stream);

class PortAudioSession {
 public:
  PortAudioSession();
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

  bool ok() const { return error_ == paNoError; }
  PaError error() const { return error_; }

 private:
  PaError error_;
};

// Text of a PortAudio error, with the host's own message for unanticipated host errors.
std::string pa_error_text(PaError err);

// Host-specific stream settings; opaque outside the platform file.
struct HostSettings;

// WASAPI settings with loopback capture and exclusive mode as requested, or null where WASAPI
// stream settings are not available (PortAudio built without WASAPI, or not on Windows).
std::shared_ptr<const HostSettings> make_wasapi(bool loopback = true, bool exclusive = false);

struct InputStreamRequest {
  int device = 0;
  int channels = 1;
  double samplerate = 48000;
  unsigned long frames_per_buffer = 1024;
  const HostSettings* extra = nullptr;
  PaStreamCallback* callback = nullptr;  // null: a blocking stream
  void* user_data = nullptr;
};

// Opens (does not start) a float32 input stream at the device's low input latency (platform file).
// Callers hold `portaudio_lock()`.
PaError open_input_stream(PaStream** stream, const InputStreamRequest& request);

// The same on `device` with `host_info` as the host-specific stream settings (null: none).
PaError open_float_input(PaStream** stream, const InputStreamRequest& request, PaDeviceIndex device, void* host_info);

}  // namespace orvalin::audio
