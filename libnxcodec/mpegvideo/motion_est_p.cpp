// Motion estimation of predicted pictures: the per-picture set-up, the
// vector range and cost weight of a macroblock, the macroblock estimation
// and the pre-pass that seeds the vector table.
#include "libnxcodec/mpegvideo/motion_est.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libnxcodec/mpegvideo/motion_est_drivers.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

namespace {

// Estimates the motion of predicted pictures macroblock by macroblock. kr_me_init_pic comes first,
// since it chooses the interpolators and strides and clears the picture's sums. The pre-pass may
// then fill p_mv_table with rough vectors, which the main pass hands to the search as candidates
// before replacing them with its own. The main pass measures the source, searches in whole pels
// and refines; then it either collects candidate types for a later decision or, when mbd is 0,
// settles on the cheapest type. Planes, cost row and window live in s->me and are set again for
// each macroblock before its search.
constexpr int kUnalignedCodec = 208;
// The largest int, so a search that returns it fails the != test and also loses each "less than
// dmin" test.
constexpr int kSameAsFrame = 2147483647;

// Largest integer whose square does not exceed v.
unsigned isqrt(uint32_t v)
{
    // The floating-point root is only a first guess; the two loops settle it exactly. r has 64
    // bits because for v = 4294967295 the test of 65536 squared needs 33 bits.
    auto r = (uint64_t)std::sqrt((double)v);
    while (r * r > v)
        r--;
    while ((r + 1) * (r + 1) <= v)
        r++;
    return (unsigned)r;
}

// Scene-change contribution of one macroblock: how much better it predicts
// than it codes intra.
void add_scene_change(KRMPVEncContext *s, int varc, int vard)
{
    const uint32_t l = (uint32_t)s->lambda2 >> 7;
    // varc carries a bias of 500, which is taken off here. The minimum caps the damage a badly
    // predicted macroblock can do. With lambda2 12800, varc 5500 and vard 900, l is 100, p is 900
    // and i is 7000, so the score changes by 30 - 83 = -53. Good prediction therefore pushes the
    // sum down.
    const uint32_t p = std::min((uint32_t)vard, (uint32_t)varc - 500u + l * 100u);
    const uint32_t i = (uint32_t)varc - 500u + l * 20u;
    s->me.scene_change_score += (int)isqrt(p) - (int)isqrt(i);
}

// With mv4 the vector is also spread over the four 8x8 entries that later macroblocks read as
// predictors. Pass false when the four-vector search has stored its own vectors there and they
// must survive.
void set_p_mv_tables(KRMPVEncContext *s, int mx, int my, bool mv4)
{
    const int xy = s->c.mb_x + s->c.mb_y * s->c.mb_stride;
    s->p_mv_table[xy][0] = (int16_t)mx;
    s->p_mv_table[xy][1] = (int16_t)my;
    if (mv4) {
        const int b = s->c.block_index[0], w = s->c.b8_stride;
        int16_t(*mv)[2] = s->c.cur_pic.motion_val[0];
        for (const int i : {b, b + 1, b + w, b + w + 1}) {
            mv[i][0] = (int16_t)mx;
            mv[i][1] = (int16_t)my;
        }
    }
}

int mid3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

void median_of(int P[KR_ME_PRED_COUNT][2])
{
    for (int k = 0; k < 2; k++)
        P[KR_ME_PRED_MEDIAN][k] =
            mid3(P[KR_ME_PRED_LEFT][k], P[KR_ME_PRED_TOP][k], P[KR_ME_PRED_TOPRIGHT][k]);
}

} // namespace

void kr_me_check_failed(const char *condition, int line)
{
    nx_assert_fail(condition, "libnxcodec/motion_est", line);
}

void kr_me_set_mv_penalty(KRMPVEncContext *s, int f_code)
{
    KRMotionEstContext *c = &s->me;
    KR_ME_CHECK(c->mv_penalty, "c->mv_penalty");
    KR_ME_CHECK(f_code >= 1 && f_code <= KR_ME_MAX_FCODE, "f_code >= 1 && f_code <= MAX_FCODE");
    // A row has 16385 entries with the zero difference at 8192, so differences from -8192 to 8192
    // can index it directly. Row 2 starts at 32770 and is centred at 40962.
    c->current_mv_penalty = c->mv_penalty + (ptrdiff_t)f_code * 16385 + 8192;
}

void kr_me_setup_refs(KRMPVEncContext *s, int mb_x, int mb_y, bool b_picture)
{
    KRMotionEstContext *c = &s->me;
    const int x = 16 * mb_x, y = 16 * mb_y;
    const ptrdiff_t off = (ptrdiff_t)y * c->stride + x;
    // y is a multiple of 16, so halving the whole sum halves both coordinates: macroblock (2,1)
    // with uvstride 200 gives (3200 + 32) / 2 = 1616, which is row 8, column 16.
    const ptrdiff_t uvoff = ((ptrdiff_t)y * c->uvstride + x) >> 1;
    uint8_t *const *planes[3] = {s->new_pic->data, s->c.last_pic.data, s->c.next_pic.data};
    // The next picture goes to set 2, not 1, because the field search puts the second field of a
    // reference into the set after it.
    const uint8_t **sets[3] = {c->src[0], c->ref[0], c->ref[2]};
    for (int k = 0; k < (b_picture ? 3 : 2); k++)
        for (int i = 0; i < 3; i++)
            sets[k][i] = planes[k][i] ? planes[k][i] + (i ? uvoff : off) : nullptr;
}

void kr_me_init_pic(KRMPVEncContext *s)
{
    KRMotionEstContext *c = &s->me;
    // Without the flag the quarter-pel pointers keep whatever they held before.
    if (s->c.avctx->flags & NX_CODEC_FLAG_QPEL) {
        c->qpel_avg = s->c.qdsp.avg;
        c->qpel_put = s->c.no_rounding ? s->c.qdsp.put_no_round : s->c.qdsp.put;
    }
    c->hpel_avg = s->c.hdsp.avg;
    c->hpel_put = s->c.no_rounding ? s->c.hdsp.put_no_round : s->c.hdsp.put;
    if (s->c.linesize) {
        c->stride = (int)s->c.linesize;
        c->uvstride = (int)s->c.uvlinesize;
    } else {
        // kr_estimate_p_frame_motion checks that linesize equals this stride, so it cannot run on
        // the fallback values. The pre-pass makes no such check.
        c->stride = 16 * s->c.mb_width + 32;
        c->uvstride = 8 * s->c.mb_width + 16;
    }
    // The 4-wide chroma of 8x8 blocks stays out of the scores.
    if (s->c.codec_id != kUnalignedCodec)
        for (int i = 0; i < 4; i++)
            c->hpel_put[2][i] = kr_me_hpel_nop;
    // The main pass adds to these for each macroblock, so they must start from zero for each
    // picture.
    c->scene_change_score = 0;
    c->mc_var_sum = 0;
    c->var_sum = 0;
}

// Brings lambda to the scale of the metric in the low byte of type, so that vector bits and
// distortion can be added. Squared-error metrics take lambda2, the others lambda. With lambda 256
// the default gives 2, KR_CMP_DCT 3 and KR_CMP_SATD 4. A lambda below 128 gives 0 in the default
// case, which makes vectors free there.
int kr_me_penalty_factor(int lambda, int lambda2, int type)
{
    switch (type & 0xFF) {
    case KR_CMP_SSE:
    case KR_CMP_PSNR:
    case KR_CMP_RD:
    case KR_CMP_NSSE:
        return lambda2 >> 7;
    case KR_CMP_SATD:
    case 12:
    case KR_CMP_DCT264:
        return (2 * lambda) >> 7;
    case KR_CMP_DCT:
        return (3 * lambda) >> 8;
    case 11:
        return (4 * lambda) >> 7;
    case KR_CMP_BIT:
    case KR_CMP_MEDIAN_SAD:
        return 1;
    default:
        return lambda >> 7;
    }
}

// Sets the window as whole-pel displacements from the block at x, y, first from the picture's
// edges and then from me_range.
void kr_me_set_range(KRMPVEncContext *s, int x, int y, int b_picture)
{
    KRMotionEstContext *c = &s->me;
    const int mbw = 16 * s->c.mb_width, mbh = 16 * s->c.mb_height;
    if (c->mv_unrestricted) {
        // The block may leave the picture completely, but no further: at the left limit it ends
        // just before column 0, and at the right limit it starts at column width.
        c->xmin = -x - 16;
        c->ymin = -y - 16;
        c->xmax = s->c.width - x;
        c->ymax = s->c.height - y;
    } else if (!b_picture && s->c.out_format == KR_FMT_H261) {
        // x and y are multiples of 16, so x > 15 holds for all columns but the first. At a picture
        // edge the displacement towards the outside is 0.
        c->xmin = x > 15 ? -15 : 0;
        c->ymin = y > 15 ? -15 : 0;
        c->xmax = x < mbw - 16 ? 15 : 0;
        c->ymax = y < mbh - 16 ? 15 : 0;
    } else {
        c->xmin = -x;
        c->ymin = -y;
        c->xmax = mbw - 16 - x;
        c->ymax = mbh - 16 - y;
    }
    const bool qpel = c->flags & KR_ME_FLAG_QPEL;
    const int max_range = qpel ? 1024 : 2048;
    int limit = c->nxctx->me_range >> (qpel ? 2 : 1);
    // A range of 0 means no limit of its own, and so does one that the shift brings to 0, such as
    // me_range 1. A range of 64 allows 32 whole pels, or 16 with quarter-pel.
    if (limit <= 0 || limit > max_range)
        limit = max_range;
    c->xmin = std::max(c->xmin, -limit);
    c->xmax = std::min(c->xmax, limit);
    c->ymin = std::max(c->ymin, -limit);
    c->ymax = std::min(c->ymax, limit);
}

// Macroblocks must come in raster order, because the vectors of the left and upper neighbours are
// read from motion_val, which this function fills for the ones that follow.
void kr_estimate_p_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y)
{
    KRMotionEstContext *c = &s->me;
    NXCodecContext *avctx = c->nxctx;
    const int shift = 1 + s->c.quarter_sample;
    const int xy = mb_x + mb_y * s->c.mb_stride;

    kr_me_setup_refs(s, mb_x, mb_y, false);
    KR_ME_CHECK(s->c.quarter_sample == 0 || s->c.quarter_sample == 1,
                "s->c.quarter_sample == 0 || s->c.quarter_sample == 1");
    // The search steps by c->stride while the measurements below step by linesize, so the two have
    // to agree.
    KR_ME_CHECK(s->c.linesize == c->stride, "s->c.linesize == c->stride");
    KR_ME_CHECK(s->c.uvlinesize == c->uvstride, "s->c.uvlinesize == c->uvstride");

    c->penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->cmp);
    c->subpel_penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->subcmp);
    c->mb_penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, avctx->mbcmp);
    kr_me_set_mv_penalty(s, s->f_code);

    kr_me_set_range(s, 16 * mb_x, 16 * mb_y, 0);
    // A value left over from the previous macroblock would switch off the four-vector and field
    // searches below.
    c->skip = 0;

    const uint8_t *src = c->src[0][0];
    const ptrdiff_t linesize = s->c.linesize;
    const int sum = s->mpvencdsp.pixel_sum(src, linesize);
    const int sq = s->mpvencdsp.pixel_norm(src, linesize);
    // This is 256 times the pixel variance plus 500. The sum can reach 65280, whose square
    // 4261478400 fits 32 unsigned bits but not a signed int. The squares' total is at least sum *
    // sum / 256, so varc never drops below 500.
    const int varc = sq - (int)(((uint32_t)sum * (uint32_t)sum) >> 8) + 500;
    s->mb_mean[xy] = (uint8_t)((sum + 128) >> 8);
    s->mb_var[xy] = (uint16_t)((varc + 128) >> 8);
    c->var_sum += (varc + 128) >> 8;

    int mx = 0, my = 0, dmin = 0;
    if (c->motion_est != KR_ME_ZERO) {
        int P[KR_ME_PRED_COUNT][2] = {};
        const int16_t(*mv)[2] = s->c.cur_pic.motion_val[0];
        const int b = s->c.block_index[0], w = s->c.b8_stride;
        P[KR_ME_PRED_LEFT][0] = std::min<int>(mv[b - 1][0], c->xmax * (1 << shift));
        P[KR_ME_PRED_LEFT][1] = mv[b - 1][1];
        if (!s->c.first_slice_line) {
            P[KR_ME_PRED_TOP][0] = mv[b - w][0];
            P[KR_ME_PRED_TOP][1] = std::min<int>(mv[b - w][1], c->ymax * (1 << shift));
            // The + 2 skips the second block above this macroblock and reaches the first block of
            // the macroblock to the upper right.
            P[KR_ME_PRED_TOPRIGHT][0] = std::max<int>(mv[b - w + 2][0], c->xmin * (1 << shift));
            P[KR_ME_PRED_TOPRIGHT][1] = std::min<int>(mv[b - w + 2][1], c->ymax * (1 << shift));
            median_of(P);
            // The cost is measured from the median for KR_FMT_H263 and from the left vector
            // otherwise. The search gets the median as a candidate in both cases.
            const int pred = s->c.out_format == KR_FMT_H263 ? KR_ME_PRED_MEDIAN : KR_ME_PRED_LEFT;
            c->pred_x = P[pred][0];
            c->pred_y = P[pred][1];
        } else {
            c->pred_x = P[KR_ME_PRED_LEFT][0];
            c->pred_y = P[KR_ME_PRED_LEFT][1];
        }
        dmin = kr_epzs_motion_search(s, &mx, &my, P, 0, 0, s->p_mv_table, (1 << 16) >> shift,
                                     0, 16);
    }

    // mx and my are still whole pels and address the reference directly. Further down they turn
    // into sub-pel units, so this cannot move below the refinement.
    const int vard = c->sse(nullptr, src, c->ref[0][0] + (ptrdiff_t)my * linesize + mx,
                            linesize, 16);
    s->mc_mb_var[xy] = (uint16_t)((vard + 128) >> 8);
    c->mc_var_sum += (vard + 128) >> 8;

    // Per pixel the limits are 12800 / 256 = 50 for the source and 2560 / 256 = 10 for the
    // prediction error. Flat or well predicted blocks skip the four-vector search.
    const bool mv4 = (avctx->flags & NX_CODEC_FLAG_4MV) && varc > 12800 && vard > 2560;
    const bool ilme = avctx->flags & NX_CODEC_FLAG_INTERLACED_ME;
    int mb_type;
    if (avctx->mbd > 0) {
        add_scene_change(s, varc, vard);
        // Intra is dropped when prediction is clearly better: varc 60000 and vard 3000 give 57200,
        // which is not above 60000. An intra penalty drops it in any case.
        mb_type = vard * 2 + 51200 > varc && !s->intra_penalty ? KR_MB_CAND_INTRA : 0;
        if (vard < varc * 2 + 51200 || s->c.qscale > 24) {
            mb_type |= KR_MB_CAND_INTER;
            c->subpel_search(s, &mx, &my, dmin, 0, 0, 0, 16);
            // With a zero vector this candidate would only repeat the inter one.
            if ((s->mpv_flags & KR_MPV_FLAG_MV0) && (mx || my))
                mb_type |= KR_MB_CAND_SKIPPED;
        } else {
            // Without refinement the whole-pel vector still has to be scaled, because the tables
            // and the searches below expect sub-pel units.
            mx *= 1 << shift;
            my *= 1 << shift;
        }
        if (mv4 && !c->skip) {
            if (kr_me_mv4_search(s, mx, my, shift) != kSameAsFrame)
                mb_type |= KR_MB_CAND_INTER4V;
            set_p_mv_tables(s, mx, my, false);
        } else {
            set_p_mv_tables(s, mx, my, true);
        }
        if (ilme && !c->skip &&
            kr_me_interlaced_search(s, 0, s->c.p_field_mv_table, s->p_field_select_table, mx,
                                    my) != kSameAsFrame)
            mb_type |= KR_MB_CAND_INTER_FIELD;
    } else {
        mb_type = KR_MB_CAND_INTER;
        dmin = c->subpel_search(s, &mx, &my, dmin, 0, 0, 0, 16);
        // dmin must be in the macroblock metric before it is compared with the other modes; the
        // refiner scored it with subcmp.
        if (avctx->mbcmp != avctx->subcmp && !c->skip)
            dmin = kr_me_mb_score(s, mx, my, 0, 0, 0, 16, 1);
        if (mv4 && !c->skip) {
            const int d4 = kr_me_mv4_search(s, mx, my, shift);
            if (d4 < dmin) {
                mb_type = KR_MB_CAND_INTER4V;
                dmin = d4;
            }
        }
        if (ilme && !c->skip) {
            const int di = kr_me_interlaced_search(s, 0, s->c.p_field_mv_table,
                                                   s->p_field_select_table, mx, my);
            if (di < dmin) {
                mb_type = KR_MB_CAND_INTER_FIELD;
                dmin = di;
            }
        }
        // If the four-vector search ran and lost, its vectors are still in motion_val and are
        // overwritten here with the single one.
        set_p_mv_tables(s, mx, my, mb_type != KR_MB_CAND_INTER4V);

        int intra;
        if ((avctx->mbcmp & 0xFF) == KR_CMP_SSE) {
            // The sum of squares around the mean is already known, so no block has to be built for
            // this metric.
            intra = varc - 500;
        } else {
            const int mean = (sum + 128) >> 8;
            // For other metrics the source is compared with a flat block of its mean. The
            // scratchpad is free again by now, since the searches are done.
            for (int i = 0; i < 16; i++)
                std::memset(c->scratchpad + i * linesize, mean, 16);
            intra = c->mb_cmp[0](s, c->scratchpad, src, linesize, 16);
        }
        intra += c->mb_penalty_factor * 16 + s->intra_penalty;
        // The comparison is strict, so inter wins a tie.
        if (intra < dmin) {
            mb_type = KR_MB_CAND_INTRA;
            s->c.cur_pic.mb_type[xy] = 1;
        } else {
            s->c.cur_pic.mb_type[xy] = 0;
        }
        add_scene_change(s, varc, vard);
    }
    s->mb_type[xy] = (uint16_t)mb_type;
}

// Mirrors the main pass: its neighbours are the macroblocks to the right and in the row below, so
// the macroblocks have to be visited from the last to the first, and first_slice_line has to mark
// the row visited first.
void kr_pre_estimate_p_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y)
{
    KRMotionEstContext *c = &s->me;
    const int shift = 1 + s->c.quarter_sample;
    const int xy = mb_x + mb_y * s->c.mb_stride;
    const int16_t(*mv)[2] = s->p_mv_table;

    kr_me_setup_refs(s, mb_x, mb_y, false);
    KR_ME_CHECK(s->c.quarter_sample == 0 || s->c.quarter_sample == 1,
                "s->c.quarter_sample == 0 || s->c.quarter_sample == 1");
    c->pre_penalty_factor = kr_me_penalty_factor(s->lambda, s->lambda2, c->nxctx->precmp);
    kr_me_set_mv_penalty(s, s->f_code);
    kr_me_set_range(s, 16 * mb_x, 16 * mb_y, 0);
    c->skip = 0;

    int P[KR_ME_PRED_COUNT][2] = {};
    // The clamps are mirrored as well: a vector from the right-hand neighbour can overrun only the
    // left limit, and one from below only the upper limit.
    P[KR_ME_PRED_LEFT][0] = std::max<int>(mv[xy + 1][0], c->xmin * (1 << shift));
    P[KR_ME_PRED_LEFT][1] = mv[xy + 1][1];
    if (s->c.first_slice_line) {
        c->pred_x = P[KR_ME_PRED_LEFT][0];
        c->pred_y = P[KR_ME_PRED_LEFT][1];
    } else {
        const int st = s->c.mb_stride;
        P[KR_ME_PRED_TOP][0] = mv[xy + st][0];
        P[KR_ME_PRED_TOP][1] = std::max<int>(mv[xy + st][1], c->ymin * (1 << shift));
        P[KR_ME_PRED_TOPRIGHT][0] = std::min<int>(mv[xy + st - 1][0], c->xmax * (1 << shift));
        P[KR_ME_PRED_TOPRIGHT][1] = std::max<int>(mv[xy + st - 1][1], c->ymin * (1 << shift));
        median_of(P);
        c->pred_x = P[KR_ME_PRED_MEDIAN][0];
        c->pred_y = P[KR_ME_PRED_MEDIAN][1];
    }
    int mx = 0, my = 0;
    kr_epzs_motion_search(s, &mx, &my, P, 0, 0, s->p_mv_table, (1 << 16) >> shift, 0, 16);
    // The search result is in whole pels, while this table is read with the (1 << 16) >> shift
    // scale, so it is stored in sub-pel units.
    s->p_mv_table[xy][0] = (int16_t)(mx * (1 << shift));
    s->p_mv_table[xy][1] = (int16_t)(my * (1 << shift));
}
