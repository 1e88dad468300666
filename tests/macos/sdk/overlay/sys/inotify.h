// Linux only.
#error "<sys/inotify.h> is Linux only; on macOS: FSEvents or kqueue EVFILT_VNODE"
