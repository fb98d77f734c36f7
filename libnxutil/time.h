// Clocks in microseconds and sleeping.
#pragma once

#include <cstdint>

// Wall-clock time in microseconds since 1970.
int64_t nx_gettime(void);
// Monotonic time in microseconds, for measuring intervals.
int64_t nx_gettime_relative(void);
// 1: nx_gettime_relative never goes backwards.
int nx_gettime_relative_is_monotonic(void);
// Sleeps usec microseconds, also across signal interruptions; returns 0.
int nx_usleep(unsigned usec);
