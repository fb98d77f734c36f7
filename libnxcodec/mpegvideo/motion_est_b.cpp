// Motion estimation of bidirectionally predicted pictures: forward and
// backward searches, the joint refinement of a vector pair, the direct-mode
// delta search and the choice of candidate types.
#include "libnxcodec/mpegvideo/motion_est.h"

#include <algorithm>

#include "libnxcodec/mpegvideo/motion_est_drivers.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"

namespace {

// kr_estimate_b_frame_motion drives the work for one macroblock and ends by writing its candidate
// type and variance statistic. The forward and backward searches must both finish before
// bidir_refine, which starts from the vectors they stored for the same macroblock. Predictors come
// from the left, upper and upper-right entries of the vector tables, so macroblocks have to be
// visited left to right and top to bottom. The searches also share the limits, flags and predictor
// held in the context, and kr_search_direct_mode replaces the limits and flags while it runs.
constexpr int kNoCandidate = 2147483647;
// Score of a macroblock for which direct mode has no usable delta. It lies above kDirectLimit, so
// the candidate mask drops direct mode.
constexpr int kDirectOutside = 1073741823;
constexpr int kDirectLimit = 1048576;

int mid3(int a, int b, int c)
{
    // Yields the median without sorting: for 7, 2 and 5 it takes max(2, min(7, 5)) = 5.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Squared score scaled to a variance, in the unsigned 32-bit arithmetic of
// the statistics.
uint16_t score_variance(int score)
{
    // Adding 32768 rounds to nearest: a score of 1024 gives 16 and 256 gives 1. Squares of scores
    // above 65535 wrap.
    return (uint16_t)(((uint32_t)score * (uint32_t)score + 32768u) >> 16);
}

// Steps (dfx, dfy, dbx, dby) of the joint refinement: the eight single
// steps, then pairs, triples and quadruples.
constexpr int8_t kBidirSteps[80][4] = {
    {0, 0, 0, 1},    {0, 0, 0, -1},   {0, 0, 1, 0},    {0, 0, -1, 0},   {0, 1, 0, 0},
    {0, -1, 0, 0},   {1, 0, 0, 0},    {-1, 0, 0, 0},   {0, 0, 1, 1},    {0, 0, -1, -1},
    {0, 1, 1, 0},    {0, -1, -1, 0},  {1, 1, 0, 0},    {-1, -1, 0, 0},  {1, 0, 0, 1},
    {-1, 0, 0, -1},  {0, 1, 0, 1},    {0, -1, 0, -1},  {1, 0, 1, 0},    {-1, 0, -1, 0},
    {0, 0, -1, 1},   {0, 0, 1, -1},   {0, -1, 1, 0},   {0, 1, -1, 0},   {-1, 1, 0, 0},
    {1, -1, 0, 0},   {1, 0, 0, -1},   {-1, 0, 0, 1},   {0, -1, 0, 1},   {0, 1, 0, -1},
    {-1, 0, 1, 0},   {1, 0, -1, 0},   {0, 1, 1, 1},    {0, -1, -1, -1}, {1, 1, 1, 0},
    {-1, -1, -1, 0}, {1, 1, 0, 1},    {-1, -1, 0, -1}, {1, 0, 1, 1},    {-1, 0, -1, -1},
    {0, -1, 1, 1},   {0, 1, -1, -1},  {-1, 1, 1, 0},   {1, -1, -1, 0},  {1, 1, 0, -1},
    {-1, -1, 0, 1},  {1, 0, -1, 1},   {-1, 0, 1, -1},  {0, 1, -1, 1},   {0, -1, 1, -1},
    {1, -1, 1, 0},   {-1, 1, -1, 0},  {-1, 1, 0, 1},   {1, -1, 0, -1},  {1, 0, 1, -1},
    {-1, 0, -1, 1},  {0, 1, 1, -1},   {0, -1, -1, 1},  {1, 1, -1, 0},   {-1, -1, 1, 0},
    {1, -1, 0, 1},   {-1, 1, 0, -1},  {-1, 0, 1, 1},   {1, 0, -1, -1},  {1, 1, 1, 1},
    {-1, -1, -1, -1}, {1, 1, 1, -1},  {-1, -1, -1, 1}, {1, 1, -1, 1},   {-1, -1, 1, -1},
    {1, -1, 1, 1},   {-1, 1, -1, -1}, {-1, 1, 1, 1},   {1, -1, -1, -1}, {1, 1, -1, -1},
    {-1, -1, 1, 1},  {1, -1, -1, 1},  {-1, 1, 1, -1},  {1, -1, 1, -1},  {-1, 1, -1, 1},
};

// Key of a pair (or of a step, added to the key of the pair it leaves) in
// the 256-entry visited map.
constexpr int pair_hash(int fx, int fy, int bx, int by)
{
    // The key is linear, so adding a step's key gives the key of the moved pair: (2, 1, 0, -1) has
    // -98, and the step (0, 0, 0, 1) adds 117 to reach 19, the key of (2, 1, 0, 0). Different
    // pairs can share an entry, as (17, 0, 0, 0) and (0, 1, 0, 0) do; the later one is then
    // skipped unscored.
    return fx + 17 * fy + 63 * bx + 117 * by;
}

constexpr int step_hash(const int8_t *v)
{
    return pair_hash(v[0], v[1], v[2], v[3]);
}

// A vector pair (fx, fy, bx, by) of the joint refinement.
struct Pair {
    int v[4];
};

// Holds what stays fixed during one refinement: penalty rows, predictors and bounds. The
// components of pred, lo and hi follow the order of Pair.
struct BidirSearch {
    KRMPVEncContext *s;
    const uint8_t *fpen, *bpen;
    int pred[4];
    int lo[4], hi[4];  // bounds per component, in stored units

    // Builds the bidirectional prediction in the scratchpad, then adds its vector cost to the
    // comparison score. Bounds are not checked, so callers must pass pairs that stay inside them.
    int score(const Pair &p) const
    {
        KRMotionEstContext *c = &s->me;
        const ptrdiff_t stride = c->stride;
        uint8_t *dst = c->scratchpad;
        const uint8_t *fref = c->ref[0][0], *bref = c->ref[2][0];
        const int fx = p.v[0], fy = p.v[1], bx = p.v[2], by = p.v[3];
        if (s->c.quarter_sample) {
            // The low two bits pick the interpolation and the rest the pixel. With fx 5 and fy -3
            // the index is 5, at column 1 and row -1. The forward put must precede the backward
            // average, which blends into dst.
            s->c.qdsp.put[0][((fy & 3) << 2) | (fx & 3)](dst, fref + (fy >> 2) * stride + (fx >> 2),
                                                         stride);
            s->c.qdsp.avg[0][((by & 3) << 2) | (bx & 3)](dst, bref + (by >> 2) * stride + (bx >> 2),
                                                         stride);
        } else {
            s->c.hdsp.put[0][((fy & 1) << 1) | (fx & 1)](dst, fref + (fy >> 1) * stride + (fx >> 1),
                                                         stride, 16);
            s->c.hdsp.avg[0][((by & 1) << 1) | (bx & 1)](dst, bref + (by >> 1) * stride + (bx >> 1),
                                                         stride, 16);
        }
        // All four differences are charged, each in the penalty row of its own direction, and may
        // be negative because the row pointers are centred.
        const int rate = fpen[fx - pred[0]] + fpen[fy - pred[1]] + bpen[bx - pred[2]] +
                         bpen[by - pred[3]];
        return rate * c->mb_penalty_factor + c->mb_cmp[0](s, c->src[0][0], dst, stride, 16);
    }

    // Smallest distance of the pair's vectors to the bounds; negative
    // when one lies outside.
    int border_distance(const Pair &p) const
    {
        // With bounds -32 and 30 and horizontal components 28 and -4, the distance is min(30 - 28,
        // -4 + 32) = 2.
        const int dx = std::min(hi[0] - std::max(p.v[0], p.v[2]), std::min(p.v[0], p.v[2]) - lo[0]);
        const int dy = std::min(hi[1] - std::max(p.v[1], p.v[3]), std::min(p.v[1], p.v[3]) - lo[1]);
        return std::min(dx, dy);
    }
};

// Joint refinement of the forward and backward vectors for bidirectional
// prediction; leaves the pair in the bidirectional tables.
int bidir_refine(KRMPVEncContext *s, int mb_x, int mb_y)
{
    KRMotionEstContext *c = &s->me;
    const int xy = mb_x + mb_y * s->c.mb_stride;
    KR_ME_CHECK(c->mv_penalty, "c->mv_penalty");
    // Both codes select a row of mv_penalty, so they are checked before the row pointers are
    // formed.
    KR_ME_CHECK(s->f_code >= 1 && s->f_code <= KR_ME_MAX_FCODE && s->b_code >= 1 &&
                    s->b_code <= KR_ME_MAX_FCODE,
                "f_code >= 1 && f_code <= MAX_FCODE");
    BidirSearch bs{};
    bs.s = s;
    // A row has 16385 entries for differences from -8192 to 8192; adding 8192 puts index 0 at its
    // centre.
    bs.fpen = c->mv_penalty + (ptrdiff_t)s->f_code * 16385 + 8192;
    bs.bpen = c->mv_penalty + (ptrdiff_t)s->b_code * 16385 + 8192;
    // The predictor is the left neighbour's refined pair, not its separate forward and backward
    // vectors. At the first macroblock this reads the entry before index 0, so the tables need one
    // there.
    const int16_t *pf = s->b_bidir_forw_mv_table[xy - 1], *pb = s->b_bidir_back_mv_table[xy - 1];
    bs.pred[0] = pf[0];
    bs.pred[1] = pf[1];
    bs.pred[2] = pb[0];
    bs.pred[3] = pb[1];
    Pair cur{{s->b_forw_mv_table[xy][0], s->b_forw_mv_table[xy][1], s->b_back_mv_table[xy][0],
              s->b_back_mv_table[xy][1]}};
    auto store = [&] {
        s->b_bidir_forw_mv_table[xy][0] = (int16_t)cur.v[0];
        s->b_bidir_forw_mv_table[xy][1] = (int16_t)cur.v[1];
        s->b_bidir_back_mv_table[xy][0] = (int16_t)cur.v[2];
        s->b_bidir_back_mv_table[xy][1] = (int16_t)cur.v[3];
    };
    store();

    // Adding the masked flag works because KR_ME_FLAG_QPEL is 1: the shift is 1 for half-pel and 2
    // for quarter-pel vectors.
    const int shift = 1 + (c->subpel_flags & KR_ME_FLAG_QPEL);
    bs.lo[0] = bs.lo[2] = c->xmin * (1 << shift);
    bs.hi[0] = bs.hi[2] = c->xmax * (1 << shift);
    bs.lo[1] = bs.lo[3] = c->ymin * (1 << shift);
    bs.hi[1] = bs.hi[3] = c->ymax * (1 << shift);

    uint8_t map[256] = {};
    int h = pair_hash(cur.v[0], cur.v[1], cur.v[2], cur.v[3]);
    map[h & 255] = 1;
    int best = bs.score(cur);

    const int refine = c->nxctx->bidir_refine;
    if (refine > 0) {
        static constexpr int kLimits[5] = {0, 8, 32, 64, 80};
        // The limits follow the groups of kBidirSteps: 8 ends the single steps, 32 the pairs, 64
        // the triples and 80 the quadruples. Settings above 4 act like 4.
        const int limit = kLimits[std::min(refine, 4)];
        // Marks the candidate as visited whether or not it wins. Only a strictly lower score moves
        // the pair, and h moves along with it so that later keys stay relative to the current
        // pair.
        auto try_step = [&](int i, const Pair &cand) {
            const int8_t *st = kBidirSteps[i];
            map[(h + step_hash(st)) & 255] = 1;
            const int d = bs.score(cand);
            if (d >= best)
                return false;
            h += step_hash(st);
            best = d;
            cur = cand;
            return true;
        };
        bool end;
        // Passes repeat until one brings no improvement. Since each move lowers best, the loop
        // cannot cycle between pairs.
        do {
            end = true;
            for (int i = 0; i < 8; i++) {
                const int8_t *st = kBidirSteps[i];
                if (map[(h + step_hash(st)) & 255])
                    continue;
                Pair cand = cur;
                bool inside = true;
                for (int k = 0; k < 4; k++) {
                    cand.v[k] += st[k];
                    // Tests the current component before the step, so a component already on its
                    // bound cannot move outwards. A rejected step is not marked, as the pair may
                    // reach the same key again from elsewhere.
                    if ((st[k] > 0 && cur.v[k] >= bs.hi[k]) || (st[k] < 0 && cur.v[k] <= bs.lo[k]))
                        inside = false;
                }
                if (inside && try_step(i, cand))
                    end = false;
            }
            int borderdist = 0;
            for (int i = 8; i < limit; i++) {
                const int8_t *st = kBidirSteps[i];
                Pair cand = cur;
                for (int k = 0; k < 4; k++)
                    cand.v[k] += st[k];
                // Candidates outside the bounds are marked as visited so that they are never
                // scored. The test is skipped while borderdist is positive, because a step changes
                // a component by at most one.
                if (borderdist <= 0 && bs.border_distance(cand) < 0)
                    map[(h + step_hash(st)) & 255] = 1;
                if (map[(h + step_hash(st)) & 255])
                    continue;
                if (try_step(i, cand)) {
                    end = false;
                    // Each accepted step can use up one unit of the known distance. After a
                    // distance of 3 it is measured again on the third further move.
                    if (--borderdist <= 0)
                        borderdist = bs.border_distance(cur);
                }
            }
        } while (!end);
    }
    store();
    return best;
}

void clip_predictor(int v[2], const KRMotionEstContext *c, int shift)
{
    // Clamping needs ordered limits; kr_search_direct_mode ensures this by returning early unless
    // zero lies within them.
    v[0] = std::clamp(v[0], c->xmin * (1 << shift), c->xmax * (1 << shift));
    v[1] = std::clamp(v[1], c->ymin * (1 << shift), c->ymax * (1 << shift));
}

} // namespace

int kr_search_direct_mode(KRMPVEncContext *s, int mb_x, int mb_y)
{
    KRMotionEstContext *c = &s->me;
    const int shift = 1 + s->c.quarter_sample;
    const int xy = mb_x + mb_y * s->c.mb_stride;
    const int pp = s->c.pp_time, pb = s->c.pb_time;
    KR_ME_CHECK(pp, "s->c.pp_time");

    kr_me_set_mv_penalty(s, 1);
    // Limits the delta to -16..15 full pixels with half-pel vectors and to -8..7 with quarter-pel
    // ones.
    int xmin = -32 >> shift, ymin = -32 >> shift;
    int xmax = 31 >> shift, ymax = 31 >> shift;
    // cmp_direct reads this type to choose between one 16x16 and four 8x8 predictions, so it must
    // be set before any scoring.
    s->c.mv_type = (s->c.next_pic.mb_type[xy] & 0x40) ? KR_MV_TYPE_8X8 : KR_MV_TYPE_16X16;

    const int16_t(*next_mv)[2] = s->c.next_pic.motion_val[0];
    for (int i = 0; i < (s->c.mv_type == KR_MV_TYPE_8X8 ? 4 : 1); i++) {
        const int16_t *co = next_mv[s->c.block_index[i]];
        c->co_located_mv[i][0] = co[0];
        c->co_located_mv[i][1] = co[1];
        int *base = c->direct_base_mv[i];
        // Scales the co-located vector by pb / pp and adds the block's own position. With
        // co-located 6, pb 1, pp 3 and shift 1, block 1 gets 2 + 16, where 16 is eight pixels in
        // half-pel units.
        base[0] = co[0] * pb / pp + ((i & 1) << (shift + 3));
        base[1] = co[1] * pb / pp + ((i >> 1) << (shift + 3));

        int hi = std::max(base[0], base[0] - co[0]) >> shift;
        int lo = std::min(base[0], base[0] - co[0]) >> shift;
        // The limits shrink until both the forward vector and the backward one, base minus
        // co-located, stay near the picture, with a pixel to spare. For width 176, mb_x 10, shift
        // 1, base 2 and co-located 6, hi is 1 and xmax becomes 176 - 162 = 14.
        xmax = std::min(xmax, s->c.width - (hi + 16 * mb_x + 1));
        xmin = std::max(xmin, -16 - (lo + 16 * mb_x - 1));
        hi = std::max(base[1], base[1] - co[1]) >> shift;
        lo = std::min(base[1], base[1] - co[1]) >> shift;
        ymax = std::min(ymax, s->c.height - (hi + 16 * mb_y + 1));
        ymin = std::max(ymin, -16 - (lo + 16 * mb_y - 1));
    }

    // When even a zero delta is outside the range there is nothing to search. The context's limits
    // and flags are still untouched here, so nothing needs restoring.
    if (xmax < 0 || xmin > 0 || ymax < 0 || ymin > 0) {
        s->b_direct_mv_table[xy][0] = s->b_direct_mv_table[xy][1] = 0;
        return kDirectOutside;
    }
    c->xmin = xmin;
    c->ymin = ymin;
    c->xmax = xmax;
    c->ymax = ymax;
    // Comparisons given these flags now go to cmp_direct. Both flags are cleared before returning,
    // otherwise later one-direction searches would be scored as direct mode.
    c->flags |= KR_ME_FLAG_DIRECT;
    c->subpel_flags |= KR_ME_FLAG_DIRECT;
    c->pred_x = c->pred_y = 0;

    const int16_t(*T)[2] = s->b_direct_mv_table;
    // On the first slice line the upper, upper-right and median predictors keep these zeros.
    int P[KR_ME_PRED_COUNT][2] = {};
    P[KR_ME_PRED_LEFT][0] = T[xy - 1][0];
    P[KR_ME_PRED_LEFT][1] = T[xy - 1][1];
    clip_predictor(P[KR_ME_PRED_LEFT], c, shift);
    if (!s->c.first_slice_line) {
        const int st = s->c.mb_stride;
        for (int k = 0; k < 2; k++) {
            P[KR_ME_PRED_TOP][k] = T[xy - st][k];
            P[KR_ME_PRED_TOPRIGHT][k] = T[xy - st + 1][k];
        }
        clip_predictor(P[KR_ME_PRED_TOP], c, shift);
        clip_predictor(P[KR_ME_PRED_TOPRIGHT], c, shift);
        for (int k = 0; k < 2; k++)
            P[KR_ME_PRED_MEDIAN][k] =
                mid3(P[KR_ME_PRED_LEFT][k], P[KR_ME_PRED_TOP][k], P[KR_ME_PRED_TOPRIGHT][k]);
    }

    int mx = 0, my = 0;
    // The scale converts stored vectors to full pixels in 16-bit fixed point: with shift 1 it is
    // 32768, one half. No time scaling is needed, since the table already holds direct deltas.
    int dmin = kr_epzs_motion_search(s, &mx, &my, P, 0, 0, T, 1 << (16 - shift), 0, 16);
    if (c->subpel_flags & KR_ME_FLAG_QPEL)
        dmin = kr_me_qpel_refine(s, &mx, &my, dmin, 0, 0, 0, 16);
    else
        dmin = kr_me_hpel_refine(s, &mx, &my, dmin, 0, 0, 0, 16);
    if (c->nxctx->mbcmp != c->nxctx->subcmp && !c->skip)
        dmin = kr_me_mb_score(s, mx, my, 0, 0, 0, 16, 1);

    // Puts the picture's vector range back in place of the narrower delta limits.
    kr_me_set_range(s, 16 * mb_x, 16 * mb_y, 1);
    s->b_direct_mv_table[xy][0] = (int16_t)mx;
    s->b_direct_mv_table[xy][1] = (int16_t)my;
    c->flags &= ~KR_ME_FLAG_DIRECT;
    c->subpel_flags &= ~KR_ME_FLAG_DIRECT;
    return dmin;
}

int kr_search_b_direction(KRMPVEncContext *s, int mb_x, int mb_y, int16_t (*mv_table)[2],
                          int ref_index, int f_code)
{
    KRMotionEstContext *c = &s->me;
    const int shift = 1 + s->c.quarter_sample;
    const int xy = mb_x + mb_y * s->c.mb_stride;

    kr_me_set_mv_penalty(s, f_code);
    kr_me_set_range(s, 16 * mb_x, 16 * mb_y, 1);
    int mx = 0, my = 0, dmin = 0;
    if (c->motion_est != KR_ME_ZERO) {
        const int16_t(*T)[2] = mv_table;
        int P[KR_ME_PRED_COUNT][2] = {};
        // Each neighbour is clamped only where its vector could carry this block too far: a left
        // neighbour's vector starts 16 pixels further right here, so it can pass xmax.
        P[KR_ME_PRED_LEFT][0] = std::min<int>(T[xy - 1][0], c->xmax * (1 << shift));
        P[KR_ME_PRED_LEFT][1] = T[xy - 1][1];
        if (!s->c.first_slice_line) {
            const int st = s->c.mb_stride;
            P[KR_ME_PRED_TOP][0] = T[xy - st][0];
            P[KR_ME_PRED_TOP][1] = std::min<int>(T[xy - st][1], c->ymax * (1 << shift));
            P[KR_ME_PRED_TOPRIGHT][0] = std::max<int>(T[xy - st + 1][0], c->xmin * (1 << shift));
            P[KR_ME_PRED_TOPRIGHT][1] = std::min<int>(T[xy - st + 1][1], c->ymax * (1 << shift));
            for (int k = 0; k < 2; k++)
                P[KR_ME_PRED_MEDIAN][k] =
                    mid3(P[KR_ME_PRED_LEFT][k], P[KR_ME_PRED_TOP][k], P[KR_ME_PRED_TOPRIGHT][k]);
        }
        c->pred_x = P[KR_ME_PRED_LEFT][0];
        c->pred_y = P[KR_ME_PRED_LEFT][1];

        // Picture distances in 16-bit fixed point, wrapping as 32-bit.
        const int pp = s->c.pp_time, pb = s->c.pb_time;
        KR_ME_CHECK(pp, "s->c.pp_time");
        // The backward distance is pb - pp and so normally negative. With pp 3, pb 1 and shift 1
        // the scales are 10922 and -21845: a vector of 12 half-pels, six pixels, suggests about 2
        // pixels forward and -4 backward.
        const int num = mv_table == s->b_forw_mv_table ? pb : pb - pp;
        const int scale = (int32_t)((uint32_t)num << 16) / (pp << shift);
        dmin = kr_epzs_motion_search(s, &mx, &my, P, 0, ref_index, s->p_mv_table, scale, 0, 16);
    }
    dmin = c->subpel_search(s, &mx, &my, dmin, 0, ref_index, 0, 16);
    // When the two metrics differ, the refined score is replaced by one in the mbcmp metric, so
    // that the candidate types are compared on the same scale.
    if (c->nxctx->mbcmp != c->nxctx->subcmp && !c->skip)
        dmin = kr_me_mb_score(s, mx, my, 0, ref_index, 0, 16, 1);
    mv_table[xy][0] = (int16_t)mx;
    mv_table[xy][1] = (int16_t)my;
    return dmin;
}

void kr_estimate_b_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y)
{
    KRMotionEstContext *c = &s->me;
    NXCodecContext *avctx = c->nxctx;
    const int xy = mb_x + mb_y * s->c.mb_stride;
    const bool mpeg4 = s->c.codec_id == NX_CODEC_ID_MPEG4;

    kr_me_setup_refs(s, mb_x, mb_y, true);
    kr_me_set_range(s, 16 * mb_x, 16 * mb_y, 1);
    c->skip = 0;

    // Only DIRECT0 is offered when the co-located macroblock was skipped; the direct search runs
    // just to supply the score for the statistics.
    if (mpeg4 && s->c.next_pic.mbskip_table[xy]) {
        const uint16_t v = score_variance(kr_search_direct_mode(s, mb_x, mb_y));
        c->mc_var_sum += v;
        s->mc_mb_var[xy] = v;
        s->mb_type[xy] = KR_MB_CAND_DIRECT0;
        return;
    }

    c->penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->cmp);
    c->subpel_penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->subcmp);
    c->mb_penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->mbcmp);

    const int dmin = mpeg4 ? kr_search_direct_mode(s, mb_x, mb_y) : kNoCandidate;
    // Cleared before each search, because a value left set would suppress the rescoring in the
    // next one.
    c->skip = 0;
    // The added penalties favour the types in steps: with equal raw scores of 1000 and a factor of
    // 4, forward counts 1012, backward 1008, bidirectional 1004 and direct 1000.
    const int fmin = kr_search_b_direction(s, mb_x, mb_y, s->b_forw_mv_table, 0, s->f_code) +
                     3 * c->mb_penalty_factor;
    c->skip = 0;
    const int bmin = kr_search_b_direction(s, mb_x, mb_y, s->b_back_mv_table, 2, s->b_code) +
                     2 * c->mb_penalty_factor;
    c->skip = 0;
    const int fbmin = bidir_refine(s, mb_x, mb_y) + c->mb_penalty_factor;

    // Left at this value when interlaced search is off, so the field types can neither win the
    // comparison nor enter the candidate mask.
    int fimin = kNoCandidate, bimin = kNoCandidate;
    if (avctx->flags & NX_CODEC_FLAG_INTERLACED_ME) {
        c->skip = 0;
        kr_me_set_mv_penalty(s, s->f_code);
        fimin = kr_me_interlaced_search(s, 0, s->b_field_mv_table[0], s->b_field_select_table[0],
                                        s->b_forw_mv_table[xy][0], s->b_forw_mv_table[xy][1]);
        kr_me_set_mv_penalty(s, s->b_code);
        bimin = kr_me_interlaced_search(s, 2, s->b_field_mv_table[1], s->b_field_select_table[1],
                                        s->b_back_mv_table[xy][0], s->b_back_mv_table[xy][1]);
    }

    // Direct wins ties with forward; the others must be strictly better.
    int score = fmin, type = KR_MB_CAND_FORWARD;
    if (dmin <= score) {
        score = dmin;
        type = KR_MB_CAND_DIRECT;
    }
    const struct {
        int d, type;
    } others[] = {{bmin, KR_MB_CAND_BACKWARD},
                  {fbmin, KR_MB_CAND_BIDIR},
                  {fimin, KR_MB_CAND_FORWARD_FIELD},
                  {bimin, KR_MB_CAND_BACKWARD_FIELD}};
    for (const auto &o : others) {
        if (o.d < score) {
            score = o.d;
            type = o.type;
        }
    }

    const uint16_t v = score_variance(score);
    c->mc_var_sum += v;
    s->mc_mb_var[xy] = v;

    // The single winner gives way to a mask of all usable types for a later decision. The
    // statistics above still use the winner's score.
    if (avctx->mbd > 0) {
        type = KR_MB_CAND_FORWARD | KR_MB_CAND_BACKWARD | KR_MB_CAND_BIDIR | KR_MB_CAND_DIRECT;
        if (fimin != kNoCandidate)
            type |= KR_MB_CAND_FORWARD_FIELD;
        if (bimin != kNoCandidate) {
            type |= KR_MB_CAND_BACKWARD_FIELD;
            if (fimin != kNoCandidate)
                type |= KR_MB_CAND_BIDIR_FIELD;
        }
        // The limit also catches codecs without direct mode, whose dmin is kNoCandidate.
        if (dmin > kDirectLimit)
            type &= ~KR_MB_CAND_DIRECT;
        else if (mpeg4 && (s->mpv_flags & KR_MPV_FLAG_MV0) &&
                 (s->b_direct_mv_table[xy][0] || s->b_direct_mv_table[xy][1]))
            type |= KR_MB_CAND_DIRECT0;
    }
    s->mb_type[xy] = (uint16_t)type;
}
