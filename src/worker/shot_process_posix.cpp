// Linux and macOS.
#include "worker/shot_process.hpp"
#include "worker/spawn_platform.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

// Runs one shot in a child copy of this program and blocks until the child ends or the timeout
// passes. The child gets this process's environment with the shot marker replaced, and only the
// standard streams. A failed start, a signal, a non-zero status or a timeout comes back as false
// with a message in `error`.
extern char** environ;

namespace orvalin::worker {

bool run_shot_process(std::chrono::milliseconds timeout, std::string& error) {
  const std::string exe = own_executable();
  if (exe.empty()) {
    error = "cannot find the program's own file";
    return false;
  }
  const std::string marker = std::string(SHOT_ENV) + "=1";
  const std::string prefix = std::string(SHOT_ENV) + "=";
  std::vector<char*> envp;
  // Leaves out an inherited marker, so the child cannot find an old value ahead of the one
  // appended below. The prefix ends in "=", so a longer name with the same beginning is kept.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  }
  // The list holds bare pointers, so `marker` must live until posix_spawn returns.
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--screenshot-worker"), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  inherit_only_standard_streams(actions, attributes);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    error = "cannot start the shot process: " + std::string(std::strerror(rc));
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // While the child runs, WNOHANG gives 0; that and an interrupted call both go on to the
    // deadline check and another try.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      error = "lost the shot process: " + std::string(std::strerror(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      error = "the shot process did not finish within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) {
    error = "the shot process was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    error = "the shot process ended with status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  return true;
}

}  // namespace orvalin::worker
