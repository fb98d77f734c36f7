// The pace of an input read with -re or -readrate: how long a packet is
// held until the clock reaches it, and when reading that fell behind
// catches up. Kept apart from the demuxer's thread so that a run of
// packets can be paced against a clock the caller moves.
#pragma once

#include <cstdint>

struct KRReadPace {
    // How far into its media the input was read: the furthest of its
    // streams, each measured from its own first time (INT64_MIN before).
    int64_t front;
    // The lag that began the catch-up in course, where it began on the
    // clock and in the media (resume_at 0: none).
    int64_t lag;
    int64_t resume_at;
    int64_t resume;
};

struct KRReadRate {
    double rate;      // media seconds read per second of the clock
    double catchup;   // the same while catching up
    int64_t burst_us; // read at once from the start
};

void kr_read_pace_init(KRReadPace *p);

// A packet `at` microseconds into its stream's media, `clock_us` after the
// reading began: the microseconds to hold it (0: send it now). *lag_us
// gets the lag when a catch-up begins with this packet, else 0.
int64_t kr_read_pace_hold(KRReadPace *p, const KRReadRate &r, int64_t at, int64_t clock_us,
                          int64_t *lag_us);
