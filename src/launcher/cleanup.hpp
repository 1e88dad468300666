// The one-time clean-up of the client: whatever way the client ends (quit item, signal, end of the
// server, normal exit), the children it started are ended and the pid file is deleted, once.
//
// Threading: `cleanup_children` may be called from any thread, any number of times, at the same
// moment; a mutex-guarded flag lets exactly the first caller do the work and every later caller
// return at once, without waiting. Children are tracked only during start-up, on the main thread.
#pragma once
#include "platform/processes.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvalin::launcher {

class ProcessCleanup {
 public:
  struct Graces {
    std::chrono::milliseconds tracked_child = platform::TRACKED_CHILD_GRACE;
    std::chrono::milliseconds direct_child = platform::DIRECT_CHILD_GRACE;
  };

  ProcessCleanup() : graces_(Graces{}) {}
  explicit ProcessCleanup(Graces graces) : graces_(graces) {}

  // The pid file this run deletes when it cleans up.
  void set_pid_file(std::filesystem::path path);
  // Adds a child started by the launcher, in start order; the returned handle may be waited on
  // from another thread (the clean-up then finds the child already reaped).
  std::shared_ptr<platform::ChildProcess> track(std::unique_ptr<platform::ChildProcess> child);
  // Whether the clean-up has begun: a child that ends from here on was ended by it.
  bool started();

  // The clean-up: tracked children (terminate, grace, kill), then every direct child still running,
  // then the pid file. True for the one call that did the work.
  bool cleanup_children();

 private:
  Graces graces_;
  std::mutex cleanup_lock_;
  bool cleaned_up_ = false;
  std::vector<std::shared_ptr<platform::ChildProcess>> tracked_procs_;
  std::optional<std::filesystem::path> pid_file_;
};

// The client's clean-up for this process.
ProcessCleanup& process_cleanup();
// `_cleanup_children`: the process-wide clean-up, safe from any thread.
void _cleanup_children();

}  // namespace orvalin::launcher
