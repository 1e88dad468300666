// Linux only.
#error "<sys/timerfd.h> is Linux only; on macOS: kqueue EVFILT_TIMER"
