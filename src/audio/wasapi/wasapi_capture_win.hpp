// Windows: capture through WASAPI itself, without PortAudio. System audio is the loopback of a
// render endpoint (what it plays), by default the default output, followed when the user changes
// it (a headset plugged in); a chosen endpoint, input or output, is recorded by its id.
//
// `make_wasapi_capture` gives a `CaptureSource`: start() starts a thread of its own that opens the
// endpoint in shared mode, waits for packets (event-driven where the system allows it, else every
// 10 ms), and turns them into frames through `PacketFramer`, silence included while nothing plays;
// stop() wakes it and returns at once, and nothing is queued after it returns. When the default
// output changes (IMMNotificationClient, and a check twice a second where no notification comes)
// the thread reopens on the new one. A chosen output that goes away is left for the default one,
// and `notice()` says so for the pages; a failure that ends the capture is in `failure()`.
//
// The endpoint calls block for a moment (they ask the audio service); they run on the device
// search's thread, like PortAudio's.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_types.hpp"

namespace orvalin::audio {

struct WasapiEndpoint {
  std::string id;    // stable across restarts
  std::string name;  // the friendly name Windows shows in its sound settings
  bool is_default = false;
};

struct WasapiEndpoints {
  std::vector<WasapiEndpoint> outputs;
  std::vector<WasapiEndpoint> inputs;
  std::string error;  // why the lists are empty or short
};

WasapiEndpoints list_wasapi_endpoints();

// A configuration recording the default output's sound (no `device_name`: followed), or the
// endpoint `id`'s; a plain capture when `loopback` is false.
AudioDeviceConfig wasapi_cfg(std::optional<std::string> id, std::optional<std::string> name, bool loopback);

// Sets up (does not start) the capture `cfg` describes: null when it would open, else why not, in
// words for the log and the pages. The chosen channel count and rate are written to `cfg`.
std::optional<std::string> probe_wasapi(AudioDeviceConfig& cfg);

std::unique_ptr<CaptureSource> make_wasapi_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                   FrameQueue& queue);

}  // namespace orvalin::audio
