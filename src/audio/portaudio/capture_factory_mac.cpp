// No sound server to record from directly: the microphone goes through PortAudio's selection and
// system audio through the platform's own path.
#include "audio/portaudio/audio_capture.hpp"
#include "audio/portaudio/mic_audio_capture.hpp"
#include "audio/platform_capture.hpp"
#include "audio/sound_server_capture.hpp"

namespace orvalin::audio {

std::unique_ptr<CaptureSource> make_sound_server_capture(const std::string&, const AudioDeviceConfig&, FrameQueue&) {
  return nullptr;
}

std::unique_ptr<CaptureSource> make_device_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                   FrameQueue& queue) {
  return std::make_unique<AudioCapture>(name, cfg, queue);
}

std::optional<AudioDeviceConfig> default_microphone_cfg() { return get_microphone_cfg(); }

}  // namespace orvalin::audio
