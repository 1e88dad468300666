// Darwin's limits add the per-process descriptor bound (sys/syslimits.h).
#include_next <limits.h>
#ifndef OPEN_MAX
#define OPEN_MAX 10240
#endif
