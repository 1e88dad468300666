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

std::optional<audio::AudioDeviceConfig> DeviceChoice::search(Shared& shared, bool microphone) {
  const char* role = microphone ? "microphone" : "output";
  std::optional<std::string> chosen;
  Named named;
  Search automatic;
  {
    std::lock_guard lock(shared.mutex);
    chosen = microphone ? shared.state.microphone : shared.state.output;
    named = microphone ? shared.named_microphone : shared.named_output;
    automatic = microphone ? shared.automatic_microphone : shared.automatic_output;
  }
  std::optional<std::string> notice;
  if (chosen) {
    audio::clear_search_problem();
    std::optional<audio::AudioDeviceConfig> cfg = named ? named(*chosen) : std::nullopt;
    if (cfg) {
      std::lock_guard lock(shared.mutex);
      shared.state.notices.erase(role);
      return cfg;
    }
    // The search says why when it knows (this system cannot record an output, the audio service
    // is stopped); otherwise the device is simply not there.
    const std::string& why = audio::last_search_problem();
    notice = std::string("The chosen ") + role + " “" + *chosen + "” " +
             (why.empty() ? "is not available now (unplugged or off)" : "cannot be used: " + why) +
             ", so it is chosen automatically.";
    log::warning("⚠️ " + *notice);
  }
  {
    std::lock_guard lock(shared.mutex);
    if (notice) shared.state.notices[role] = *notice;
    else shared.state.notices.erase(role);
  }
  audio::clear_search_problem();
  std::optional<audio::AudioDeviceConfig> found = automatic ? automatic() : std::nullopt;
  // No system audio at all: the pages say why, so that a missing button has a reason.
  std::lock_guard lock(shared.mutex);
  if (!microphone && !found && !audio::last_search_problem().empty()) {
    shared.state.notices["system"] = "System audio is not available: " + audio::last_search_problem() + ".";
  } else if (!microphone) {
    shared.state.notices.erase("system");
  }
  return found;
}

audio::CaptureHooks DeviceChoice::wrap(audio::CaptureHooks base) const {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->automatic_microphone = base.get_microphone_cfg;
    shared_->automatic_output = base.get_system_audio_cfg;
    shared_->named_microphone = base.named_microphone_cfg;
    shared_->named_output = base.named_system_audio_cfg;
  }
  // Small, plain searches (a pointer and a flag): they own nothing, so any number of copies may
  // come and go on the search thread.
  Shared* shared = shared_.get();
  base.get_microphone_cfg = [shared] { return search(*shared, true); };
  base.get_system_audio_cfg = [shared] { return search(*shared, false); };
  return base;
}

}  // namespace orvalin::service
