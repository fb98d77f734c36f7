/*
 * Reads the system clocks as whole microseconds and sleeps through nanosleep.
 */
#include "libnxutil/time.h"

#include <cerrno>
#include <ctime>

#include <sys/time.h>

int64_t nx_gettime(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t nx_gettime_relative(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int nx_gettime_relative_is_monotonic(void)
{
    return 1;
}

int nx_usleep(unsigned usec)
{
    struct timespec ts = {(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000};
    // The unslept time is written back into ts, so after a signal the loop sleeps just the
    // remainder.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
    return 0;
}
