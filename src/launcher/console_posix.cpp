#include "launcher/console.hpp"
#include "base/log.hpp"
#include "launcher/folders.hpp"
#include "launcher/log_cap.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace orvalin::launcher {
namespace {
bool fd_missing(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

CappedLogFile g_log;

void point_streams_at(int fd) {
  // Without O_CLOEXEC: the screenshot worker inherits these streams and logs to the same file.
  if (g_log.out && fd != STDOUT_FILENO) ::dup2(fd, STDOUT_FILENO);
  if (g_log.err && fd != STDERR_FILENO) ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);
}

// After each log line (under the log's lock): past the limit the file is moved aside and a fresh
// one takes its place. A worker that holds the old file keeps writing there until it restarts.
void cap_log_file(std::size_t bytes) {
  if (!g_log.counter.time_to_check(bytes)) return;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || static_cast<std::uintmax_t>(st.st_size) < g_log.counter.limit()) return;
  const bool moved = shift_log_files(g_log.path);
  const int fd = ::open(g_log.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | (moved ? 0 : O_TRUNC), 0644);
  if (fd >= 0) point_streams_at(fd);
}
}  // namespace

void say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void prepare_output_streams() {
  // A closed standard input would hand descriptor 0 to the next file opened; keep 0..2 taken.
  if (fd_missing(STDIN_FILENO)) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) {
      ::dup2(fd, STDIN_FILENO);
      ::close(fd);
    }
  }
  const bool out_missing = fd_missing(STDOUT_FILENO);
  const bool err_missing = fd_missing(STDERR_FILENO);
  if (out_missing || err_missing) {
    int fd = -1;
    std::error_code ec;
    const auto dir = platform::user_app_dir();
    std::filesystem::create_directories(dir, ec);
    if (!ec) fd = ::open((dir / LOG_FILE_NAME).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const bool to_file = fd >= 0;
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
    g_log.out = out_missing;
    g_log.err = err_missing;
    if (fd >= 0) point_streams_at(fd);
    if (to_file && err_missing) {
      g_log.path = dir / LOG_FILE_NAME;
      g_log.counter = LogWriteCounter(log_limit_bytes());
      log::set_write_observer(&cap_log_file);
    }
  }
  // Whatever else writes through stdio reaches the file or pipe line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool output_is_a_file() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

}  // namespace orvalin::launcher
