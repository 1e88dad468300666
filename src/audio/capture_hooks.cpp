/*
 * Supplies the voice pipeline's default hooks and the wording it shows when system audio cannot be
 * had. `make_capture` picks the capture class from the configuration's flags; `capture_blocked`
 * later tells those objects apart by their type and turns their state into a `CaptureBlock`.
 * Separately, a per-thread string carries the reason for a failed device search from the search to
 * its caller, so both have to run on one thread.
 */
#include "audio/capture_hooks.hpp"

#include "audio/helper/mac_system_capture.hpp"
#include "audio/platform_capture.hpp"
#include "audio/sound_server_capture.hpp"
#include "platform/paths.hpp"

namespace orvalin::audio {

namespace {
// One string per thread, so searches on different worker threads need no lock and cannot overwrite
// each other's reason.
thread_local std::string t_search_problem;
}  // namespace

// The reference points into the calling thread's own string: copy it before the next note or
// clear, or before passing it to another thread.
const std::string& last_search_problem() { return t_search_problem; }
void note_search_problem(std::string why) { t_search_problem = std::move(why); }
void clear_search_problem() { t_search_problem.clear(); }

CaptureBlock describe_helper_block(bool on_mac, const std::optional<std::string>& last_status_line) {
  CaptureBlock block;
  if (on_mac) {
    block.screen_recording = true;
    return block;
  }
  block.reason = "the system-audio helper stopped";
  block.reason += last_status_line ? " (" + *last_status_line + ")" : " without saying why";
  block.reason +=
      ". It records what the default output plays through PulseAudio (or PipeWire's PulseAudio server): check that "
      "the sound server runs for this user and has an output device, then choose System audio again.";
  return block;
}

CaptureBlock describe_sound_server_block(const std::string& failure) {
  CaptureBlock block;
  block.reason = failure +
                 ". System audio is recorded from the sound server (PulseAudio, or PipeWire's PulseAudio server): check "
                 "that it runs for this user and has an output device, then choose System audio again.";
  return block;
}

CaptureHooks CaptureHooks::platform_default() {
  CaptureHooks h;
  h.get_system_audio_cfg = [] { return audio::get_system_audio_cfg(); };
  h.get_microphone_cfg = [] { return audio::default_microphone_cfg(); };
  h.make_capture = [](const std::string& source, const AudioDeviceConfig& cfg,
                      FrameQueue& queue) -> std::unique_ptr<CaptureSource> {
    // `sound_server` wins if both flags are set; with neither, the configuration goes to the
    // device capture.
    if (cfg.sound_server) return make_sound_server_capture(source, cfg, queue);
    if (cfg.native_mac) return std::make_unique<MacSystemCapture>(source, cfg, queue);
    return make_device_capture(source, cfg, queue);
  };
  h.capture_blocked = [](const CaptureSource& c) -> std::optional<CaptureBlock> {
    // The helper is asked first because its state lies in `permission_blocked()`, which is true
    // for a reported permission problem and also once the process has exited.
    if (const auto* helper = dynamic_cast<const MacSystemCapture*>(&c)) {
      if (!helper->permission_blocked()) return std::nullopt;
      return describe_helper_block(platform::running_on_mac(), helper->last_status_line());
    }
    if (auto why = c.failure()) return describe_sound_server_block(*why);
    return std::nullopt;
  };
  h.list_named_devices = [] { return audio::list_named_devices(); };
  h.named_microphone_cfg = [](const std::string& name) { return audio::named_microphone_cfg(name); };
  h.named_system_audio_cfg = [](const std::string& name) { return audio::named_system_audio_cfg(name); };
  return h;
}

}  // namespace orvalin::audio
