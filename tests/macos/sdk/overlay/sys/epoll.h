// Linux only.
#error "<sys/epoll.h> is Linux only; on macOS: kqueue"
