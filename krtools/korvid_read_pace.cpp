// The pace of an input read at a rate. A lag is the whole input's,
// measured at the furthest of its streams: files interleave their tracks in
// chunks, and a sparse track (subtitles) stands still between its packets;
// neither is behind the clock while the others keep up, and a catch-up
// begun from such a stream's time would hold every stream back to it.
#include "krtools/korvid_read_pace.h"

#include <algorithm>
#include <climits>

namespace {

// A lag smaller than this is read through at the rate; past it, and each
// time it grows by as much again, reading catches up from where it is.
constexpr int64_t kLagUs = 300000;

}  // namespace

void kr_read_pace_init(KRReadPace *p)
{
    *p = KRReadPace{INT64_MIN, 0, 0, 0};
}

int64_t kr_read_pace_hold(KRReadPace *p, const KRReadRate &r, int64_t at, int64_t clock_us,
                          int64_t *lag_us)
{
    *lag_us = 0;
    p->front = std::max(p->front, at);
    if (at <= r.burst_us)
        return 0;
    const int64_t allowed = r.burst_us + (int64_t)(clock_us * r.rate);
    const int64_t lag = std::max<int64_t>(allowed - p->front, 0);
    if ((!p->lag && lag > kLagUs) || lag > p->lag + kLagUs) {
        p->lag = lag;
        // The clock's start is 0: a catch-up that began there has begun.
        p->resume_at = std::max<int64_t>(clock_us, 1);
        p->resume = p->front;
        *lag_us = lag;
    }
    if (p->lag && !lag)
        p->lag = p->resume = p->resume_at = 0;
    const int64_t limit =
        p->resume_at ? p->resume + (int64_t)((clock_us - p->resume_at) * r.catchup) : allowed;
    return at > limit ? at - limit : 0;
}
