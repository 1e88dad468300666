/*
 * Writes and flushes a sibling file, then moves it over the target, deleting the sibling if a step
 * after its creation fails.
 */
#include "platform/durable_file.hpp"

#include <windows.h>

namespace orvalin::platform {

bool replace_file_durably(const std::filesystem::path& file, std::string_view contents, std::string& error) {
  std::filesystem::path temp = file;
  temp += ".new";
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = "cannot write " + temp.string();
    return false;
  }
  DWORD written = 0;
  // The cast keeps the low 32 bits: 4 GiB plus 5 would ask for 5 bytes, and the comparison with
  // the full size then fails the call.
  const bool ok = ::WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                  written == contents.size() && ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!ok) {
    error = "cannot write " + temp.string();
    ::DeleteFileW(temp.c_str());
    return false;
  }
  // Write-through holds the return until the move is on disk.
  if (!::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot replace " + file.string();
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace orvalin::platform
