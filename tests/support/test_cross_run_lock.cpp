// The cross-run lock: a second holder waits and gives up after its patience, the lock is free the
// moment its holder is gone, and a program started by the holder does not keep it.
#include "cross_run_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace orvalin::testing {
namespace {

using namespace std::chrono_literals;

std::string scratch_file() {
  return (std::filesystem::temp_directory_path() / ("cross-run-lock-" + std::to_string(::getpid()))).string();
}

TEST(CrossRunLock, ASecondHolderWaitsItsPatienceAndGetsTheLockOnceTheFirstIsGone) {
  const std::string path = scratch_file();
  {
    auto first = std::make_unique<CrossRunLock>(path, 0ms);
    ASSERT_TRUE(first->held()) << first->problem();
    {
      CrossRunLock second(path, 200ms);
      EXPECT_FALSE(second.held());
      EXPECT_GE(second.waited(), 200ms);
      EXPECT_TRUE(second.problem().empty()) << second.problem();
    }
    first.reset();
    CrossRunLock third(path, 0ms);
    EXPECT_TRUE(third.held());
  }
  std::filesystem::remove(path);
}

TEST(CrossRunLock, AProgramTheHolderStartedDoesNotKeepTheLock) {
  const std::string path = scratch_file();
  pid_t child = -1;
  {
    CrossRunLock held(path, 0ms);
    ASSERT_TRUE(held.held()) << held.problem();
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  CrossRunLock next(path, 2s);
  EXPECT_TRUE(next.held()) << "the started program still holds the lock";
  EXPECT_LT(next.waited(), 1s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvalin::testing
