// Windows records system audio through WASAPI loopback; there is no helper program to run. The
// class exists so that shared code links, and it only reports the missing helper.
#include <atomic>
#include <filesystem>

#include "audio/mac_system_capture.hpp"
#include "base/log.hpp"

namespace orvalin::audio {

struct MacSystemCapture::Shared {
  std::atomic<bool> stop_flag{false};
};

std::vector<std::filesystem::path> helper_candidates() { return {}; }

bool native_mac_available() { return false; }

MacSystemCapture::MacSystemCapture(std::string name, std::optional<audio::AudioDeviceConfig> config,
                                   audio::FrameQueue&, HelperLocator)
    : name_(std::move(name)), config_(config.value_or(audio::AudioDeviceConfig{})),
      shared_(std::make_shared<Shared>()) {}

MacSystemCapture::~MacSystemCapture() { stop(); }

void MacSystemCapture::start() {
  if (started_) return;
  started_ = true;
  log::error("loopcatch helper 不存在");
}

void MacSystemCapture::stop() { shared_->stop_flag = true; }

void MacSystemCapture::_kill() {}

std::optional<std::string> MacSystemCapture::last_error() const { return std::nullopt; }
bool MacSystemCapture::helper_started() const { return false; }
bool MacSystemCapture::exited() const { return false; }
std::optional<int> MacSystemCapture::helper_pid() const { return std::nullopt; }
bool MacSystemCapture::permission_blocked() const { return false; }

}  // namespace orvalin::audio
