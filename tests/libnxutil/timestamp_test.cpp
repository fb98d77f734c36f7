#include "libnxutil/timestamp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libnxutil/mathematics.h"

namespace {

TEST(Timestamp, TimeString)
{
    struct {
        int64_t ts;
        NXRational tb;
        const char *text;
    } const cases[] = {
        {NX_NOPTS_VALUE, {1, 1000}, "NOPTS"},
        {1500, {1, 1000}, "1.5"},
        {2, {1, 1}, "2"},
        {0, {1, 90000}, "0"},
        {1234, {1, 1000000}, "0.001234"},
        {1001, {1, 30000}, "0.0333667"},
        {-3, {1, 2}, "-1.5"},
        {90000, {1, 90000}, "1"},
        {1, {1, 0}, "inf"},
        {-1, {1, 0}, "-inf"},
        // A huge value is cut at the buffer's end; a tiny one keeps six digits.
        {INT64_MAX, {INT32_MAX, 1}, "19807040619342712361531211776"},
        {1, {1, INT32_MAX}, "0.000000000465661"},
    };
    for (const auto &c : cases) {
        char buf[NX_TS_MAX_STRING_SIZE];
        EXPECT_STREQ(nx_ts_make_time_string(buf, c.ts, c.tb), c.text) << c.ts;
    }
    // An undefined time base gives NaN, which keeps its name (its sign
    // depends on the platform).
    char buf[NX_TS_MAX_STRING_SIZE];
    EXPECT_NE(strstr(nx_ts_make_time_string(buf, 1, {0, 0}), "nan"), nullptr) << buf;
}

}  // namespace
