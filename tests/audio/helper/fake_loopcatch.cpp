// A stand-in for the helper program, scripted through the environment so that a test can make it
// write exactly the reads and status lines it needs.
//
// FAKE_LOOPCATCH_PLAN: steps separated by '|':
//   out:N      write N bytes of the test pattern (byte k of the stream is k % 251) in one write
//   err:TEXT   write TEXT and a line feed to standard error in one write (TEXT may be empty)
//   errhex:HH  write the bytes given in hexadecimal to standard error, as they are
//   gate       wait for one byte on the FIFO named by FAKE_LOOPCATCH_GATE
//   sleep:MS   sleep MS milliseconds
//   fds        write "FDS" and every open descriptor number (from /proc/self/fd) as one line
//   sigs       write "SIGS term_blocked=B pipe_ignored=P" (B, P 0 or 1) as one line
//   closeout   close standard output
//   stream     write 640 pattern bytes every 10 ms, for good
//   hang       wait for a signal, for good
//   exit:N     exit with status N
// After the last step the program exits with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned long g_written = 0;

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::exit(70);
    off += static_cast<std::size_t>(n);
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g_written++ % 251);
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

int main() {
  const char* plan = std::getenv("FAKE_LOOPCATCH_PLAN");
  if (plan == nullptr) return 64;
  int gate = -1;
  for (const std::string& step : split(plan, '|')) {
    const auto colon = step.find(':');
    const std::string op = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (op == "out") {
      write_all(STDOUT_FILENO, pattern(std::stoul(arg)));
    } else if (op == "err") {
      write_all(STDERR_FILENO, arg + "\n");
    } else if (op == "errhex") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < arg.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
      write_all(STDERR_FILENO, bytes);
    } else if (op == "gate") {
      if (gate < 0) gate = ::open(std::getenv("FAKE_LOOPCATCH_GATE"), O_RDONLY | O_CLOEXEC);
      char c;
      if (gate < 0 || ::read(gate, &c, 1) != 1) return 65;
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (op == "fds") {
      std::string line = "FDS";
      DIR* dir = ::opendir("/proc/self/fd");
      if (dir == nullptr) return 66;
      const int own = ::dirfd(dir);
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        line += " " + std::string(e->d_name);
      }
      ::closedir(dir);
      write_all(STDERR_FILENO, line + "\n");
    } else if (op == "sigs") {
      sigset_t mask;
      ::sigprocmask(SIG_BLOCK, nullptr, &mask);
      struct sigaction pipe_action {};
      ::sigaction(SIGPIPE, nullptr, &pipe_action);
      write_all(STDERR_FILENO, "SIGS term_blocked=" + std::to_string(sigismember(&mask, SIGTERM)) +
                                   " pipe_ignored=" + std::to_string(pipe_action.sa_handler == SIG_IGN ? 1 : 0) + "\n");
    } else if (op == "closeout") {
      ::close(STDOUT_FILENO);
    } else if (op == "stream") {
      for (;;) {
        write_all(STDOUT_FILENO, pattern(640));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (op == "hang") {
      for (;;) ::pause();
    } else if (op == "exit") {
      return std::stoi(arg);
    } else {
      return 64;
    }
  }
  return 0;
}
