// Linux only.
#error "<sys/eventfd.h> is Linux only; on macOS: a pipe"
