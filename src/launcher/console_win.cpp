#include "launcher/console.hpp"
#include "launcher/folders.hpp"
#include "platform/paths.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace orvalin::launcher {
namespace {
bool stream_missing(DWORD which, FILE* stream) {
  HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE || _fileno(stream) < 0;
}

void point_at(FILE* stream, int fd_number, DWORD which, const std::wstring& path) {
  if (!_wfreopen(path.c_str(), L"ab", stream) && !_wfreopen(L"NUL", L"wb", stream)) return;
  std::setvbuf(stream, nullptr, _IOLBF, 1024);
  if (_fileno(stream) != fd_number) _dup2(_fileno(stream), fd_number);
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd_number)));
}
}  // namespace

void say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void prepare_output_streams() {
  const bool out_missing = stream_missing(STD_OUTPUT_HANDLE, stdout);
  const bool err_missing = stream_missing(STD_ERROR_HANDLE, stderr);
  if (out_missing || err_missing) {
    std::error_code ec;
    const auto dir = platform::user_app_dir();
    std::filesystem::create_directories(dir, ec);
    const std::wstring path = ec ? std::wstring(L"NUL") : (dir / LOG_FILE_NAME).wstring();
    if (out_missing) point_at(stdout, 1, STD_OUTPUT_HANDLE, path);
    if (err_missing) point_at(stderr, 2, STD_ERROR_HANDLE, path);
  } else {
    // A console: make emoji and Chinese text show as written.
    SetConsoleOutputCP(CP_UTF8);
  }
}

bool output_is_a_file() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace orvalin::launcher
