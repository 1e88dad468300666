/*
 * Runs one shot in a child copy of this program and waits for it, up to a timeout. The helpers
 * supply the program's path and an environment block carrying the marker; run_shot_process() then
 * limits which handles the child inherits, starts it, and turns a failed start, a timeout or a
 * non-zero exit code into false with a message.
 */
#include "worker/shot_process.hpp"

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace orvalin::worker {
namespace {

std::wstring own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call is repeated: a path of 300 characters is cut at 260 and fits at 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// This process's environment with the shot marker set, as a CreateProcess block.
std::vector<wchar_t> environment_with_marker() {
  std::vector<wchar_t> block;
  const std::wstring prefix = std::wstring(SHOT_ENV, SHOT_ENV + std::char_traits<char>::length(SHOT_ENV)) + L"=";
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one, so each step passes
    // one string and its terminator.
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      // Windows ignores case in variable names, so an inherited marker is dropped in whatever case
      // it was written.
      if (_wcsnicmp(e, prefix.c_str(), prefix.size()) == 0) continue;
      block.insert(block.end(), e, e + std::wcslen(e) + 1);
    }
    FreeEnvironmentStringsW(env);
  }
  const std::wstring marker = prefix + L"1";
  block.insert(block.end(), marker.begin(), marker.end());
  // The first null ends the marker, the second ends the block.
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

bool run_shot_process(std::chrono::milliseconds timeout, std::string& error) {
  const std::wstring exe = own_executable();
  if (exe.empty()) {
    error = "cannot find the program's own file";
    return false;
  }
  // CreateProcessW may write into the command line, hence a string of our own; the quotes keep a
  // path with spaces in one argument.
  std::wstring command = L"\"" + exe + L"\" --screenshot-worker";
  auto env = environment_with_marker();

  // Hand down only the standard output and error (the lock socket stays with this process).
  std::vector<HANDLE> inherit;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD flags = 0;
    if (h && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &flags)) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      // Output and error may be the same handle, which is then listed once.
      if (inherit.empty() || inherit.front() != h) inherit.push_back(h);
    }
  }
  SIZE_T attr_size = 0;
  // This call only asks for the size the list needs; it is expected to fail.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list = !inherit.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (have_list) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.lpAttributeList = attrs;
  }
  PROCESS_INFORMATION pi{};
  // With a console the copy shares it; without one it must not open a console window per shot.
  const DWORD no_window = GetConsoleWindow() ? 0 : CREATE_NO_WINDOW;
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | no_window | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // Inheritance is switched on only together with the list, since otherwise every inheritable
  // handle of this process would pass to the child.
  const BOOL ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, have_list ? TRUE : FALSE, flags,
                                 env.data(), nullptr, &si.StartupInfo, &pi);
  // Read at once, because the clean-up call below may change the last error.
  const DWORD start_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    error = "cannot start the shot process (error " + std::to_string(start_error) + ")";
    return false;
  }
  CloseHandle(pi.hThread);

  bool finished = true;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    finished = false;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // Tested before the exit code: a terminated child carries the 1 given to TerminateProcess, which
  // would read as a status of its own.
  if (!finished) {
    error = "the shot process did not finish within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
    return false;
  }
  if (code != 0) {
    error = "the shot process ended with status " + std::to_string(code);
    return false;
  }
  return true;
}

}  // namespace orvalin::worker
