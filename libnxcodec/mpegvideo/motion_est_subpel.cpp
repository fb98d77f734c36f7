// Sub-pel refinement of a full-pel motion vector: half-pel refiners that
// test the few neighbours the full-pel scores point at, and a quarter-pel
// refiner that ranks the 48 positions around the vector by a quadratic
// model of those scores and scores only the best few.
#include <algorithm>
#include <cstdint>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_walk.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"

namespace {

// Score-map neighbours of the full-pel vector, read without testing keys.
struct Neighbours {
    int c, t, l, r, b;
    int tl, tr, bl, br;
    Neighbours(const KRMotionEstContext *me, int mx, int my)
    {
        // The fixed offsets below need KR_ME_MAP_SHIFT to be 3, as the row beneath lies 1 << 3 = 8
        // slots on. The mask wraps negative indices, -1 to the last slot, which needs a
        // power-of-two map size.
        const int index = mx + my * (1 << KR_ME_MAP_SHIFT);
        auto at = [&](int k) { return me->score_map[(index + k) & (KR_ME_MAP_SIZE - 1)]; };
        c = at(0);
        t = at(-8);
        l = at(-1);
        r = at(1);
        b = at(8);
        tl = at(-9);
        tr = at(-7);
        bl = at(7);
        br = at(9);
    }
};

bool strictly_inside(const KRMotionEstContext *c, int mx, int my)
{
    // Strict limits keep a whole pel free on each side, so neither the full-pel neighbours nor a
    // sub-pel step leaves the window: with xmax 20, mx 19 passes and its furthest quarter position
    // is 79, below 80.
    return mx > c->xmin && mx < c->xmax && my > c->ymin && my < c->ymax;
}

struct Offset {
    int dx, dy;
};

// The (at most four) half-pel offsets worth testing, from the costs of the
// four axis neighbours: the two sides that are cheaper, and the corner
// between them.
int halfpel_candidates(int t, int l, int r, int b, Offset out[4])
{
    // Each path writes exactly four offsets, and their order settles ties, since the refiners
    // replace the best only on a strictly lower score.
    int n = 0;
    if (t <= b) {
        out[n++] = {0, -1};
        if (l <= r) {
            out[n++] = {-1, -1};
            // The second corner is the cheaper of the two next to the first one. With t = 100, l =
            // 110, r = 130 and b = 150, 230 <= 260 picks the top right, so the list is top, top
            // left, top right, left.
            out[n++] = t + r <= b + l ? Offset{1, -1} : Offset{-1, 1};
            out[n++] = {-1, 0};
        } else {
            out[n++] = {1, -1};
            out[n++] = t + l <= b + r ? Offset{-1, -1} : Offset{1, 1};
            out[n++] = {1, 0};
        }
    } else {
        if (l <= r) {
            out[n++] = t + l <= b + r ? Offset{-1, -1} : Offset{1, 1};
            out[n++] = {-1, 0};
            out[n++] = {-1, 1};
        } else {
            out[n++] = t + r <= b + l ? Offset{1, -1} : Offset{-1, 1};
            out[n++] = {1, 0};
            out[n++] = {1, 1};
        }
        out[n++] = {0, 1};
    }
    return n;
}

// Vector cost of (vx, vy) in sub-pel units.
int subpel_cost(const KRMotionEstContext *c, int vx, int vy, int factor)
{
    // The index is a difference and can be negative, so current_mv_penalty must point into the
    // middle of its table. Vector and prediction have to be in the same units.
    return (c->current_mv_penalty[vx - c->pred_x] + c->current_mv_penalty[vy - c->pred_y]) *
           factor;
}

// Where "cmp" and "subcmp" differ, the full-pel result is scored again
// under the sub-pel metric; a 16x16 zero vector is free.
int rescore(KRMPVEncContext *s, int mx, int my, int dmin, int src_index, int ref_index,
            int size, int h, int unit)
{
    KRMotionEstContext *c = &s->me;
    if (c->nxctx->cmp == c->nxctx->subcmp)
        return dmin;
    // The old score is discarded whole, so the vector cost is added anew below; unit is the number
    // of sub-pel steps per pel, turning mx = 3 into 12 for quarter-pel.
    dmin = kr_me_cmp_fullpel(s, mx, my, size, h, ref_index, src_index, c->subpel_cmp[size],
                             c->subpel_cmp[size + 1], c->subpel_flags);
    if (mx || my || size)
        dmin += subpel_cost(c, unit * mx, unit * my, c->subpel_penalty_factor);
    return dmin;
}

constexpr int kQpelListSize = 8;
constexpr int64_t kQpelUnranked = 1077952576;  // every byte 64

} // namespace

// Doubles the vector so that the result is in half-pel units, as from the half-pel refiners.
int kr_me_subpel_none(KRMPVEncContext *, int *mx, int *my, int dmin, int, int, int, int)
{
    *mx *= 2;
    *my *= 2;
    return dmin;
}

int kr_me_hpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin, int src_index,
                      int ref_index, int size, int h)
{
    KRMotionEstContext *c = &s->me;
    if (c->skip) {
        *mx_ptr = *my_ptr = 0;
        return dmin;
    }
    const int mx = *mx_ptr, my = *my_ptr;
    // Must precede the candidates: they are scored with subpel_cmp, and dmin has to be on the same
    // scale for the comparison.
    dmin = rescore(s, mx, my, dmin, src_index, ref_index, size, h, 2);
    const int bx = 2 * mx, by = 2 * my;
    int best_x = bx, best_y = by;
    if (strictly_inside(c, mx, my)) {
        const Neighbours n(c, mx, my);
        const int pf = c->penalty_factor;
        const int t = n.t + subpel_cost(c, bx, by - 2, pf);
        const int l = n.l + subpel_cost(c, bx - 2, by, pf);
        const int r = n.r + subpel_cost(c, bx + 2, by, pf);
        const int b = n.b + subpel_cost(c, bx, by + 2, pf);
        Offset cand[4];
        const int count = halfpel_candidates(t, l, r, b, cand);
        for (int i = 0; i < count; i++) {
            const int hx = bx + cand[i].dx, hy = by + cand[i].dy;
            const int d = kr_me_cmp_halfpel(s, hx >> 1, hy >> 1, hx & 1, hy & 1, size, h,
                                            ref_index, src_index, c->subpel_cmp[size],
                                            c->subpel_cmp[size + 1], c->subpel_flags) +
                          subpel_cost(c, hx, hy, c->subpel_penalty_factor);
            if (d < dmin) {
                dmin = d;
                best_x = hx;
                best_y = hy;
            }
        }
    }
    *mx_ptr = best_x;
    *my_ptr = best_y;
    return dmin;
}

// Unlike kr_me_hpel_refine, it does not rescore dmin and ranks the neighbours by their bare map
// scores, so dmin must come in on the scale of sad_hpel plus the sub-pel penalty.
int kr_me_sad_hpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin,
                          int src_index, int ref_index, int size, int h)
{
    KRMotionEstContext *c = &s->me;
    if (c->skip) {
        *mx_ptr = *my_ptr = 0;
        return dmin;
    }
    const int mx = *mx_ptr, my = *my_ptr;
    int best_dx = 0, best_dy = 0;
    if (strictly_inside(c, mx, my)) {
        const Neighbours n(c, mx, my);
        const ptrdiff_t stride = c->stride;
        const uint8_t *src = c->src[src_index][0];
        const uint8_t *ref = c->ref[ref_index][0] + mx + my * stride;
        Offset cand[4];
        const int count = halfpel_candidates(n.t, n.l, n.r, n.b, cand);
        for (int i = 0; i < count; i++) {
            const int dx = cand[i].dx, dy = cand[i].dy;
            // k selects the half step: 1 across, 2 down, 3 both. A negative offset lies between
            // the previous pixel and the current one, so the block then starts one column or row
            // earlier.
            const int k = !dy ? 1 : !dx ? 2 : 3;
            const uint8_t *p = ref - (dx < 0 ? 1 : 0) - (dy < 0 ? stride : 0);
            // This refiner prices a candidate at prediction plus vector; the
            // index stays inside the row of the penalty table.
            const int ix = std::clamp(c->pred_x + 2 * mx + dx, -8192, 8192);
            const int iy = std::clamp(c->pred_y + 2 * my + dy, -8192, 8192);
            const int d = c->sad_hpel[size][k](nullptr, src, p, stride, h) +
                          (c->current_mv_penalty[ix] + c->current_mv_penalty[iy]) *
                              c->subpel_penalty_factor;
            if (d < dmin) {
                dmin = d;
                best_dx = dx;
                best_dy = dy;
            }
        }
    }
    *mx_ptr = 2 * mx + best_dx;
    *my_ptr = 2 * my + best_dy;
    return dmin;
}

int kr_me_qpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin, int src_index,
                      int ref_index, int size, int h)
{
    KRMotionEstContext *c = &s->me;
    if (c->skip) {
        *mx_ptr = *my_ptr = 0;
        return dmin;
    }
    const int mx = *mx_ptr, my = *my_ptr;
    dmin = rescore(s, mx, my, dmin, src_index, ref_index, size, h, 4);
    const int qx0 = 4 * mx, qy0 = 4 * my;
    *mx_ptr = qx0;
    *my_ptr = qy0;
    // The vector is already in quarter-pel units here, so the early return hands back a complete
    // result.
    if (!strictly_inside(c, mx, my))
        return dmin;

    const Neighbours n(c, mx, my);
    const int pf = c->subpel_penalty_factor;
    auto penalty = [&](int nx, int ny) {
        return (int64_t)(c->current_mv_penalty[qx0 + nx - c->pred_x] +
                         c->current_mv_penalty[qy0 + ny - c->pred_y]);
    };
    // The model's terms, 64-bit: squared-error scores make them large.
    const int64_t cc = n.c, t = n.t, l = n.l, r = n.r, b = n.b;
    int64_t cx = 0, cx2 = 0, cy = 0, cy2 = 0, cxy = 0;
    const bool fitted = c->dia_size >= 2;
    // The coefficients are scaled by 32 so that the model meets the scores one pel away. With cc =
    // 100, l = 140 and r = 120, cx is -80 and cx2 is 60: nx = 4 gives 3200 - 320 + 960 = 3840 = 32
    // * 120, and nx = 1 gives 3180, below the centre's 3200.
    if (!fitted) {
        cx = 4 * (r - l);
        cx2 = r + l - 2 * cc;
        cy = 4 * (b - t);
        cy2 = b + t - 2 * cc;
        int64_t tl;
        const int slot = (mx - 1 + (my - 1) * (1 << KR_ME_MAP_SHIFT)) & (KR_ME_MAP_SIZE - 1);
        // The full-pel search may not have scored this corner, hence the key test; on a mismatch
        // it is scored now.
        if (c->map[slot] == kr_me_walk::map_key(c, mx - 1, my - 1))
            tl = c->score_map[slot];
        else
            tl = kr_me_cmp_fullpel(s, mx - 1, my - 1, size, h, ref_index, src_index,
                                   c->cmp[size], c->cmp[size + 1], c->subpel_flags);
        // This value makes the model hit 32 * tl at (-4, -4). cx + cy is a multiple of 4, so the
        // division is exact.
        cxy = 2 * tl + (cx + cy) / 4 - (cx2 + cy2) - 2 * cc;
    }

    int64_t scores[kQpelListSize];
    int pos[kQpelListSize][2];
    bool filled[kQpelListSize] = {};
    std::fill(scores, scores + kQpelListSize, kQpelUnranked);
    for (int ny = -3; ny <= 3; ny++)
        for (int nx = -3; nx <= 3; nx++) {
            if (!nx && !ny)
                continue;
            int64_t e;
            if (fitted) {
                const int64_t tl = n.tl, tr = n.tr, bl = n.bl, br = n.br;
                // Three parabolas run along the rows above, at and below the vector, each scaled
                // by 32; a fourth then joins them vertically.
                const int64_t et = nx * nx * (tr + tl - 2 * t) + 4 * nx * (tr - tl) + 32 * t;
                const int64_t ec = nx * nx * (r + l - 2 * cc) + 4 * nx * (r - l) + 32 * cc;
                const int64_t eb = nx * nx * (br + bl - 2 * b) + 4 * nx * (br - bl) + 32 * b;
                // Two factors of 32 make 1024, which the shift removes with 512 for rounding, so
                // the penalty is added unscaled.
                e = ((ny * ny * (eb + et - 2 * ec) + 4 * ny * (eb - et) + 32 * ec + 512) >> 10) +
                    penalty(nx, ny) * pf;
            } else {
                // Here e keeps the factor 32, so the penalty is multiplied by it too.
                e = ny * nx * cxy + nx * nx * cx2 + ny * ny * cy2 + nx * cx + ny * cy + 32 * cc +
                    32 * penalty(nx, ny) * pf;
            }
            int i = 0;
            // Equal scores go behind earlier ones; the list stays in ascending order and its worst
            // entry drops off the end.
            while (i < kQpelListSize && scores[i] <= e)
                i++;
            if (i == kQpelListSize)
                continue;
            for (int j = kQpelListSize - 1; j > i; j--) {
                scores[j] = scores[j - 1];
                pos[j][0] = pos[j - 1][0];
                pos[j][1] = pos[j - 1][1];
                filled[j] = filled[j - 1];
            }
            scores[i] = e;
            pos[i][0] = qx0 + nx;
            pos[i][1] = qy0 + ny;
            filled[i] = true;
        }

    // subq sets how many ranked positions are really scored, at most 8; with 0 the full-pel vector
    // stands.
    const int tries = std::min(c->nxctx->subq, kQpelListSize);
    for (int i = 0; i < tries; i++) {
        // An unfilled place has no position in pos, so it must not be read.
        if (!filled[i])
            continue;
        const int qx = pos[i][0], qy = pos[i][1];
        // Shift and mask also split negative values: qx = -5 becomes pel -2 plus 3 quarters.
        const int d = kr_me_cmp_subpel(s, qx >> 2, qy >> 2, qx & 3, qy & 3, size, h, ref_index,
                                       src_index, c->cmp[size], c->cmp[size + 1],
                                       c->subpel_flags) +
                      subpel_cost(c, qx, qy, pf);
        if (d < dmin) {
            dmin = d;
            *mx_ptr = qx;
            *my_ptr = qy;
        }
    }
    return dmin;
}
