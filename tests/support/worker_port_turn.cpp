// Linked into the test programs whose tests start a screenshot worker: each test process takes the
// worker port's cross-run lock before its first test and keeps it to its end, so a worker test of
// another checkout waits for it instead of finding the port taken and skipping. (ctest starts one
// process per test, so the lock is held one test at a time.) A test that cannot get it within
// 45 s (within the tests' time-outs) goes on without it, and then waits for the port itself, as
// it does for a worker of a running Orvalin.
#include "cross_run_lock.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace orvalin::testing {
namespace {

class WorkerPortTurn final : public ::testing::Environment {
 public:
  void SetUp() override {
    lock_ = std::make_unique<CrossRunLock>(WORKER_PORT_LOCK_FILE, std::chrono::seconds(45));
    if (!lock_->problem().empty()) {
      std::cerr << "worker port lock: " << lock_->problem() << "; going on without it\n";
    } else if (!lock_->held()) {
      std::cerr << "worker port lock: still held by another run after " << lock_->waited().count() / 1000
                << " s; going on without it\n";
    } else if (lock_->waited() >= std::chrono::seconds(1)) {
      std::cerr << "worker port lock: waited " << lock_->waited().count() / 1000 << " s for another run's worker test\n";
    }
  }
  void TearDown() override { lock_.reset(); }

 private:
  std::unique_ptr<CrossRunLock> lock_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new WorkerPortTurn);

}  // namespace
}  // namespace orvalin::testing
