// Linux only.
#error "<sys/prctl.h> is Linux only; on macOS: no equivalent; kqueue EVFILT_PROC for a parent's end"
