// Linux only.
#error "<sys/sysinfo.h> is Linux only; on macOS: sysctl"
