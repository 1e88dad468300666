// No Screen Recording permission exists on this platform: nothing is loaded, nothing is refused.
#include "audio/helper/mac_permissions.hpp"

namespace orvalin::audio {

bool screen_recording_granted() { return true; }
bool request_screen_recording() { return true; }
void open_screen_recording_settings() {}

}  // namespace orvalin::audio
