// A helper stand-in for the latency benchmark: writes FRAME_SOURCE_COUNT frames of 640 bytes,
// one every FRAME_SOURCE_INTERVAL_US microseconds (0: as fast as the pipe takes them), each
// starting with the CLOCK_MONOTONIC time of its write in nanoseconds. Then waits to be terminated.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

int main() {
  const char* count_text = std::getenv("FRAME_SOURCE_COUNT");
  const char* interval_text = std::getenv("FRAME_SOURCE_INTERVAL_US");
  const long count = count_text ? std::atol(count_text) : 100;
  const long interval_us = interval_text ? std::atol(interval_text) : 10000;
  char frame[640] = {};
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < count; ++i) {
    if (interval_us > 0) {
      next.tv_nsec += interval_us * 1000;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::memcpy(frame, &ns, sizeof ns);
    if (write(STDOUT_FILENO, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return 1;
  }
  for (;;) pause();
}
