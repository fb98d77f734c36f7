// Four-vector and field searches of the motion estimator: a vector per 8x8
// luma block, or a vector per field into either reference field, each
// found by the block search and the sub-pel refiner and scored under the
// macroblock-decision metric so that the driver can weigh it against the
// one-vector result.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/nxassert.h"

namespace {

// Tries splitting a macroblock's motion, into four 8x8 blocks or into two fields, and returns a
// score to weigh against the one-vector result. Both searches take that result, mx and my in
// sub-pel units, as one more starting candidate, and return KR_ME_SAME_AS_FRAME when the split
// ends up equal to it. They work through the shared state in s->me, so plane set 0, the window and
// the vector-cost row must be set for the macroblock first. Vectors are stored as soon as they are
// found, because later blocks and macroblocks read them as neighbours.
int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The median is taken per component, so the result can be a vector that no neighbour has: (4,0),
// (0,2) and (2,8) give (2,2).
void set_median(int P[KR_ME_PRED_COUNT][2])
{
    for (int i = 0; i < 2; i++)
        P[KR_ME_PRED_MEDIAN][i] = median3(P[KR_ME_PRED_LEFT][i], P[KR_ME_PRED_TOP][i],
                                          P[KR_ME_PRED_TOPRIGHT][i]);
}

// An absent plane stays absent.
const uint8_t *offset_plane(const uint8_t *plane, ptrdiff_t offset)
{
    return plane ? plane + offset : nullptr;
}

void load(int dst[2], const int16_t v[2])
{
    dst[0] = v[0];
    dst[1] = v[1];
}

// The final score: the rate-distortion metric already holds the cost of
// the extra vectors; any other pays a flat 11 x the macroblock factor.
int finish_score(const KRMotionEstContext *c, int sum)
{
    // The mask drops flag bits above the low byte, so that the metric is recognised whatever flags
    // come with it.
    if ((c->nxctx->mbcmp & 0xFF) == KR_CMP_RD)
        return sum;
    return sum + 11 * c->mb_penalty_factor;
}

} // namespace

// The sum of four half-pel luma components becomes one half-pel chroma component: a quarter for
// the average and a half for the smaller plane make the shift by 3. The table pulls fractions
// towards the half position and keeps the result symmetric about zero: 3 gives 0 + 1 = 1, 13 gives
// 1 + 0 = 1, 14 gives 1 + 1 = 2, and -3 gives -1 + 0 = -1.
int kr_me_mv4_chroma_vector(int sum)
{
    static constexpr int kRound[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
    return (sum >> 3) + kRound[sum & 15];
}

// On return motion_val holds the four block vectors even when the result is KR_ME_SAME_AS_FRAME,
// so a caller that keeps one vector must write it back over them. The scratchpad is overwritten
// too.
int kr_me_mv4_search(KRMPVEncContext *s, int mx, int my, int shift)
{
    // Offset from the block above to the third predictor. Block 3 steps left instead of right,
    // because the block to its upper right belongs to a macroblock that has no vector yet.
    static constexpr int kTopRight[4] = {2, 1, 1, -1};
    KRMotionEstContext *c = &s->me;
    const KRMPVContext &m = s->c;
    const ptrdiff_t stride = c->stride;
    const int S = m.b8_stride;
    const int qpel = m.quarter_sample;
    int16_t(*V)[2] = m.cur_pic.motion_val[0];
    const int unit = 1 << shift;
    // Blocks of a picture whose size is not a whole number of macroblocks
    // keep their vectors from reaching past its unrestricted edge.
    const bool clip = c->mv_unrestricted && (m.width % 16) && (m.height % 16);
    // When both metrics are the same function, the refiner's score already is the final one and
    // can be summed as it stands.
    const bool separate_score = c->subpel_cmp[0] != c->mb_cmp[0];

    // Sets 1-3 are the other three 8x8 blocks. Their chroma quarters are
    // pointed at too: scoring prices 8x8 chroma as nothing, but computes
    // where it would be.
    for (int k = 1; k < 4; k++) {
        const ptrdiff_t off = 8 * (k & 1) + 8 * stride * (k >> 1);
        const ptrdiff_t uvoff = 4 * (k & 1) + 4 * (ptrdiff_t)c->uvstride * (k >> 1);
        c->src[k][0] = c->src[0][0] + off;
        c->ref[k][0] = c->ref[0][0] + off;
        for (int p = 1; p < 3; p++) {
            c->src[k][p] = offset_plane(c->src[0][p], uvoff);
            c->ref[k][p] = offset_plane(c->ref[0][p], uvoff);
        }
    }

    int sum = 0, sum_x = 0, sum_y = 0;
    bool same = true;
    for (int k = 0; k < 4; k++) {
        const int b = m.block_index[k];
        int P[KR_ME_PRED_COUNT][2] = {};
        if (clip) {
            // The limits are counted from each block's own corner. With width 360 at mb_x 22 the
            // left blocks may move 8 and the right blocks 0, so both stop at column 360.
            c->xmax = -16 * m.mb_x + m.width - 8 * (k & 1);
            c->ymax = -16 * m.mb_y + m.height - 8 * (k >> 1);
        }
        // The window is in whole pels and vectors are in sub-pel steps. Multiplying avoids a left
        // shift of a negative bound.
        const int xmin = c->xmin * unit, xmax = c->xmax * unit, ymax = c->ymax * unit;
        const bool first_row = m.first_slice_line && k < 2;
        load(P[KR_ME_PRED_LEFT], V[b - 1]);
        // The window slides with position, so a vector that was legal for the left block can only
        // overrun this block's right limit. For the block above it is the lower limit, and the
        // third predictor needs both horizontal limits.
        P[KR_ME_PRED_LEFT][0] = std::min(P[KR_ME_PRED_LEFT][0], xmax);
        int pred_x, pred_y;
        if (first_row) {
            pred_x = P[KR_ME_PRED_LEFT][0];
            pred_y = P[KR_ME_PRED_LEFT][1];
        } else {
            load(P[KR_ME_PRED_TOP], V[b - S]);
            P[KR_ME_PRED_TOP][1] = std::min(P[KR_ME_PRED_TOP][1], ymax);
            load(P[KR_ME_PRED_TOPRIGHT], V[b - S + kTopRight[k]]);
            P[KR_ME_PRED_TOPRIGHT][0] = std::min(std::max(P[KR_ME_PRED_TOPRIGHT][0], xmin), xmax);
            P[KR_ME_PRED_TOPRIGHT][1] = std::min(P[KR_ME_PRED_TOPRIGHT][1], ymax);
            set_median(P);
            pred_x = P[KR_ME_PRED_MEDIAN][0];
            pred_y = P[KR_ME_PRED_MEDIAN][1];
        }
        c->pred_x = pred_x;
        c->pred_y = pred_y;
        P[KR_ME_PRED_COARSE][0] = mx;
        P[KR_ME_PRED_COARSE][1] = my;
        if (clip) {
            for (int i : {KR_ME_PRED_LEFT, KR_ME_PRED_TOP, KR_ME_PRED_TOPRIGHT, KR_ME_PRED_MEDIAN,
                          KR_ME_PRED_COARSE}) {
                if (first_row && i != KR_ME_PRED_LEFT && i != KR_ME_PRED_COARSE)
                    continue;
                // With clip the limits can be negative: width 354 at mb_x 22 gives 354 - 352 - 8 =
                // -6 for the right blocks, so even a zero predictor has to be pulled in.
                P[i][0] = std::min(P[i][0], xmax);
                P[i][1] = std::min(P[i][1], ymax);
            }
        }

        int vx, vy;
        // 65536 >> shift is 1 / unit in 16.16 fixed point, 32768 for half-pel and 16384 for
        // quarter-pel tables.
        int d = kr_epzs_block_search(s, &vx, &vy, P, k, k, s->p_mv_table, 65536 >> shift, 1);
        d = c->subpel_search(s, &vx, &vy, d, k, k, 1, 8);

        if (separate_score) {
            // Each block's prediction goes to its own place in the scratchpad, so that the four
            // form one 16x16 block that is scored once after the loop. The shift and the mask
            // split negative vectors correctly: a quarter-pel -3 is -1 whole pel plus 1/4.
            uint8_t *dst = c->scratchpad + 8 * (k & 1) + 8 * stride * (k >> 1);
            if (qpel)
                c->qpel_put[1][((vy & 3) << 2) | (vx & 3)](
                    dst, c->ref[k][0] + (vx >> 2) + (vy >> 2) * stride, stride);
            else
                c->hpel_put[1][((vy & 1) << 1) | (vx & 1)](
                    dst, c->ref[k][0] + (vx >> 1) + (vy >> 1) * stride, stride, 8);
            sum += (c->current_mv_penalty[vx - pred_x] + c->current_mv_penalty[vy - pred_y]) *
                   c->mb_penalty_factor;
        } else {
            sum += d;
        }
        // Quarter-pel vectors are halved because the chroma vector is derived from half-pel sums.
        sum_x += qpel ? vx / 2 : vx;
        sum_y += qpel ? vy / 2 : vy;
        V[b][0] = (int16_t)vx;
        V[b][1] = (int16_t)vy;
        if (vx != mx || vy != my)
            same = false;
    }

    if (same)
        return KR_ME_SAME_AS_FRAME;

    if (separate_score)
        sum += c->mb_cmp[0](s, c->src[0][0], c->scratchpad, stride, 16);

    if (c->nxctx->mbcmp & KR_CMP_CHROMA) {
        const int cx = kr_me_mv4_chroma_vector(sum_x), cy = kr_me_mv4_chroma_vector(sum_y);
        const int dxy = ((cy & 1) << 1) | (cx & 1);
        const ptrdiff_t uvstride = m.uvlinesize;
        const ptrdiff_t offset =
            (8 * m.mb_x + (cx >> 1)) + (ptrdiff_t)(8 * m.mb_y + (cy >> 1)) * uvstride;
        // Chroma reuses the scratchpad, so this has to come after the luma score. The two planes
        // lie side by side, 8 pixels apart.
        c->hpel_put[1][dxy](c->scratchpad, m.last_pic.data[1] + offset, uvstride, 8);
        c->hpel_put[1][dxy](c->scratchpad + 8, m.last_pic.data[2] + offset, uvstride, 8);
        sum += c->mb_cmp[1](s, c->src[0][1], c->scratchpad, uvstride, 8);
        sum += c->mb_cmp[1](s, c->src[0][2], c->scratchpad + 8, uvstride, 8);
    }

    c->pred_x = mx;
    c->pred_y = my;
    return finish_score(c, sum);
}

// mv_tables[block][field] holds the vectors from field block of the new picture into field field
// of the reference, in half-pel steps counted in field lines. Both reference fields are stored for
// each block; field_select_tables records which one won.
int kr_me_interlaced_search(KRMPVEncContext *s, int ref_index, int16_t (*mv_tables[2][2])[2],
                            uint8_t *field_select_tables[2], int mx, int my)
{
    KRMotionEstContext *c = &s->me;
    const KRMPVContext &m = s->c;
    const ptrdiff_t line = c->stride, uvline = c->uvstride;
    const ptrdiff_t line2 = 2 * line;
    const int xy = m.mb_x + m.mb_y * m.mb_stride;
    const bool separate_score = c->subpel_cmp[0] != c->mb_cmp[0];

    // Each field is a picture of every other line.
    c->ymin >>= 1;
    c->ymax >>= 1;
    c->stride *= 2;
    c->uvstride *= 2;
    c->ref[ref_index + 1][0] = c->ref[ref_index][0] + line;
    c->src[1][0] = c->src[0][0] + line;
    // The chroma of the second field whatever the full-pel metric: the
    // sub-pel and macroblock metrics may score chroma on their own.
    for (int p = 1; p < 3; p++) {
        c->ref[ref_index + 1][p] = offset_plane(c->ref[ref_index][p], uvline);
        c->src[1][p] = offset_plane(c->src[0][p], uvline);
    }

    int sum = 0;
    bool same = true;
    for (int block = 0; block < 2; block++) {
        int best = INT_MAX, chosen = -1;
        for (int field = 0; field < 2; field++) {
            int16_t(*T)[2] = mv_tables[block][field];
            int P[KR_ME_PRED_COUNT][2] = {};
            load(P[KR_ME_PRED_LEFT], T[xy - 1]);
            P[KR_ME_PRED_LEFT][0] = std::min(P[KR_ME_PRED_LEFT][0], 2 * c->xmax);
            // The cost is measured from the left vector here, unlike in the four-vector search.
            // The median below is only a starting candidate.
            c->pred_x = P[KR_ME_PRED_LEFT][0];
            c->pred_y = P[KR_ME_PRED_LEFT][1];
            if (!m.first_slice_line) {
                load(P[KR_ME_PRED_TOP], T[xy - m.mb_stride]);
                P[KR_ME_PRED_TOP][1] = std::min(P[KR_ME_PRED_TOP][1], 2 * c->ymax);
                load(P[KR_ME_PRED_TOPRIGHT], T[xy - m.mb_stride + 1]);
                P[KR_ME_PRED_TOPRIGHT][0] =
                    std::min(std::max(P[KR_ME_PRED_TOPRIGHT][0], 2 * c->xmin), 2 * c->xmax);
                P[KR_ME_PRED_TOPRIGHT][1] = std::min(P[KR_ME_PRED_TOPRIGHT][1], 2 * c->ymax);
                set_median(P);
            }
            P[KR_ME_PRED_COARSE][0] = mx;
            // A frame vector covers half as many field lines: 6 half-pels become 3.
            P[KR_ME_PRED_COARSE][1] = my / 2;

            const int ref = field + ref_index;
            int vx, vy;
            int d = kr_epzs_block_search(s, &vx, &vy, P, block, ref, T, 1 << 15, 0);
            d = c->subpel_search(s, &vx, &vy, d, block, ref, 0, 8);
            T[xy][0] = (int16_t)vx;
            T[xy][1] = (int16_t)vy;

            if (separate_score) {
                c->hpel_put[0][((vy & 1) << 1) | (vx & 1)](
                    c->scratchpad, c->ref[ref][0] + (vx >> 1) + (vy >> 1) * line2, line2, 8);
                // The + 1 inside the brackets pays for the field-select bit, as the other branch
                // does with a single factor.
                d = c->mb_cmp[0](s, c->src[block][0], c->scratchpad, line2, 8) +
                    (c->current_mv_penalty[vx - c->pred_x] +
                     c->current_mv_penalty[vy - c->pred_y] + 1) *
                        c->mb_penalty_factor;
            } else {
                d += c->mb_penalty_factor;  // the field-select bit
            }
            // The extra point lets the field of the same parity win ties, whichever of the two is
            // tried first.
            if (field != block)
                d++;
            if (d < best) {
                best = d;
                chosen = field;
            }
        }
        // Scores are far below INT_MAX, so a field is always chosen.
        nx_assert0(chosen >= 0);
        const int16_t *w = mv_tables[block][chosen][xy];
        // An odd vertical component never equals a frame vector. 3 half-pels average two lines of
        // one field, whereas the doubled value, 6, is 3 whole frame lines and lands on a line of
        // the other field.
        if (w[0] != mx || (w[1] & 1) || 2 * w[1] != my || chosen != block)
            same = false;
        field_select_tables[block][xy] = (uint8_t)chosen;
        sum += best;
    }

    c->ymin *= 2;
    c->ymax *= 2;
    c->stride = (int)line;
    c->uvstride = (int)uvline;

    if (same)
        return KR_ME_SAME_AS_FRAME;
    return finish_score(c, sum);
}
