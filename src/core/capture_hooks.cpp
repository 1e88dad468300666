// The real devices: PortAudio captures, the system-audio helper, and device selection.
#include "asr/audio_capture.hpp"
#include "base/log.hpp"
#include "core/voice_assistant.hpp"

#if __has_include("audio/mic_audio_capture.hpp")
#include "audio/mic_audio_capture.hpp"
#define ORVALIN_HAVE_MIC 1
#endif
#if __has_include("audio/sys_audio_capture_v3.hpp")
#include "audio/sys_audio_capture_v3.hpp"
#define ORVALIN_HAVE_SYS 1
#endif
#if __has_include("audio/mac_system_capture.hpp")
#include "audio/mac_system_capture.hpp"
// Gates two places below that must agree: the branch that builds a MacSystemCapture and the hook
// that recognises one.
#define ORVALIN_HAVE_HELPER_CAPTURE 1
#endif

namespace orvalin::core {

// Which hooks get filled is settled at compile time by the headers found; a hook without its
// header keeps the value CaptureHooks gives it by default, so only make_capture is set in every
// build.
CaptureHooks CaptureHooks::platform_default() {
  CaptureHooks h;
#ifdef ORVALIN_HAVE_SYS
  h.get_system_audio_cfg = [] { return audio::get_system_audio_cfg(); };
#else
  log::warning("sys_audio_capture_v3 not found, system audio unavailable");
#endif
#ifdef ORVALIN_HAVE_MIC
  h.get_microphone_cfg = [] { return audio::get_microphone_cfg(); };
#else
  log::warning("mic_audio_capture not found, microphone unavailable");
#endif
  h.make_capture = [](const std::string& source, const asr::AudioDeviceConfig& cfg,
                      asr::FrameQueue& queue) -> std::unique_ptr<asr::CaptureSource> {
#ifdef ORVALIN_HAVE_HELPER_CAPTURE
    // Both conditions must hold: a "system" source whose cfg.native_mac is false still goes to
    // AudioCapture, as does any other source.
    if (source == "system" && cfg.native_mac) return std::make_unique<audio::MacSystemCapture>(source, cfg, queue);
#endif
    return std::make_unique<asr::AudioCapture>(source, cfg, queue);
  };
#ifdef ORVALIN_HAVE_HELPER_CAPTURE
  h.capture_blocked = [](const asr::CaptureSource& c) {
    // The cast gives null for an AudioCapture, which therefore reports as not blocked.
    const auto* mac = dynamic_cast<const audio::MacSystemCapture*>(&c);
    return mac != nullptr && mac->permission_blocked();
  };
#endif
  return h;
}

}  // namespace orvalin::core
