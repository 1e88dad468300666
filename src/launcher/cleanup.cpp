#include "launcher/cleanup.hpp"

#include "launcher/instance.hpp"

namespace orvalin::launcher {

void ProcessCleanup::set_pid_file(std::filesystem::path path) {
  std::lock_guard lock(cleanup_lock_);
  pid_file_ = std::move(path);
}

std::shared_ptr<platform::ChildProcess> ProcessCleanup::track(std::unique_ptr<platform::ChildProcess> child) {
  std::lock_guard lock(cleanup_lock_);
  tracked_procs_.push_back(std::shared_ptr<platform::ChildProcess>(std::move(child)));
  return tracked_procs_.back();
}

bool ProcessCleanup::started() {
  std::lock_guard lock(cleanup_lock_);
  return cleaned_up_;
}

bool ProcessCleanup::cleanup_children() {
  std::vector<std::shared_ptr<platform::ChildProcess>> children;
  std::optional<std::filesystem::path> pid_file;
  {
    // Only the test-and-set is done under the lock: a second caller must not wait for the grace
    // periods of the first.
    std::lock_guard lock(cleanup_lock_);
    if (cleaned_up_) return false;
    cleaned_up_ = true;
    children = tracked_procs_;
    pid_file = pid_file_;
  }
  for (auto& child : children) platform::_terminate_proc(*child, graces_.tracked_child);
  for (platform::Pid pid : platform::_direct_child_pids(platform::current_pid())) platform::_terminate_pid(pid, graces_.direct_child);
  // A record naming another live process belongs to a newer instance; leave that one alone.
  if (pid_file) {
    const auto record = _read_pidfile(*pid_file);
    if (!record.pid || *record.pid == platform::current_pid() || !platform::_pid_alive(record.pid)) {
      std::error_code ignored;
      std::filesystem::remove(*pid_file, ignored);
    }
  }
  return true;
}

ProcessCleanup& process_cleanup() {
  // Never destroyed: the clean-up may still be requested while static objects are being torn down.
  static auto* instance = new ProcessCleanup();
  return *instance;
}

void _cleanup_children() { process_cleanup().cleanup_children(); }

}  // namespace orvalin::launcher
