// Internal consistency checks: print the failed expression and abort.
#pragma once

#include <cstdlib>

#include "libnxutil/log.h"

// Reports a failed check and ends the process; checks that quote their
// condition and source in a form of their own call it directly.
[[noreturn]] inline void nx_assert_fail(const char *cond, const char *file, int line)
{
    nx_log(nullptr, NX_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, file, line);
    abort();
}

#define nx_assert0(cond)                                  \
    do {                                                  \
        if (!(cond))                                      \
            nx_assert_fail(#cond, __FILE__, __LINE__);    \
    } while (0)

// Cheap checks stay on in release builds; costlier ones only in debug.
#define nx_assert1(cond) nx_assert0(cond)
#ifndef NDEBUG
#define nx_assert2(cond) nx_assert0(cond)
#else
#define nx_assert2(cond) ((void)0)
#endif
