// The visited-point map walk shared by the full-pel patterns and the
// predictor searches: checking a point scores it once per map generation,
// prices it, and keeps it when it beats the best so far.
#pragma once

#include <algorithm>
#include <cstdint>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/enc.h"

namespace kr_me_walk {

inline uint32_t map_key(const KRMotionEstContext *c, int x, int y)
{
    return (uint32_t)(x + y * (1 << KR_ME_MAP_MV_BITS)) + c->map_generation;
}

inline int map_slot(int x, int y)
{
    return (x + y * (1 << KR_ME_MAP_SHIFT)) & (KR_ME_MAP_SIZE - 1);
}

// One search of full-pel points with one metric, penalty factor and set of
// planes; best and dmin are the caller's.
struct Walk {
    KRMPVEncContext *s;
    KRMotionEstContext *c;
    int *best;
    int dmin;
    int src_index, ref_index, penalty_factor, size, h, flags;
    KRCmpFunc cmp, chroma_cmp;
    int shift;  // full-pel to the units of the prediction

    Walk(KRMPVEncContext *s_, int *best_, int dmin_, int src, int ref, int penalty, int size_,
         int h_, int flags_, const KRCmpFunc *cmps)
        : s(s_), c(&s_->me), best(best_), dmin(dmin_), src_index(src), ref_index(ref),
          penalty_factor(penalty), size(size_), h(h_), flags(flags_), cmp(cmps[size_]),
          chroma_cmp(cmps[size_ + 1]), shift((flags_ & KR_ME_FLAG_QPEL) ? 2 : 1)
    {
    }

    int cost(int x, int y) const
    {
        return (c->current_mv_penalty[x * (1 << shift) - c->pred_x] +
                c->current_mv_penalty[y * (1 << shift) - c->pred_y]) *
               penalty_factor;
    }
    bool visited(int x, int y) const { return c->map[map_slot(x, y)] == map_key(c, x, y); }
    // Scores (x, y) and stores it in the map; returns the raw score.
    int score(int x, int y)
    {
        const int d = kr_me_cmp_fullpel(s, x, y, size, h, ref_index, src_index, cmp, chroma_cmp,
                                        flags);
        const int slot = map_slot(x, y);
        c->map[slot] = map_key(c, x, y);
        c->score_map[slot] = d;
        return d;
    }
    // Returns true when (x, y) became the best.
    bool check(int x, int y)
    {
        if (visited(x, y))
            return false;
        const int d = score(x, y) + cost(x, y);
        if (d < dmin) {
            dmin = d;
            best[0] = x;
            best[1] = y;
            return true;
        }
        return false;
    }
    bool check_clipped(int x, int y)
    {
        return check(std::min(std::max(x, c->xmin), c->xmax), std::min(std::max(y, c->ymin), c->ymax));
    }
};

} // namespace kr_me_walk
