// Motion-estimation context: set-up from the codec options, the visited
// point map generations and the scoring of one candidate vector.
#include "libnxcodec/mpegvideo/motion_est.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

namespace {

// Scores candidate motion vectors and prepares the context that the searches share. kr_me_init has
// to run first, since it picks the comparison functions, the flags of each phase and the sub-pel
// refiner. The scoring entry points all end in cmp_internal, which interpolates the reference into
// c->temp when the vector has a fraction, compares it with the source and may add chroma. The
// direct flag diverts the call to cmp_direct, which averages two references. Both write c->temp,
// so a prediction lasts only until the next call.
constexpr int kH261 = 3;
constexpr int kUnalignedCodec = 208;

// Accepts any nonzero qpel. The direct flag is not set here; kr_search_direct_mode adds it for the
// length of its own search.
int flags_for(int cmp, int qpel)
{
    return (qpel ? KR_ME_FLAG_QPEL : 0) | ((cmp & KR_CMP_CHROMA) ? KR_ME_FLAG_CHROMA : 0);
}

// Direct mode: the prediction averaged from both references.
int cmp_direct(KRMPVEncContext *s, int x, int y, int subx, int suby, int src_index,
               int ref_index, KRCmpFunc cmp, int qpel)
{
    KRMotionEstContext *c = &s->me;
    const ptrdiff_t stride = c->stride;
    const int shift = 1 + qpel;
    const int hx = subx + x * (1 << shift);
    const int hy = suby + y * (1 << shift);
    // A delta outside the limits gets a huge score before any reference pixel is read. The
    // fraction only adds to x and y, so the lower bounds can be tested on the full-pel part alone.
    if (x < c->xmin || hx > c->xmax * (1 << shift) || y < c->ymin || hy > c->ymax * (1 << shift))
        return KR_ME_DIRECT_OUT_OF_RANGE;
    const int mask = 2 * qpel + 1;
    const uint8_t *fref = c->ref[ref_index][0];
    const uint8_t *bref = c->ref[ref_index + 2][0];
    // pp divides below and must be nonzero; td is negative when the picture lies before its
    // backward reference.
    const int pp = s->c.pp_time, td = s->c.pb_time - pp;
    nx_assert0(pp);
    const bool four = s->c.mv_type == 1;
    for (int i = 0; i < (four ? 4 : 1); i++) {
        const int ox = four ? (i & 1) << (qpel + 4) : 0;
        const int oy = four ? (i >> 1) << (qpel + 4) : 0;
        const int fx = c->direct_base_mv[i][0] + hx;
        const int fy = c->direct_base_mv[i][1] + hy;
        // A zero delta scales the co-located vector directly, while any other subtracts it from
        // the forward vector, and rounding can make them differ. With co-located 5, pp 3 and pb 1
        // the base is 1: a zero delta gives 5 * -2 / 3 = -3, the subtraction 1 - 5 = -4. ox and oy
        // restore the block offset that direct_base_mv already holds.
        const int bx = hx ? fx - c->co_located_mv[i][0] : c->co_located_mv[i][0] * td / pp + ox;
        const int by = hy ? fy - c->co_located_mv[i][1] : c->co_located_mv[i][1] * td / pp + oy;
        const int fxy = (fx & mask) + ((fy & mask) << (qpel + 1));
        const int bxy = (bx & mask) + ((by & mask) << (qpel + 1));
        if (four) {
            uint8_t *dst = c->temp + 8 * (i & 1) + 8 * stride * (i >> 1);
            if (qpel) {
                c->qpel_put[1][fxy](dst, fref + (fx >> 2) + (fy >> 2) * stride, stride);
                c->qpel_avg[1][bxy](dst, bref + (bx >> 2) + (by >> 2) * stride, stride);
            } else {
                c->hpel_put[1][fxy](dst, fref + (fx >> 1) + (fy >> 1) * stride, stride, 8);
                c->hpel_avg[1][bxy](dst, bref + (bx >> 1) + (by >> 1) * stride, stride, 8);
            }
        } else if (qpel) {
            for (int q = 0; q < 4; q++) {
                const ptrdiff_t o = 8 * (q & 1) + 8 * stride * (q >> 1);
                c->qpel_put[1][fxy](c->temp + o, fref + (fx >> 2) + (fy >> 2) * stride + o, stride);
            }
            // Averaging works on what the put calls left in c->temp, so all four quadrants must be
            // written first.
            for (int q = 0; q < 4; q++) {
                const ptrdiff_t o = 8 * (q & 1) + 8 * stride * (q >> 1);
                c->qpel_avg[1][bxy](c->temp + o, bref + (bx >> 2) + (by >> 2) * stride + o, stride);
            }
        } else {
            c->hpel_put[0][fxy](c->temp, fref + (fx >> 1) + (fy >> 1) * stride, stride, 16);
            c->hpel_avg[0][bxy](c->temp, bref + (bx >> 1) + (by >> 1) * stride, stride, 16);
        }
    }
    return cmp(s, c->temp, c->src[src_index][0], stride, 16);
}

// size is the row of the interpolation tables: 0 for blocks 16 wide, 1 for 8 wide. x and y are
// full-pel, subx and suby the fraction in half or quarter pixels.
int cmp_internal(KRMPVEncContext *s, int x, int y, int subx, int suby, int size, int h,
                 int ref_index, int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp, int flags,
                 int qpel)
{
    KRMotionEstContext *c = &s->me;
    if (flags & KR_ME_FLAG_DIRECT)
        return cmp_direct(s, x, y, subx, suby, src_index, ref_index, cmp, qpel);
    const ptrdiff_t stride = c->stride, uvstride = c->uvstride;
    const int dxy = subx + (suby << (1 + qpel));
    const uint8_t *ref = c->ref[ref_index][0] + x + y * stride;
    const uint8_t *src = c->src[src_index][0];
    int d;
    if (!dxy) {
        d = cmp(s, src, ref, stride, h);
    } else {
        if (qpel) {
            // The quarter-pel functions take no height and fill a square. A 16x8 block (size 0, h
            // 8) is therefore built from two 8x8 squares side by side.
            if ((h << size) == 16) {
                c->qpel_put[size][dxy](c->temp, ref, stride);
            } else {
                c->qpel_put[1][dxy](c->temp, ref, stride);
                c->qpel_put[1][dxy](c->temp + 8, ref + 8, stride);
            }
        } else {
            c->hpel_put[size][dxy](c->temp, ref, stride, h);
        }
        d = cmp(s, c->temp, src, stride, h);
    }
    if (flags & KR_ME_FLAG_CHROMA) {
        int uvdxy;
        if (!dxy) {
            uvdxy = (x & 1) + 2 * (y & 1);
        } else if (!qpel) {
            // Chroma has half the luma resolution, so an odd full-pel position already needs a
            // half-pel chroma step. For x 3 and subx 1, luma 3.5 is chroma 1.75, fetched as offset
            // 1 plus a half.
            uvdxy = dxy | (x & 1) | (2 * (y & 1));
        } else {
            const int cx = (subx + 4 * x) / 2, cy = (suby + 4 * y) / 2;
            const int ux = (cx >> 1) | (cx & 1), uy = (cy >> 1) | (cy & 1);
            uvdxy = (ux & 1) + 2 * (uy & 1);
        }
        // Chroma goes below the 16 luma rows, the two planes 8 bytes apart, so c->temp must have
        // room for these extra rows.
        uint8_t *uvtemp = c->temp + 16 * stride;
        const ptrdiff_t off = (x >> 1) + (y >> 1) * uvstride;
        c->hpel_put[size + 1][uvdxy](uvtemp, c->ref[ref_index][1] + off, uvstride, h >> 1);
        c->hpel_put[size + 1][uvdxy](uvtemp + 8, c->ref[ref_index][2] + off, uvstride, h >> 1);
        d += chroma_cmp(s, uvtemp, c->src[src_index][1], uvstride, h >> 1);
        d += chroma_cmp(s, uvtemp + 8, c->src[src_index][2], uvstride, h >> 1);
    }
    return d;
}

} // namespace

int kr_me_zero_cmp(KRMPVEncContext *, const uint8_t *, const uint8_t *, ptrdiff_t, int)
{
    return 0;
}

void kr_me_hpel_nop(uint8_t *, const uint8_t *, ptrdiff_t, int) {}

void kr_me_new_map_generation(KRMotionEstContext *c)
{
    // The generation sits above the two 11-bit vector fields of a map entry, so raising it
    // outdates old entries without clearing them. The 10 bits left wrap to zero after 1024 steps;
    // zero is skipped because cleared entries would match it.
    c->map_generation += 1u << 22;
    if (!c->map_generation) {
        std::memset(c->map, 0, sizeof(c->map));
        c->map_generation = 1u << 22;
    }
}

int kr_me_init(KRMotionEstContext *c, NXCodecContext *avctx, const KRMECmpFuncs *mecc,
               int mpvenc)
{
    const int dia_size = std::max(std::abs(avctx->dia_size) & 255, std::abs(avctx->pre_dia_size) & 255);
    // A size of -64 still passes and -65 is refused, before anything in the context is changed.
    if (std::min(avctx->dia_size, avctx->pre_dia_size) < -KR_ME_MAP_SIZE) {
        nx_log(avctx, NX_LOG_ERROR, "ME_MAP size is too small for SAB diamond\n");
        return NXERROR(EINVAL);
    }
    c->nxctx = avctx;
    // This overwrites the caller's option and has to come before subcmp is used to fill subpel_cmp
    // and subpel_flags.
    if ((int)avctx->codec_id == kH261)
        avctx->subcmp = avctx->cmp;
    if (dia_size > 4)
        nx_log(avctx, NX_LOG_INFO,
               "ME_MAP size may be a little small for the selected diamond size\n");

    // Or-ing keeps the sign bit of any failure, so one test after the four calls is enough.
    int ret = kr_set_cmp(mecc, c->pre_cmp, avctx->precmp, mpvenc);
    ret |= kr_set_cmp(mecc, c->cmp, avctx->cmp, mpvenc);
    ret |= kr_set_cmp(mecc, c->subpel_cmp, avctx->subcmp, mpvenc);
    ret |= kr_set_cmp(mecc, c->mb_cmp, avctx->mbcmp, mpvenc);
    if (ret < 0)
        return ret;

    c->sse = mecc->sse[0];
    std::memcpy(c->sad_hpel, mecc->sad_hpel, sizeof(c->sad_hpel));

    const int qpel = avctx->flags & NX_CODEC_FLAG_QPEL;
    c->flags = flags_for(avctx->cmp, qpel);
    c->subpel_flags = flags_for(avctx->subcmp, qpel);
    c->mb_flags = flags_for(avctx->mbcmp, qpel);

    // The order matters: kH261 gets no refinement even with the quarter-pel flag set. The SAD
    // refiner needs all three codes to be zero, which also rules out the chroma bit.
    if ((int)avctx->codec_id == kH261)
        c->subpel_search = kr_me_subpel_none;
    else if (qpel)
        c->subpel_search = kr_me_qpel_refine;
    else if (!avctx->subcmp && !avctx->cmp && !avctx->mbcmp)
        c->subpel_search = kr_me_sad_hpel_refine;
    else
        c->subpel_search = kr_me_hpel_refine;

    if ((int)avctx->codec_id == kUnalignedCodec)
        return 0;
    // Chroma is compared with the function one slot above the luma size, so slot 2 serves the
    // chroma of 8-wide blocks. The full-pel slot is always replaced here, the sub-pel one only
    // when empty.
    if (avctx->cmp & KR_CMP_CHROMA)
        c->cmp[2] = kr_me_zero_cmp;
    if ((avctx->subcmp & KR_CMP_CHROMA) && !c->subpel_cmp[2])
        c->subpel_cmp[2] = kr_me_zero_cmp;
    return 0;
}

int kr_me_cmp_fullpel(KRMPVEncContext *s, int x, int y, int size, int h, int ref_index,
                      int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp, int flags)
{
    return cmp_internal(s, x, y, 0, 0, size, h, ref_index, src_index, cmp, chroma_cmp, flags,
                        flags & KR_ME_FLAG_QPEL ? 1 : 0);
}

int kr_me_cmp_subpel(KRMPVEncContext *s, int x, int y, int subx, int suby, int size, int h,
                     int ref_index, int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp,
                     int flags)
{
    return cmp_internal(s, x, y, subx, suby, size, h, ref_index, src_index, cmp, chroma_cmp,
                        flags, flags & KR_ME_FLAG_QPEL ? 1 : 0);
}

int kr_me_cmp_halfpel(KRMPVEncContext *s, int x, int y, int subx, int suby, int size, int h,
                      int ref_index, int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp,
                      int flags)
{
    // Dropping the flag makes subx and suby count as half pixels even when the context works in
    // quarter pixels.
    return cmp_internal(s, x, y, subx, suby, size, h, ref_index, src_index, cmp, chroma_cmp,
                        flags & ~KR_ME_FLAG_QPEL, 0);
}

int kr_me_mb_score(KRMPVEncContext *s, int mx, int my, int src_index, int ref_index, int size,
                   int h, int add_rate)
{
    KRMotionEstContext *c = &s->me;
    const int qpel = c->mb_flags & KR_ME_FLAG_QPEL ? 1 : 0;
    const int shift = 1 + qpel, mask = 2 * qpel + 1;
    // The arithmetic shift and the mask split negative vectors correctly: in quarter pixels -3
    // becomes -1 plus 1/4.
    int d = kr_me_cmp_subpel(s, mx >> shift, my >> shift, mx & mask, my & mask, size, h,
                             ref_index, src_index, c->mb_cmp[size], c->mb_cmp[size + 1],
                             c->mb_flags);
    // A zero vector of a 16-wide block carries no rate. The differences may be negative, so
    // current_mv_penalty must point at the middle of its row.
    if (add_rate && (mx || my || size > 0)) {
        nx_assert0(c->current_mv_penalty);
        d += (c->current_mv_penalty[mx - c->pred_x] + c->current_mv_penalty[my - c->pred_y]) *
             c->mb_penalty_factor;
    }
    return d;
}
