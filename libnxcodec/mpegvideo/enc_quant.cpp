// Forward DCT and plain quantisation of one block, the reciprocal tables
// per quantiser scale, coefficient permutation and the quantiser choice.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/enc_quant.h"
#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxutil/log.h"

namespace {

// Transforms a block in place and turns it into levels by multiplying with reciprocals instead of
// dividing. kr_convert_matrix must have filled the tables for a scale before kr_mpv_dct_quantize
// reads them, and it scales them to suit the installed forward DCT, so a change of DCT means
// rebuilding them. Quantisation runs in natural coefficient order and moves the result to the
// IDCT's order last.
constexpr int kQmatShift = 21;
constexpr int kQmatShift16 = 16;
// Biases come in 1/256 of a quantiser step: 64 adds a quarter step before truncation.
constexpr int kQuantBiasShift = 8;

// Coefficients the fast integer DCT leaves scaled by aan[k] / 16384.
struct AanScales {
    uint16_t scale[64];
    uint16_t inverse[64];
    AanScales()
    {
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                auto c = [](int w) { return w ? std::sqrt(2.0) * std::cos(w * M_PI / 16) : 1.0; };
                scale[8 * u + v] = (uint16_t)std::lround(16384 * c(u) * c(v));
                // The smaller numerator keeps entries within 16 bits: at u = v = 7 the factors
                // multiply to about 0.076, giving about 53800, where 16384 would give over 215000.
                inverse[8 * u + v] = (uint16_t)std::lround(4096 / (c(u) * c(v)));
            }
    }
};

const AanScales &aan()
{
    static const AanScales tables;
    return tables;
}

} // namespace

const uint16_t *kr_aan_scales()
{
    return aan().scale;
}

const uint16_t *kr_inv_aan_scales()
{
    return aan().inverse;
}

// Goes through temp because a target position may still hold an unread coefficient. Positions past
// last in the scan are not moved, so they must already be zero. The early return relies on
// permutation[0] being 0.
void kr_block_permute(int16_t *block, const uint8_t *permutation, const uint8_t *scantable,
                      int last)
{
    if (last <= 0)
        return;
    int16_t temp[64];
    for (int i = 0; i <= last; i++) {
        const int j = scantable[i];
        temp[j] = block[j];
        block[j] = 0;
    }
    for (int i = 0; i <= last; i++) {
        const int j = scantable[i];
        block[permutation[j]] = temp[j];
    }
}

void kr_mpv_denoise_dct(KRMPVEncContext *s, int16_t *block)
{
    if (!s->dct_error_sum)
        return;
    const int intra = s->c.mb_intra;
    s->dct_count[intra]++;
    s->mpvencdsp.denoise_block(block, s->dct_error_sum[intra], s->dct_offset[intra]);
}

// Returns the scan index of the last nonzero level, or -1 for an empty inter block; an intra block
// gives at least 0 because its DC is kept apart. Overflow is only reported, the levels are not
// clipped.
int kr_mpv_dct_quantize(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
{
    s->fdsp.fdct_8x8(block);
    kr_mpv_denoise_dct(s, block);

    int start, last, bias;
    const int *qmat;
    const uint8_t *scan;
    if (s->c.mb_intra) {
        if (s->c.h263_aic) {
            block[0] = (int16_t)((block[0] + 4) / 8);
        } else {
            const int q = 8 * (n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale);
            // Adding half before the truncating division rounds a non-negative DC to nearest: with
            // a DC scale of 8, q is 64 and 1000 becomes 1032 / 64 = 16.
            block[0] = (int16_t)((block[0] + q / 2) / q);
        }
        start = 1;
        last = 0;
        qmat = n < 4 ? s->q_intra_matrix[qscale] : s->q_chroma_intra_matrix[qscale];
        bias = s->intra_quant_bias * (1 << (kQmatShift - kQuantBiasShift));
        scan = s->c.intra_scantable.scantable;
    } else {
        start = 0;
        last = -1;
        qmat = s->q_inter_matrix[qscale];
        bias = s->inter_quant_bias * (1 << (kQmatShift - kQuantBiasShift));
        scan = s->c.inter_scantable.scantable;
    }
    const int64_t t1 = (int64_t(1) << kQmatShift) - 1 - bias;
    // One unsigned compare against t2 tests |v| > t1, that is, whether the level will be nonzero.
    // With a reciprocal of 65536 and no bias, coefficient 31 gives 2031616 and is dropped, while
    // 32 gives 2097152 and is kept.
    const uint64_t t2 = (uint64_t)(2 * t1);
    for (int i = 63; i >= start; i--) {
        const int j = scan[i];
        const int64_t v = (int64_t)block[j] * qmat[j];
        if ((uint64_t)(v + t1) > t2) {
            last = i;
            break;
        }
        block[j] = 0;
    }
    int max = 0;
    for (int i = start; i <= last; i++) {
        const int j = scan[i];
        const int64_t v = (int64_t)block[j] * qmat[j];
        int level = 0;
        if ((uint64_t)(v + t1) > t2)
            level = v > 0 ? (int)((bias + v) >> kQmatShift) : -(int)((bias - v) >> kQmatShift);
        block[j] = (int16_t)level;
        // The OR is never below the largest magnitude, and it passes a limit of the form 2^n - 1
        // only if some level does.
        max |= std::abs(level);
    }
    *overflow = s->max_qcoeff < max;
    if (s->c.idsp.permutation_kind != KR_IDCT_PERM_IDENTITY)
        kr_block_permute(block, s->c.idsp.scan_permutation, scan, last);
    return last;
}

void kr_convert_matrix(KRMPVEncContext *s, int (*qmat)[64], uint16_t (*qmat16)[4][64],
                       const uint16_t *quant_matrix, int bias, int qmin, int qmax, int intra)
{
    const KRFDCTFunc fdct = s->fdsp.fdct_8x8;
    const uint8_t *perm = s->c.idsp.scan_permutation;
    const uint16_t *aan_scale = aan().scale;
    // The H.261/H.263 SIMD quantisers use the first eight positions' step
    // and bias for every row.
    const bool flat16 = s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261;
    int shift = 0;
    for (int qscale = qmin; qscale <= qmax; qscale++) {
        const int qscale2 =
            s->c.q_scale_type ? kr_mpeg2_non_linear_qscale[qscale] : qscale << 1;
        auto den = [&](int k) { return (int64_t)qscale2 * quant_matrix[perm[k]]; };
        if (fdct == kr_fdct_accurate_8 || fdct == kr_fdct_accurate_10 ||
            fdct == kr_fdct_float_aan) {
            // Linear scale 2 with matrix entry 16 gives den 64 and a reciprocal of 65536, so one
            // level spans 32 coefficient units.
            for (int k = 0; k < 64; k++)
                qmat[qscale][k] = (int)((int64_t(2) << kQmatShift) / den(k));
        } else if (fdct == kr_fdct_fast_int) {
            // Folds the fast DCT's leftover factor into the reciprocal, so the quantiser loop
            // needs no separate rescaling.
            for (int k = 0; k < 64; k++)
                qmat[qscale][k] =
                    (int)((int64_t(2) << (kQmatShift + 14)) / (den(k) * aan_scale[k]));
        } else {
            for (int k = 0; k < 64; k++) {
                qmat[qscale][k] = (int)((int64_t(2) << kQmatShift) / den(k));
                int step = (int)((int64_t(2) << kQmatShift16) / den(k));
                // The step is a divisor below, so it must not be 0, and 32768 (den 4) would not
                // fit a signed 16-bit value.
                if (step == 0 || step == 128 * 256)
                    step = 128 * 256 - 1;
                qmat16[qscale][0][k] = (uint16_t)step;
                const int64_t num = (int64_t)bias * (1 << (kQmatShift16 - kQuantBiasShift));
                // Rounded away from zero by the sign of the bias.
                const int64_t half = bias < 0 ? -(step / 2) : step / 2;
                qmat16[qscale][1][k] = (uint16_t)((num + half) / step);
            }
            for (int k = 0; k < 64; k++)
                for (int row = 0; row < 2; row++)
                    qmat16[qscale][2 + row][perm[k]] = qmat16[qscale][row][flat16 ? k & 7 : k];
        }
        // Finds how far products would have to be shifted to fit 32 bits, skipping DC for intra.
        // Den 14 gives 299593, and 8191 times that passes INT32_MAX, so shift becomes 1. It only
        // feeds the warning; the tables stay unchanged.
        for (int k = intra; k < 64; k++) {
            int64_t max = 8191;
            if (fdct == kr_fdct_fast_int)
                max = (8191 * aan_scale[k]) >> 14;
            while (((max * qmat[qscale][k]) >> shift) > INT32_MAX)
                shift++;
        }
    }
    if (shift)
        nx_log(s->c.avctx, NX_LOG_INFO,
               "Warning, QMAT_SHIFT is larger than %d, overflows possible\n", kQmatShift - shift);
}

// Null costs a single 0 bit; a matrix costs 1 + 64 * 8 = 513 bits. Entries are read in natural
// order and must fit 8 bits.
void kr_write_quant_matrix(KRBitWriter *pb, const uint16_t *matrix)
{
    if (!matrix) {
        kr_put_bits(pb, 1, 0);
        return;
    }
    kr_put_bits(pb, 1, 1);
    for (int i = 0; i < 64; i++)
        kr_put_bits(pb, 8, matrix[kr_zigzag_direct[i]]);
}

void kr_mpv_dct_encode_init(KRMPVEncContext *s)
{
    s->dct_quantize = kr_mpv_dct_quantize;
    kr_mpv_dct_encode_init_x86(s);
    // Set last so that trellis wins over whichever quantiser was installed before.
    if (s->c.avctx->trellis)
        s->dct_quantize = kr_mpv_dct_quantize_trellis;
}
