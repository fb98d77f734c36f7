// Predictor searches of the motion estimator: the zero vector, the
// neighbours' vectors and their median and the previous picture's vectors
// are scored before the selected pattern walks from the best of them.
#include <algorithm>
#include <cstdint>

#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxcodec/mpegvideo/motion_est_walk.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"

using kr_me_walk::Walk;

namespace {

// A previous-picture vector in full-pel units: v * scale / 65536, rounded.
// 64-bit, as a stored vector times the scale can reach 2^31.
int scaled(const int16_t (*last_mv)[2], int index, int comp, int scale)
{
    // Adding 32768, half the divisor, rounds to nearest with halves going up: 5 at scale 32768
    // gives 196608 >> 16 = 3, and -5 gives -131072 >> 16 = -2.
    return (int)(((int64_t)last_mv[index][comp] * scale + 32768) >> 16);
}

// Feeds one walk from two vector sources: entries of P reach full-pel by shift, previous-picture
// vectors by scale. It holds only a reference and pointers, so the walk and both tables must
// outlive it.
struct Predictors {
    Walk &w;
    const int (*P)[2];
    const int16_t (*last_mv)[2];
    int scale, shift;

    void check(int slot) { w.check(P[slot][0] >> shift, P[slot][1] >> shift); }
    void check_last(int index)
    {
        w.check_clipped(scaled(last_mv, index, 0, scale), scaled(last_mv, index, 1, scale));
    }
};

} // namespace

// Scores the zero vector first, so later candidates compete against a real score, then the
// predictors, and hands the winner to the pattern search. A pre pass changes the penalty factor,
// the comparison and which extra previous-picture neighbours are tried.
int kr_epzs_motion_search(KRMPVEncContext *s, int *mx_ptr, int *my_ptr,
                          const int P[KR_ME_PRED_COUNT][2], int src_index, int ref_index,
                          const int16_t (*last_mv)[2], int ref_mv_scale, int size, int h)
{
    KRMotionEstContext *c = &s->me;
    const KRMPVContext &m = s->c;
    const bool pre = c->pre_pass != 0;
    const int penalty_factor = pre ? c->pre_penalty_factor : c->penalty_factor;
    const int shift = (c->flags & KR_ME_FLAG_QPEL) ? 2 : 1;
    const int xy = m.mb_x + m.mb_y * m.mb_stride;
    const int stride = m.mb_stride;
    int best[2] = {0, 0};

    kr_me_new_map_generation(c);
    // best is shared: the walk gets it here and the pattern search continues from it at the end.
    // The starting score of 0 is replaced by the zero vector's before any predictor is checked.
    Walk w(s, best, 0, src_index, ref_index, penalty_factor, size, h, c->flags,
           pre ? c->pre_cmp : c->cmp);
    Predictors pred{w, P, last_mv, ref_mv_scale, shift};
    w.dmin = w.score(0, 0);
    // The zero vector is priced only where it is not free to code.
    if ((m.pict_type == KR_PICTURE_TYPE_B && !(c->flags & KR_ME_FLAG_DIRECT)) ||
        (s->mpv_flags & KR_MPV_FLAG_MV0))
        w.dmin += (c->current_mv_penalty[c->pred_x] + c->current_mv_penalty[c->pred_y]) *
                  penalty_factor;

    if (m.first_slice_line) {
        pred.check(KR_ME_PRED_LEFT);
        pred.check_last(xy);
    } else {
        // 64-bit: the threshold option may be as large as an int holds.
        const int64_t threshold = ((int64_t)h * h * c->nxctx->mv0_threshold) >> 8;
        const bool still_neighbours =
            !(P[KR_ME_PRED_LEFT][0] | P[KR_ME_PRED_LEFT][1] | P[KR_ME_PRED_TOP][0] |
              P[KR_ME_PRED_TOP][1] | P[KR_ME_PRED_TOPRIGHT][0] | P[KR_ME_PRED_TOPRIGHT][1]);
        if (w.dmin < threshold && still_neighbours) {
            *mx_ptr = *my_ptr = 0;
            // Tells the sub-pel refiners to return the zero vector with this score unchanged; the
            // pattern search is skipped by the return below.
            c->skip = 1;
            return w.dmin;
        }
        const int mx = P[KR_ME_PRED_MEDIAN][0] >> shift, my = P[KR_ME_PRED_MEDIAN][1] >> shift;
        w.check(mx, my);
        w.check_clipped(mx, my - 1);
        w.check_clipped(mx, my + 1);
        w.check_clipped(mx - 1, my);
        w.check_clipped(mx + 1, my);
        pred.check(KR_ME_PRED_LEFT);
        pred.check(KR_ME_PRED_TOP);
        pred.check(KR_ME_PRED_TOPRIGHT);
        pred.check_last(xy);
    }

    // The limit is 1024 for h = 16. Only a best score above it pays for more previous-picture
    // vectors: left and above in the pre pass, right and below otherwise, with the row tests
    // dropping the vertical one at the edge.
    if (w.dmin > 4 * h * h) {
        if (pre) {
            pred.check_last(xy - 1);
            if (!m.first_slice_line)
                pred.check_last(xy - stride);
        } else {
            pred.check_last(xy + 1);
            if (m.mb_y + 1 < m.end_mb_y)
                pred.check_last(xy + stride);
        }
    }

    const int n = c->nxctx->last_pred;
    // Up to (2n + 1) squared macroblocks around the current one contribute: with n = 1 at (5, 5),
    // rows and columns 4 to 6. The bounds cut the window at the picture edges.
    if (n > 0) {
        // Each entry read sits one column and one row past (c2, r2).
        const int rows = std::min(m.mb_height, m.mb_y + n + 1);
        const int cols = std::min(m.mb_width, m.mb_x + n + 1);
        for (int r2 = std::max(0, m.mb_y - n); r2 < rows; r2++)
            for (int c2 = std::max(0, m.mb_x - n); c2 < cols; c2++) {
                const int index = (c2 + 1) + (r2 + 1) * stride;
                const int x = scaled(last_mv, index, 0, ref_mv_scale);
                const int y = scaled(last_mv, index, 1, ref_mv_scale);
                if (x >= c->xmin && x <= c->xmax && y >= c->ymin && y <= c->ymax)
                    w.check(x, y);
            }
    }

    const int dmin =
        kr_me_diamond_search(s, best, w.dmin, src_index, ref_index, penalty_factor, size, h,
                             c->flags);
    *mx_ptr = best[0];
    *my_ptr = best[1];
    return dmin;
}

// Has no separate zero-vector start, no early exit and no last_pred window. If no candidate scores
// below KR_ME_BLOCK_NO_SCORE, the pattern search starts from (0, 0) with that score.
int kr_epzs_block_search(KRMPVEncContext *s, int *mx_ptr, int *my_ptr,
                         const int P[KR_ME_PRED_COUNT][2], int src_index, int ref_index,
                         const int16_t (*last_mv)[2], int ref_mv_scale, int size)
{
    constexpr int h = 8;
    KRMotionEstContext *c = &s->me;
    const KRMPVContext &m = s->c;
    const int shift = (c->flags & KR_ME_FLAG_QPEL) ? 2 : 1;
    const int xy = m.mb_x + m.mb_y * m.mb_stride;
    int best[2] = {0, 0};

    kr_me_new_map_generation(c);
    Walk w(s, best, KR_ME_BLOCK_NO_SCORE, src_index, ref_index, c->penalty_factor, size, h,
           c->flags, c->cmp);
    Predictors pred{w, P, last_mv, ref_mv_scale, shift};
    if (m.first_slice_line) {
        pred.check(KR_ME_PRED_LEFT);
        pred.check_last(xy);
        pred.check(KR_ME_PRED_COARSE);
    } else {
        // kr_epzs_motion_search does not read the coarse slot; callers of this search must fill it
        // as well.
        pred.check(KR_ME_PRED_COARSE);
        pred.check(KR_ME_PRED_MEDIAN);
        pred.check(KR_ME_PRED_LEFT);
        pred.check(KR_ME_PRED_TOP);
        pred.check(KR_ME_PRED_TOPRIGHT);
        pred.check_last(xy);
    }
    // The same limit as 4 * h * h in the search above, with h = 8.
    if (w.dmin > 256) {
        pred.check_last(xy + 1);
        if (m.mb_y + 1 < m.end_mb_y)
            pred.check_last(xy + m.mb_stride);
    }

    const int dmin = kr_me_diamond_search(s, best, w.dmin, src_index, ref_index,
                                          c->penalty_factor, size, h, c->flags);
    *mx_ptr = best[0];
    *my_ptr = best[1];
    return dmin;
}
