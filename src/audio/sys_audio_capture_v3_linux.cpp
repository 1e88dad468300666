// Linux system audio: no configuration until the helper-backed source provides one.
#include "audio/sys_audio_capture_v3.hpp"

namespace orvalin::audio {

std::optional<asr::AudioDeviceConfig> get_system_audio_cfg() { return std::nullopt; }

}  // namespace orvalin::audio
