// Timestamp texts of the -debug_ts lines: the value ("NOPTS" when
// missing) and the time in seconds, formatted into a buffer of their own
// so that they can stand as printf arguments.
#pragma once

#include <cinttypes>
#include <cstdio>

#include "libnxutil/rational.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/mathematics.h"

struct TsText {
    char buf[NX_TS_MAX_STRING_SIZE];
    explicit TsText(int64_t ts)
    {
        if (ts == NX_NOPTS_VALUE)
            snprintf(buf, sizeof(buf), "NOPTS");
        else
            snprintf(buf, sizeof(buf), "%" PRId64, ts);
    }
};

struct TimeText {
    char buf[NX_TS_MAX_STRING_SIZE];
    TimeText(int64_t ts, NXRational tb) { nx_ts_make_time_string(buf, ts, tb); }
};
