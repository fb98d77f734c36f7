// The SVT-AV1 library's own log level, kept with ours. The library prints
// through a logger of its own straight to stderr, with no callback to hand
// its lines over; it takes its level from SVT_LOG each time a handle is
// made. So that level is set from ours just before: each of its levels is
// one of ours.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libnxcodec/av1/libsvtav1.h"
#include "libnxutil/log.h"

namespace {

std::mutex env_lock;

} // namespace

int kr_svtav1_log_level(int level)
{
    // The library's levels: -1 prints nothing, 0 fatal, 1 errors,
    // 2 warnings, 3 information, 4 debugging.
    if (level < NX_LOG_PANIC)
        return -1;
    if (level < NX_LOG_ERROR)
        return 0;
    if (level < NX_LOG_WARNING)
        return 1;
    if (level < NX_LOG_INFO)
        return 2;
    if (level < NX_LOG_DEBUG)
        return 3;
    return 4;
}

std::unique_lock<std::mutex> kr_svtav1_log_level_follow(void)
{
    // The lock is held until the handle has read the variable, so that two
    // encoders starting together do not interleave it.
    std::unique_lock<std::mutex> guard(env_lock);
    char want[8];
    snprintf(want, sizeof(want), "%d", kr_svtav1_log_level(nx_log_get_level()));
    // Only a change is written: setenv is not safe beside readers in other
    // threads, and a run keeps one level.
    const char *now = getenv("SVT_LOG");
    if (!now || strcmp(now, want))
        setenv("SVT_LOG", want, 1);
    return guard;
}
