// Linux only.
#error "<sys/sendfile.h> is Linux only; on macOS: a read and write loop"
