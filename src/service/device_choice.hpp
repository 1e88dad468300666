// The user's choice of microphone and of the output whose sound is captured, applied to device
// selection: a chosen device is used when it is there (matched by its name); when it is not (a
// headset unplugged), the automatic rules pick as if nothing were chosen, and a notice for the
// pages says so.
//
// Threading: `set` and `state` run on the service's event loop; the wrapped hooks run on the
// device-search thread. The shared state carries its own mutex.
#pragma once
#include "audio/capture_hooks.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvalin::service {

class DeviceChoice {
 public:
  struct State {
    std::optional<std::string> microphone;
    std::optional<std::string> output;
    // "microphone" / "output" → why the choice is not in use now; "system" → why there is no
    // system audio at all.
    std::map<std::string, std::string> notices;
  };

  void set(std::optional<std::string> microphone, std::optional<std::string> output);
  State state() const;
  // `base` with its two device searches consulting this choice first. The returned searches
  // refer to this object, which must outlive them (the service owns both).
  audio::CaptureHooks wrap(audio::CaptureHooks base) const;

 private:
  using Search = std::function<std::optional<audio::AudioDeviceConfig>()>;
  using Named = std::function<std::optional<audio::AudioDeviceConfig>(const std::string&)>;
  struct Shared {
    mutable std::mutex mutex;
    State state;
    // The wrapped searches (set by `wrap`, read on the search thread).
    Search automatic_microphone, automatic_output;
    Named named_microphone, named_output;
  };
  static std::optional<audio::AudioDeviceConfig> search(Shared& shared, bool microphone);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvalin::service
