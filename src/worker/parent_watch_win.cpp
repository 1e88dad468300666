// The worker watches its parent process and ends when it ends. The parent is found by its id in a
// process snapshot; an id can be reused once its process is gone, so the parent must also have
// been created before this process, else it is not the program that started the worker.
#include "worker/parent_watch.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <thread>

namespace orvalin::worker {
namespace {
DWORD parent_pid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

ULONGLONG creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
}  // namespace

bool end_with_parent() {
  const DWORD pid = parent_pid();
  HANDLE parent = pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  if (!parent) return pid == 0;  // no parent recorded (started on its own): nothing to watch
  const ULONGLONG parent_created = creation_time(parent);
  if (WaitForSingleObject(parent, 0) == WAIT_OBJECT_0 ||
      (parent_created != 0 && parent_created > creation_time(GetCurrentProcess()))) {
    CloseHandle(parent);
    return false;
  }
  std::thread([parent] {
    WaitForSingleObject(parent, INFINITE);
    // The parent is gone without ending this worker: leave at once, releasing the lock port.
    ExitProcess(0);
  }).detach();
  return true;
}

}  // namespace orvalin::worker
