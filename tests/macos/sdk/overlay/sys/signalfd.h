// Linux only.
#error "<sys/signalfd.h> is Linux only; on macOS: a pipe written by the handler, or kqueue EVFILT_SIGNAL"
