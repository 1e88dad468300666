#include "launcher/console.hpp"
#include "base/log.hpp"
#include "launcher/folders.hpp"
#include "launcher/log_cap.hpp"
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
CappedLogFile g_log;

// After each log line (under the log's lock): past the limit the file is moved aside and a fresh
// one takes its place. Windows cannot rename a file another process holds open (a worker that
// inherited it); the file is then emptied instead.
void cap_log_file(std::size_t bytes) {
  if (!g_log.counter.time_to_check(bytes)) return;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(GetStdHandle(STD_ERROR_HANDLE), &size) ||
      static_cast<std::uintmax_t>(size.QuadPart) < g_log.counter.limit()) {
    return;
  }
  if (g_log.out) _wfreopen(L"NUL", L"wb", stdout);
  _wfreopen(L"NUL", L"wb", stderr);
  const bool moved = shift_log_files(g_log.path);
  if (!moved) {
    if (FILE* f = _wfopen(g_log.path.wstring().c_str(), L"wb")) std::fclose(f);
  }
  if (g_log.out) point_at(stdout, 1, STD_OUTPUT_HANDLE, g_log.path.wstring());
  point_at(stderr, 2, STD_ERROR_HANDLE, g_log.path.wstring());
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
    if (!ec && err_missing) {
      g_log.path = dir / LOG_FILE_NAME;
      g_log.out = out_missing;
      g_log.err = err_missing;
      g_log.counter = LogWriteCounter(log_limit_bytes());
      log::set_write_observer(&cap_log_file);
    }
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
