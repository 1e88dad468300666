// Choices the user makes on the pages, kept across restarts in "preferences.json" in the
// per-user folder: whether history is kept and how large it may grow, and the chosen
// microphone and output. A missing file gives the defaults; a file that is there but damaged
// gives them with the history off (it stays off until the user chooses); every write replaces
// the file whole (written beside it, flushed to the disk, then renamed), so a crash or a power
// cut never leaves half a file.
//
// Threading: owned by the service's event loop.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvalin::service {

inline constexpr std::uint64_t DEFAULT_HISTORY_MAX_MB = 500;
inline constexpr std::uint64_t MIN_HISTORY_MAX_MB = 1;
inline constexpr std::uint64_t MAX_HISTORY_MAX_MB = 100 * 1024;
// Longest device name kept; device names are short, a longer one is refused.
inline constexpr std::size_t MAX_DEVICE_NAME = 256;

struct Preferences {
  bool history_enabled = true;
  std::uint64_t history_max_mb = DEFAULT_HISTORY_MAX_MB;
  std::optional<std::string> microphone;  // a capture device name; none: the automatic choice
  std::optional<std::string> output;      // the output whose sound is captured as system audio
  bool damaged = false;  // read from a damaged file (not saved)

  // The preferences in `file`, or the defaults: a missing file gives them as they are; an
  // unreadable file, or one whose history switch is not true or false, gives them with the
  // history off and `damaged` set; other malformed members are taken as their defaults one by one.
  static Preferences load(const std::filesystem::path& file);
  // Writes the preferences to `file`; false with `error` when it cannot.
  bool save(const std::filesystem::path& file, std::string& error) const;
};

}  // namespace orvalin::service
