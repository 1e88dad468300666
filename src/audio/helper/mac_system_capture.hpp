// System audio through the helper program `loopcatch`, as a `CaptureSource`.
//
// The program runs it on macOS (ScreenCaptureKit); Linux records the sound server itself
// (sound_server_capture.hpp), and the helper's Linux build serves only as a stand-in for tests. It
// writes 16 kHz mono float32 samples to its standard output and one status line per event to its
// standard error. `MacSystemCapture` runs it as a direct child without a shell, cuts the sample
// stream into 640-byte `CaptureFrame`s and watches the status lines for a permission failure.
//
// Threads:
//   - the owner constructs, calls start() once and stop() any number of times, from any thread;
//     neither waits for the helper;
//   - the reader thread (detached) finds and spawns the helper and reads its standard output;
//   - the status reader thread (detached) reads its standard error.
// Both threads hold the shared state, never the object, so the object may be destroyed at any
// time (destruction stops the capture). After stop() returns no frame is pushed any more (stop()
// waits at most for a push already in progress), so the owner may drop the queue right after it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_types.hpp"

namespace orvalin::audio {

inline constexpr std::size_t FRAME_BYTES = audio::FRAME_FLOAT_BYTES;  // 640

// The value `last_error` takes once a status line mentions a permission problem.
inline constexpr std::string_view SCREEN_RECORDING_PERMISSION = "screen_recording_permission";

// A status line longer than this is cut into pieces; the helper's own lines are far shorter.
inline constexpr std::size_t MAX_STATUS_LINE = 4096;

// The helper's file name.
inline constexpr std::string_view HELPER_NAME = "loopcatch";

// Where the helper is looked for, in order, after the MO_MAC_AUDIO_HELPER setting: inside a
// macOS application bundle its Resources and Helpers folders and the executable's folder; then
// the executable's folder and its "../Helpers"; on Linux also "../libexec/orvalin" beside the
// executable and the build tree's helper. Paths are joined, not normalised.
std::vector<std::filesystem::path> helper_candidates();

// The first usable path: `setting` when it is set, non-empty and names an existing entry, else the
// first candidate that exists (any kind of entry counts). A `setting` naming nothing is ignored
// without a message.
std::optional<std::string> pick_helper(const std::optional<std::string>& setting,
                                       const std::vector<std::filesystem::path>& candidates);

// pick_helper(MO_MAC_AUDIO_HELPER, helper_candidates()).
std::optional<std::string> helper_path();

// True only on macOS, when the helper is found; elsewhere false without searching.
bool native_mac_available();

// Cuts a byte stream into FRAME_BYTES pieces. Bytes short of a whole frame wait for the next
// append.
class FrameCutter {
 public:
  // Appends `bytes` and calls `emit(std::string frame)` for each whole frame now available.
  template <class Emit>
  void append(std::string_view bytes, Emit&& emit) {
    pending_.append(bytes);
    std::size_t offset = 0;
    while (pending_.size() - offset >= FRAME_BYTES) {
      emit(pending_.substr(offset, FRAME_BYTES));
      offset += FRAME_BYTES;
    }
    pending_.erase(0, offset);
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// One status line of the helper after decoding (invalid UTF-8 dropped) and trimming; nullopt for
// a blank line, which is neither scanned nor logged.
struct StatusLine {
  std::string text;
  bool permission = false;  // mentions "permission", "declined" or "tcc" in any letter case
};
std::optional<StatusLine> scan_status_line(std::string_view raw);

// Splits the helper's standard error into lines. A line longer than MAX_STATUS_LINE is handed on
// in pieces of that size, so a helper that never ends its line cannot grow the buffer.
class StatusLineSplitter {
 public:
  template <class OnLine>
  void append(std::string_view bytes, OnLine&& on_line) {
    for (char c : bytes) {
      if (c == '\n') {
        on_line(std::string_view(pending_));
        pending_.clear();
        continue;
      }
      pending_.push_back(c);
      if (pending_.size() >= MAX_STATUS_LINE) {
        on_line(std::string_view(pending_));
        pending_.clear();
      }
    }
  }
  // End of stream: a last line without its line feed still counts.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!pending_.empty()) on_line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Finds the helper when the reader thread starts; helper_path() unless a test says otherwise.
using HelperLocator = std::function<std::optional<std::string>()>;

class MacSystemCapture final : public audio::CaptureSource {
 public:
  // `config` is kept for the contract only: the helper's output format is fixed.
  // `out_q` must outlive the capture's last push, which is no later than the return of stop().
  MacSystemCapture(std::string name, std::optional<audio::AudioDeviceConfig> config, audio::FrameQueue& out_q,
                   HelperLocator locate = helper_path);
  ~MacSystemCapture() override;  // stops

  MacSystemCapture(const MacSystemCapture&) = delete;
  MacSystemCapture& operator=(const MacSystemCapture&) = delete;

  void start() override;
  void stop() override;
  const std::string& source_name() const override { return name_; }

  const audio::AudioDeviceConfig& config() const { return config_; }
  // "screen_recording_permission" once any status line mentioned "permission", "declined" or "tcc"
  // (in any letter case); never cleared.
  std::optional<std::string> last_error() const;
  // The helper's newest non-blank status line (decoded and trimmed), once it wrote one.
  std::optional<std::string> last_status_line() const;
  // Whether the helper process was spawned (stays true after it ended).
  bool helper_started() const;
  // Whether the helper was spawned and has ended (reaps it when it has).
  bool exited() const;
  // The helper's process id once spawned.
  std::optional<int> helper_pid() const;
  // The voice pipeline's test for a refused permission: `last_error` is set, or the helper
  // was spawned and has already ended.
  bool permission_blocked() const;

  struct Shared;  // state the reader threads hold; defined in the .cpp

 private:
  void _kill();

  std::string name_;
  audio::AudioDeviceConfig config_;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace orvalin::audio
