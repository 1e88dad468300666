#include "worker/shot_process.hpp"

#include "platform/paths.hpp"
#include "platform/processes.hpp"

namespace orvalin::worker {

bool run_shot_process(std::chrono::milliseconds timeout, std::string& error) {
  const auto exe = platform::executable_path();
  if (exe.empty()) {
    error = "cannot find the program's own file";
    return false;
  }
  platform::SpawnOptions options;
  options.environment = {{SHOT_ENV, "1"}};
  options.standard_streams_only = true;  // the lock socket stays with this process
  std::string why;
  auto child = platform::ChildProcess::spawn(exe, {"--screenshot-worker"}, why, options);
  if (!child) {
    error = "cannot start the shot process: " + why;
    return false;
  }
  if (!child->wait_for(timeout)) {
    child->kill();
    error = "the shot process did not finish within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
    return false;
  }
  const auto status = child->exit_status();
  if (status && status->by_signal) {
    error = "the shot process was ended by signal " + std::to_string(status->code);
    return false;
  }
  if (status && status->code != 0) {
    error = "the shot process ended with status " + std::to_string(status->code);
    return false;
  }
  return true;
}

}  // namespace orvalin::worker
