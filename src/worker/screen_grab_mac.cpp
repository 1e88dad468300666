// macOS: the system's "screencapture" tool writes the screen to a temporary JPEG file, which is
// read back whole. Without the Screen Recording permission the tool fails (or, on some systems,
// delivers only the desktop background).
#include "worker/screen_grab.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace orvalin::worker {
namespace {

constexpr auto GRAB_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t MAX_FILE_BYTES = 256 * 1024 * 1024;

std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

// Deletes the temporary file however the grab ends; an error of deleting is ignored.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bool grab_screen(Picture& out, std::string& error) {
  TempFile file;
  std::string pattern = temp_folder() + "orvalin-shot-XXXXXX.jpg";
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  file.path = pattern;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"screencapture", "-x", "-t", "jpg", file.path.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/usr/sbin/screencapture", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("cannot run screencapture: ") + std::strerror(rc);
    return false;
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + GRAB_TIMEOUT;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      error = std::string("waiting for screencapture failed: ") + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      error = "screencapture did not finish within 10 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    error = "screencapture 回傳碼 " + std::to_string(code) + "(可能未授予『螢幕錄製』權限)";
    return false;
  }

  std::error_code ec;
  const auto size = std::filesystem::file_size(file.path, ec);
  if (ec || size == 0 || size > MAX_FILE_BYTES) {
    error = "screencapture wrote no usable file";
    return false;
  }
  std::ifstream in(file.path, std::ios::binary);
  out.encoded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out.encoded.size() != size) {
    error = "cannot read the screencapture file";
    out.encoded.clear();
    return false;
  }
  return true;
}

}  // namespace orvalin::worker
