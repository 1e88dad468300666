// No sound server to record from directly: endpoints chosen through WASAPI (system audio, a device
// chosen by name) are recorded by the program's own WASAPI capture, the rest through PortAudio.
#include "audio/portaudio/audio_capture.hpp"
#include "audio/portaudio/mic_audio_capture.hpp"
#include "audio/platform_capture.hpp"
#include "audio/sound_server_capture.hpp"
#include "audio/wasapi/wasapi_capture_win.hpp"

namespace orvalin::audio {

std::unique_ptr<CaptureSource> make_sound_server_capture(const std::string&, const AudioDeviceConfig&, FrameQueue&) {
  return nullptr;
}

std::unique_ptr<CaptureSource> make_device_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                   FrameQueue& queue) {
  if (cfg.wasapi) return make_wasapi_capture(name, cfg, queue);
  return std::make_unique<AudioCapture>(name, cfg, queue);
}

std::optional<AudioDeviceConfig> default_microphone_cfg() { return get_microphone_cfg(); }

}  // namespace orvalin::audio
