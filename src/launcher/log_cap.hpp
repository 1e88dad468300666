// The log file of a start without a console stays bounded: once it reaches its limit it becomes
// "orvalin.log.1" (the former ".1" becomes ".2", the oldest goes) and a fresh file begins. The
// console files call `note_log_write` for every line the log writes and reopen the file when it
// answers true.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvalin::launcher {

inline constexpr std::uintmax_t DEFAULT_LOG_LIMIT_BYTES = std::uintmax_t{10} << 20;  // 10 MiB
inline constexpr std::uintmax_t MIN_LOG_LIMIT_BYTES = 1024;
inline constexpr int KEPT_OLD_LOGS = 2;

// MO_LOG_MAX_BYTES when it holds a whole number of at least 1024, else 10 MiB.
std::uintmax_t log_limit_bytes();

// Moves `log` to "<log>.1" after moving each older "<log>.N" to N+1 (the one past `kept` is
// removed). False when `log` itself could not be moved (the caller then empties it instead).
bool shift_log_files(const std::filesystem::path& log, int kept = KEPT_OLD_LOGS);

// Counts written bytes and tells when the file's real size is worth looking at: once a sixteenth
// of the limit has been written since the last look.
class LogWriteCounter {
 public:
  explicit LogWriteCounter(std::uintmax_t limit = DEFAULT_LOG_LIMIT_BYTES) : limit_(limit) {}
  std::uintmax_t limit() const { return limit_; }
  bool time_to_check(std::size_t bytes) {
    since_check_ += bytes;
    if (since_check_ < limit_ / 16) return false;
    since_check_ = 0;
    return true;
  }

 private:
  std::uintmax_t limit_;
  std::uintmax_t since_check_ = 0;
};

// The log file standing in for missing standard streams, which of them it stands in for, and
// the count of what was written to it.
struct CappedLogFile {
  std::filesystem::path path;
  bool out = false;
  bool err = false;
  LogWriteCounter counter;
};

}  // namespace orvalin::launcher
