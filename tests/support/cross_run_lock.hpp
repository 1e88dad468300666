// A lock shared by the test runs of every checkout on this machine: flock on a file in /tmp.
// ctest's RESOURCE_LOCK keeps the tests of one run apart; this keeps apart those of two runs at
// once (two checkouts, or a test binary started by hand beside a ctest run).
//
// The file is opened close-on-exec, so programs a test starts do not hold the lock after it.
#pragma once
#include <chrono>
#include <string>

namespace orvalin::testing {

class CrossRunLock {
 public:
  // Waits up to `patience` for the lock. Whether it was got: held().
  CrossRunLock(std::string path, std::chrono::milliseconds patience);
  ~CrossRunLock();
  CrossRunLock(const CrossRunLock&) = delete;
  CrossRunLock& operator=(const CrossRunLock&) = delete;

  bool held() const { return held_; }
  std::chrono::milliseconds waited() const { return waited_; }
  // Why the file could not be opened, when it could not.
  const std::string& problem() const { return problem_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::chrono::milliseconds waited_{0};
  std::string problem_;
};

// The lock of the screenshot worker's single-instance port 127.0.0.1:47231, which every worker
// on the machine takes. The shell and Python test scripts that start a worker take the same file.
inline constexpr const char* WORKER_PORT_LOCK_FILE = "/tmp/orvalin-worker-port.lock";

}  // namespace orvalin::testing
