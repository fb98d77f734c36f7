// Text of a timestamp in seconds.
#include "libnxutil/timestamp.h"

#include <cmath>
#include <cstdio>

#include "libnxutil/mathematics.h"

// Turns a timestamp and its time base into text by printing the seconds with fixed decimals, then
// cutting trailing zeros in place, so 1500.000000 becomes 1500.
char *nx_ts_make_time_string(char *buf, int64_t ts, NXRational tb)
{
    if (ts == NX_NOPTS_VALUE) {
        snprintf(buf, NX_TS_MAX_STRING_SIZE, "NOPTS");
        return buf;
    }
    const double val = static_cast<double>(tb.num) / static_cast<double>(tb.den) *
                       static_cast<double>(ts);
    int precision = 6;
    if (val != 0 && std::isfinite(val)) {
        const double lg = std::floor(std::log10(std::fabs(val)));
        // Leading zeros after the point carry no precision: 0.00123 has lg -3, hence 8 decimals
        // and six significant digits.
        if (lg < 0)
            precision = static_cast<int>(5 - lg);
    }
    int last = snprintf(buf, NX_TS_MAX_STRING_SIZE, "%.*f", precision, val);
    if (last < 1)
        return buf;
    // snprintf returns the untruncated length, so clamp it before indexing.
    last = (last < NX_TS_MAX_STRING_SIZE - 1 ? last : NX_TS_MAX_STRING_SIZE - 1) - 1;
    for (; last && buf[last] == '0'; last--)
        ;
    // Keep "inf" and "nan" whole; drop a dangling decimal point.
    for (; last && buf[last] != 'f' && buf[last] != 'n' && (buf[last] < '0' || buf[last] > '9');
         last--)
        ;
    buf[last + 1] = '\0';
    return buf;
}
