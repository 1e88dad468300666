/*
 * Calls getrandom until the span is full, resuming after short reads and interrupting signals.
 */
#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace orvalin::platform {

bool secure_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // Nothing was written, so the same range is asked for again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace orvalin::platform
