// Where the voice pipeline finds its devices and how it opens them: by default the platform's own
// captures (the sound server on Linux; PortAudio and the system-audio helper on macOS; WASAPI and
// PortAudio on Windows) and its device selection; tests hand in their own.
//
// The hooks are called from the service's event loop, except the two device searches, which block
// (they ask the sound server, or open streams to test a device) and run on a worker thread.
#pragma once
#include "audio/capture_types.hpp"
#include "audio/named_devices.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::audio {

// Why a started system-audio capture delivers nothing, as the pages are told.
struct CaptureBlock {
  bool screen_recording = false;  // macOS: the Screen Recording permission is missing
  std::string reason;             // otherwise: what went wrong and what to do, for people
};

// The block of a helper that has ended or reported a permission problem: on macOS always the
// missing Screen Recording permission; elsewhere (the helper records the sound server's monitor)
// the helper's own last status line and where to look.
CaptureBlock describe_helper_block(bool on_mac, const std::optional<std::string>& last_status_line);

// The block of a sound-server recording that has ended (`CaptureSource::failure`).
CaptureBlock describe_sound_server_block(const std::string& failure);

// Why the last device search on this thread found nothing usable, in words for the pages ("" when
// it has nothing to add, such as a device that is simply not there). The platforms' searches note
// it; whoever runs a search reads it on the same thread right after.
const std::string& last_search_problem();
void note_search_problem(std::string why);
void clear_search_problem();

struct CaptureHooks {
  std::function<std::optional<AudioDeviceConfig>()> get_system_audio_cfg;
  std::function<std::optional<AudioDeviceConfig>()> get_microphone_cfg;
  std::function<std::unique_ptr<CaptureSource>(const std::string& source, const AudioDeviceConfig& cfg,
                                               FrameQueue& queue)> make_capture;
  // The system-audio helper's state for the permission watch: why it is blocked, or nothing.
  std::function<std::optional<CaptureBlock>(const CaptureSource&)> capture_blocked;
  // Devices by name, for the user's own choice (blocking, worker thread): the list, and the
  // configuration of a named input or of a named output's sound (null when it is not there).
  std::function<NamedDevices()> list_named_devices;
  std::function<std::optional<AudioDeviceConfig>(const std::string& name)> named_microphone_cfg;
  std::function<std::optional<AudioDeviceConfig>(const std::string& name)> named_system_audio_cfg;
  static CaptureHooks platform_default();
};

}  // namespace orvalin::audio
