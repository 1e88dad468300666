#include "service/device_choice.hpp"

#include "base/log.hpp"

namespace orvalin::service {

void DeviceChoice::set(std::optional<std::string> microphone, std::optional<std::string> output) {
  std::lock_guard lock(shared_->mutex);
  auto& s = shared_->state;
  if (s.microphone != microphone) s.notices.erase("microphone");
  if (s.output != output) s.notices.erase("output");
  s.microphone = std::move(microphone);
  s.output = std::move(output);
}

DeviceChoice::State DeviceChoice::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

namespace {
using Search = std::function<std::optional<audio::AudioDeviceConfig>()>;
using Named = std::function<std::optional<audio::AudioDeviceConfig>(const std::string&)>;
}  // namespace

audio::CaptureHooks DeviceChoice::wrap(audio::CaptureHooks base) const {
  // One search: the chosen device when it is there, else the automatic rules with a notice.
  auto choose = [shared = shared_](const char* role, const char* what, Named named, Search automatic) -> Search {
    return [shared, role, what, named = std::move(named), automatic = std::move(automatic)]()
               -> std::optional<audio::AudioDeviceConfig> {
      std::optional<std::string> chosen;
      {
        std::lock_guard lock(shared->mutex);
        chosen = std::string(role) == "microphone" ? shared->state.microphone : shared->state.output;
      }
      std::optional<std::string> notice;
      if (chosen) {
        std::optional<audio::AudioDeviceConfig> cfg = named ? named(*chosen) : std::nullopt;
        if (cfg) {
          std::lock_guard lock(shared->mutex);
          shared->state.notices.erase(role);
          return cfg;
        }
        notice = std::string("The chosen ") + what + " “" + *chosen +
                 "” is not available now (unplugged or off), so it is chosen automatically.";
        log::warning("⚠️ " + *notice);
      }
      {
        std::lock_guard lock(shared->mutex);
        if (notice) shared->state.notices[role] = *notice;
        else shared->state.notices.erase(role);
      }
      return automatic ? automatic() : std::nullopt;
    };
  };
  base.get_microphone_cfg = choose("microphone", "microphone", base.named_microphone_cfg, base.get_microphone_cfg);
  base.get_system_audio_cfg = choose("output", "output", base.named_system_audio_cfg, base.get_system_audio_cfg);
  return base;
}

}  // namespace orvalin::service
