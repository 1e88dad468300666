#include "cross_run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orvalin::testing {

CrossRunLock::CrossRunLock(std::string path, std::chrono::milliseconds patience) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    problem_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  // Another user's run may have made the file: it stays open to every user (umask aside).
  ::fchmod(fd_, 0666);
  const auto start = std::chrono::steady_clock::now();
  // Asked again every 20 ms: the other run's tests each hold it for one test's time, and the next
  // of them starts a few milliseconds after the one before ended.
  while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem_ = "cannot lock " + path + ": " + std::strerror(errno);
      break;
    }
    if (std::chrono::steady_clock::now() - start >= patience) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

CrossRunLock::~CrossRunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace orvalin::testing
