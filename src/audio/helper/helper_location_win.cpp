// Windows records system audio through WASAPI loopback; there is no helper program to run, so
// the supervisor finds none and says so.
#include <filesystem>

#include "audio/helper/mac_system_capture.hpp"

namespace orvalin::audio {

std::vector<std::filesystem::path> helper_candidates() { return {}; }

bool native_mac_available() { return false; }

}  // namespace orvalin::audio
