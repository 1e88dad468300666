// Windows process primitives: CreateProcess, "tasklist", "taskkill" and "netstat".
#include "platform/processes.hpp"
#include "base/text.hpp"
#include "platform/win_text.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <mutex>
#include <thread>

namespace orvalin::platform {
namespace {
using std::chrono::milliseconds;

// Windows passes a program one single string, so each argument is quoted on its own before the
// parts are joined with spaces.
std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(L' ');
    line += quote_argument(widen(a));
  }
  return line;
}

// Runs of white space count as one separator and give no empty fields, so the padded columns of
// netstat keep fixed indexes.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !text::is_ascii_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Pid current_pid() { return static_cast<Pid>(GetCurrentProcessId()); }

// Starts the command with pipes for input and output, lets a second thread collect the output
// while this one waits for the process, and returns the text only for exit code 0 within the
// timeout.
std::optional<std::string> run_command(const std::vector<std::string>& args, milliseconds timeout,
                                       std::string_view input) {
  if (args.empty()) return std::nullopt;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return std::nullopt;
  // CreatePipe made both ends inheritable; our own end is taken back so that the child does not
  // get a copy.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return std::nullopt;
  }
  // If the child inherited this write end, it would hold its own input open and never see the end
  // of it.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = null_err;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(args);
  // With no application name, Windows finds the program from the first part of the line. The line
  // must be a writable buffer, because CreateProcessW may change it in place.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Our copy of the write end has to go, or the reader would never find the pipe broken after the
  // child ends.
  CloseHandle(out_write);
  CloseHandle(in_read);
  if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(in_write);
    return std::nullopt;
  }
  DWORD written = 0;
  if (!input.empty()) WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // Done even with no input: it is how the child learns that nothing more will come.
  CloseHandle(in_write);

  std::string output;
  // The output is drained while the process runs, since a child blocked on a full pipe would never
  // exit. `output` belongs to this thread until the join below.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) {
      // What exceeds the bound is still read but dropped, so the child can keep writing.
      if (output.size() < MAX_COMMAND_OUTPUT) output.append(buf, std::min<size_t>(n, MAX_COMMAND_OUTPUT - output.size()));
    }
  });
  const DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count()));
  bool ok = waited == WAIT_OBJECT_0;
  if (!ok) {
    // Termination is only requested by this call, so a short wait follows it.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 1000);
  }
  // A grandchild may hold the pipe open; closing our end ends the reader either way.
  CancelIoEx(out_read, nullptr);
  // Only after the join may `output` be used and the read handle closed.
  reader.join();
  CloseHandle(out_read);
  DWORD code = 1;
  if (ok && (!GetExitCodeProcess(pi.hProcess, &code) || code != 0)) ok = false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!ok) return std::nullopt;
  return output;
}

// No handles are inherited and the new process gets neither our console nor our process group, so
// a Ctrl+C here does not reach it.
bool spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(args);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &si, &pi)) {
    return false;
  }
  // Closing these handles does not end the process; it only gives up our references to it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// ---------------------------------------------------------------------------------------------

struct ChildProcess::Impl {
  // The process handle stays open as long as the object lives, and Windows does not reuse the
  // process id until then. That is why this version needs no lock or "reaped" flag.
  PROCESS_INFORMATION info{};
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
};

namespace {
// This process's environment with `extra` set in it, as a CreateProcess block (names compare
// without regard to case, as Windows does).
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> names;
  // The '=' is part of the compared name, so that setting "PATH" does not also remove
  // "PATHEXT=...".
  for (const auto& [name, value] : extra) names.push_back(widen(name) + L"=");
  std::vector<wchar_t> block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one; each step skips a
    // string and its terminator.
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      bool replaced = false;
      for (const auto& n : names) replaced = replaced || _wcsnicmp(e, n.c_str(), n.size()) == 0;
      // The extra element copied is the string's own terminator.
      if (!replaced) block.insert(block.end(), e, e + std::wcslen(e) + 1);
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : extra) {
    const std::wstring entry = widen(name) + L"=" + widen(value);
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  // This empty string ends the block. An environment with no entries would then hold a single
  // null, so the next line adds the second one that the format requires.
  block.push_back(L'\0');
  if (block.size() < 2) block.push_back(L'\0');
  return block;
}

std::ptrdiff_t read_handle(HANDLE h, char* buffer, std::size_t size) {
  if (!h) return -1;
  DWORD n = 0;
  // The size is capped at 1 MiB, which keeps it within a DWORD; a caller with a larger buffer
  // simply gets a shorter read.
  if (!ReadFile(h, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &n, nullptr)) {
    // A broken pipe is how Windows reports that all write ends are closed, so it counts as the
    // normal end of the stream.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(n);
}
}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->info.hThread) CloseHandle(impl_->info.hThread);
  if (impl_->info.hProcess) CloseHandle(impl_->info.hProcess);
  if (impl_->out_read) CloseHandle(impl_->out_read);
  if (impl_->err_read) CloseHandle(impl_->err_read);
}

// Prepares the command line, environment and pipes, names in an attribute list the handles the
// child may inherit, and starts it. The process handle and the read ends then live in the Impl of
// the new object.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, std::string& error,
                                                  const SpawnOptions& options) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& a : args) line += L" " + quote_argument(widen(a));
  auto env = environment_block(options.environment);
  auto impl = std::make_unique<Impl>();

  HANDLE out_write = nullptr, err_write = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (options.capture_output) {
    if (!CreatePipe(&impl->out_read, &out_write, &inheritable, 0) ||
        !CreatePipe(&impl->err_read, &err_write, &inheritable, 0)) {
      error = error_text("CreatePipe", GetLastError());
      if (out_write) CloseHandle(out_write);
      return nullptr;
    }
    // The read ends are for this process only, so their inherit flag is cleared again.
    SetHandleInformation(impl->out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl->err_read, HANDLE_FLAG_INHERIT, 0);
  }
  // Without capture the child writes to the same places as this process.
  const HANDLE std_out = options.capture_output ? out_write : GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE std_err = options.capture_output ? err_write : GetStdHandle(STD_ERROR_HANDLE);

  // Hand down only the standard streams (a lock socket or listener stays with this process).
  std::vector<HANDLE> inherit;
  for (HANDLE h : {std_out, std_err}) {
    DWORD flags = 0;
    // A program without a console may have no valid standard handles; those are left out.
    if (h && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &flags)) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      // Output and error can be the same handle, which is then listed once. Comparing with the
      // front is enough, as at most one entry is there already.
      if (inherit.empty() || inherit.front() != h) inherit.push_back(h);
    }
  }
  SIZE_T attr_size = 0;
  // This first call is meant to fail: it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // The list keeps a pointer to the contents of `inherit` and not a copy, so that vector must stay
  // unchanged until the process has been created.
  const bool have_list = !inherit.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (have_list) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = std_out;
    si.StartupInfo.hStdError = std_err;
    si.lpAttributeList = attrs;
  }
  // A new process group: a console Ctrl+C aimed at ours does not reach the child. With a console
  // the child shares it; without one it must not open a console window of its own.
  const DWORD no_window = GetConsoleWindow() ? 0 : CREATE_NO_WINDOW;
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | no_window |
                      (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // Inheritance has to be on for the handle list to work, and the list then narrows it to the
  // entries named. Without a list it is off, and no handle is passed on.
  const BOOL ok = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, have_list ? TRUE : FALSE,
                                 flags, env.data(), nullptr, &si.StartupInfo, &impl->info);
  // Saved at once, because the clean-up calls below may replace the last error.
  const DWORD start_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  // While our copies of the write ends were open, read_output and read_error could not reach the
  // end of the stream.
  if (out_write) CloseHandle(out_write);
  if (err_write) CloseHandle(err_write);
  if (!ok) {
    error = error_text("CreateProcess", start_error);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Pid ChildProcess::pid() const { return static_cast<Pid>(impl_->info.dwProcessId); }

// A wait of zero only asks for the state: the handle becomes signaled when the process ends and
// stays so, with nothing to reap.
bool ChildProcess::exited() { return WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_OBJECT_0; }

// The child gets no chance to clean up here, and its exit code becomes 1.
bool ChildProcess::terminate() { return !exited() && TerminateProcess(impl_->info.hProcess, 1) != 0; }

bool ChildProcess::wait_for(milliseconds timeout) {
  return WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

void ChildProcess::kill() {
  // The call returns before the process is gone, hence the wait of up to a second.
  TerminateProcess(impl_->info.hProcess, 1);
  WaitForSingleObject(impl_->info.hProcess, 1000);
}

void ChildProcess::wait() { WaitForSingleObject(impl_->info.hProcess, INFINITE); }

std::optional<ExitStatus> ChildProcess::exit_status() {
  DWORD code = 0;
  // The exit is checked first, because a running process would report the code STILL_ACTIVE (259)
  // as if it were a result.
  if (!exited() || !GetExitCodeProcess(impl_->info.hProcess, &code)) return std::nullopt;
  // Windows has no end by signal, so a forced end looks like an ordinary exit with code 1.
  return ExitStatus{false, static_cast<int>(code)};
}

std::ptrdiff_t ChildProcess::read_output(char* buffer, std::size_t size) { return read_handle(impl_->out_read, buffer, size); }
std::ptrdiff_t ChildProcess::read_error(char* buffer, std::size_t size) { return read_handle(impl_->err_read, buffer, size); }

// ---------------------------------------------------------------------------------------------

// The process itself answers first: a handle says whether it still runs, a refused handle that it
// exists under another user, an unknown id that there is none. Only when the system gives no such
// answer does "tasklist" decide (some Windows-compatible systems ship a "tasklist" without filters).
bool _pid_alive(std::optional<Pid> pid) {
  if (!pid || *pid <= 0) return false;
  if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid))) {
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it is no
    // proof that it runs.
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) return true;
  if (err == ERROR_INVALID_PARAMETER) return false;
  auto out = run_command({"tasklist", "/FI", "PID eq " + std::to_string(*pid), "/NH"}, TASKLIST_TIMEOUT);
  // tasklist also succeeds when no process matches, so the id itself has to appear in its output.
  return out && out->find(std::to_string(*pid)) != std::string::npos;
}

// "taskkill /T /F" ends the process and its children; where it did not end the process (a
// "taskkill" without /T, as Wine's), the process is terminated directly. Its children then end by
// themselves: the worker watches its parent (parent_watch_win.cpp).
void _terminate_pid(std::optional<Pid> pid, milliseconds) {
  if (!_pid_alive(pid)) return;
  // The result is ignored; the check that follows decides whether more is needed. The caller's
  // waiting time has no use here, as the end is forced from the start.
  run_command({"taskkill", "/PID", std::to_string(*pid), "/T", "/F"}, TASKKILL_TIMEOUT);
  if (!_pid_alive(pid)) return;
  // SYNCHRONIZE is the right that the wait below needs.
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid))) {
    if (TerminateProcess(h, 1)) WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

std::vector<Pid> _direct_child_pids(Pid) { return {}; }

std::string _proc_cmdline(std::optional<Pid>) { return {}; }

std::string process_identity(Pid pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return {};
  wchar_t buf[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(buf));
  std::string out;
  // On input `size` is the room in characters, on success the length without the terminator. On
  // failure the text stays empty, which _process_names_program takes as "not ours".
  if (QueryFullProcessImageNameW(h, 0, buf, &size)) out = narrow(std::wstring_view(buf, size));
  CloseHandle(h);
  return out;
}

std::optional<Pid> _port_owner_pid(unsigned short port) {
  auto out = run_command({"netstat", "-ano", "-p", "TCP"}, LSOF_TIMEOUT);
  if (!out) return std::nullopt;
  const std::string suffix = ":" + std::to_string(port);
  size_t pos = 0;
  while (pos < out->size()) {
    size_t end = out->find('\n', pos);
    if (end == std::string::npos) end = out->size();
    auto fields = split_ws(std::string_view(*out).substr(pos, end - pos));
    // Without a final line break `end` is the text's size, so `pos` moves past it and the loop
    // stops after this line.
    pos = end + 1;
    if (fields.size() < 5 || !text::iequals(fields[0], "tcp") || !text::iequals(fields[3], "listening")) continue;
    const auto& local = fields[1];
    if (local.size() < suffix.size() || local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    auto pids = digit_tokens(fields.back());
    if (pids.empty()) return std::nullopt;
    return pids.front();
  }
  return std::nullopt;
}

}  // namespace orvalin::platform
