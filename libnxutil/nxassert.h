// Internal consistency checks: print the failed expression and abort.
#pragma once

#include <cstdlib>

#include "libnxutil/log.h"

#define nx_assert0(cond)                                                     \
    do {                                                                     \
        if (!(cond)) {                                                       \
            nx_log(nullptr, NX_LOG_PANIC, "Assertion %s failed at %s:%d\n",  \
                   #cond, __FILE__, __LINE__);                               \
            abort();                                                         \
        }                                                                    \
    } while (0)

// Cheap checks stay on in release builds; costlier ones only in debug.
#define nx_assert1(cond) nx_assert0(cond)
#ifndef NDEBUG
#define nx_assert2(cond) nx_assert0(cond)
#else
#define nx_assert2(cond) ((void)0)
#endif
