// macOS: the system's "screencapture" tool writes the screen to a temporary JPEG file, which is
// read back whole. Without the Screen Recording permission the tool fails (or, on some systems,
// delivers only the desktop background).
#include "worker/screen_grab.hpp"

#include "platform/paths.hpp"
#include "platform/processes.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvalin::worker {
namespace {

constexpr auto GRAB_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t MAX_FILE_BYTES = 256 * 1024 * 1024;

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
  std::string pattern = (platform::temp_folder() / "orvalin-shot-XXXXXX.jpg").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  file.path = pattern;

  // Its own messages are not wanted: they go to a pipe that is never read (they are a line or two).
  platform::SpawnOptions options;
  options.capture_output = true;
  options.standard_streams_only = true;
  std::string why;
  auto child = platform::ChildProcess::spawn("/usr/sbin/screencapture", {"-x", "-t", "jpg", file.path}, why, options);
  if (!child) {
    error = "cannot run screencapture: " + why;
    return false;
  }
  if (!child->wait_for(GRAB_TIMEOUT)) {
    child->kill();
    error = "screencapture did not finish within 10 s";
    return false;
  }
  const auto status = child->exit_status();
  const int code = status && !status->by_signal ? status->code : -1;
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
