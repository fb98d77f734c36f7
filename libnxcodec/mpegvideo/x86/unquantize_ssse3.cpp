// SSSE3 dequantisers: 16 coefficients per step in 16-bit lanes, over the
// raster positions up to the last coded one (the rest of the block is zero
// and stays zero).
#include <immintrin.h>

#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxcodec/mpegvideo/x86/unquantize_x86.h"

namespace {

// Rebuilds coefficients from levels in place, for blocks aligned to 16 bytes. Each entry point
// reads the last coded index, turns it into a raster end through a scan table and passes that
// range to a loop. The intra ones compute the DC from block[0] beforehand and store it afterwards,
// since the loop scales position 0 like the others. Inter blocks have no separate DC.
int dc_scale(const KRMPVContext *s, int n)
{
    return n < 4 ? s->y_dc_scale : s->c_dc_scale;
}

// level * qmul + sign(level) * qadd, zero levels kept.
void h263_run(int16_t *block, int end, int qmul, int qadd)
{
    const __m128i mul = _mm_set1_epi16((int16_t)qmul);
    const __m128i add = _mm_set1_epi16((int16_t)qadd);
    for (int i = 0; i <= end; i += 16) {
        for (int k = 0; k < 16; k += 8) {
            __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(block + i + k));
            // The sign instruction yields 0 where v is 0, so zero levels get no offset. With
            // qscale 5, qmul is 10 and qadd 5: level -3 becomes -30 - 5 = -35.
            const __m128i r = _mm_add_epi16(_mm_mullo_epi16(v, mul), _mm_sign_epi16(add, v));
            _mm_store_si128(reinterpret_cast<__m128i *>(block + i + k), r);
        }
    }
}

// Intra levels give |v| * q * weight >> 3, inter levels (2 * |v| + 1) * q * weight >> 4, and the
// result is then made odd. With q = 4 and weight 16, inter level 2 gives 5 * 4 * 16 >> 4 = 20,
// stored as 19.
template <bool Intra>
void mpeg1_run(int16_t *block, int end, int qscale, const uint16_t *matrix)
{
    const __m128i q = _mm_set1_epi16((int16_t)qscale);
    const __m128i one = _mm_set1_epi16(1);
    for (int i = 0; i <= end; i += 16) {
        for (int k = 0; k < 16; k += 8) {
            const __m128i v =
                _mm_load_si128(reinterpret_cast<const __m128i *>(block + i + k));
            const __m128i mat =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(matrix + i + k));
            __m128i m = _mm_abs_epi16(v);
            if (!Intra)
                m = _mm_add_epi16(_mm_add_epi16(m, m), one);
            m = _mm_mullo_epi16(_mm_mullo_epi16(m, q), mat);
            m = Intra ? _mm_srai_epi16(m, 3) : _mm_srai_epi16(m, 4);
            // An even magnitude drops by one and an odd one stays: 24 becomes 23, 23 stays 23. A
            // zero level leaves a non-zero value here, which the sign transfer below clears.
            m = _mm_or_si128(_mm_sub_epi16(m, one), one);
            _mm_store_si128(reinterpret_cast<__m128i *>(block + i + k), _mm_sign_epi16(m, v));
        }
    }
}

} // namespace

void kr_dequant_h263_intra_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    // The offset is always odd: qscale 4 gives 3, qscale 5 gives 5.
    int qadd = (qscale - 1) | 1;
    int dc = block[0];
    if (!s->h263_aic)
        dc *= dc_scale(s, n);
    else
        qadd = 0;
    // AC prediction can put non-zero coefficients beyond the last coded one, so the whole block is
    // scaled then, even if last is negative.
    if (s->ac_pred || last >= 0)
        h263_run(block, s->ac_pred ? 63 : s->intra_scantable.raster_end[last], qscale << 1,
                 qadd);
    block[0] = (int16_t)dc;
}

// A negative last index marks a block without coded coefficients, which is left untouched.
void kr_dequant_h263_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    if (last >= 0)
        h263_run(block, s->inter_scantable.raster_end[last], qscale << 1, (qscale - 1) | 1);
}

void kr_dequant_mpeg1_intra_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const int dc = block[0] * dc_scale(s, n);
    if (last >= 0)
        mpeg1_run<true>(block, s->intra_scantable.raster_end[last], qscale, s->intra_matrix);
    block[0] = (int16_t)dc;
}

void kr_dequant_mpeg1_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    if (last >= 0)
        mpeg1_run<false>(block, s->intra_scantable.raster_end[last], qscale, s->inter_matrix);
}

// Unsigned 16-bit products, logical shift; the mismatch control flips bit 0
// of the last coefficient when the sum of all results, from -1, is odd.
void kr_dequant_mpeg2_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const int q = s->q_scale_type ? kr_mpeg2_non_linear_qscale[qscale] : qscale << 1;
    // Bit 0 of an exclusive or equals bit 0 of the sum, so no wide sum is needed. Results 7 and 5
    // add up to 12, from -1 that is 11, and block[63] is flipped. If last is negative nothing is
    // added, and the flip happens too.
    __m128i parity = _mm_setzero_si128();
    if (last >= 0) {
        const int end = s->intra_scantable.raster_end[last];
        const __m128i qv = _mm_set1_epi16((int16_t)q);
        const __m128i one = _mm_set1_epi16(1);
        for (int i = 0; i <= end; i += 16) {
            for (int k = 0; k < 16; k += 8) {
                __m128i *p = reinterpret_cast<__m128i *>(block + i + k);
                const __m128i v = _mm_load_si128(p);
                const __m128i mat =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(s->inter_matrix + i + k));
                __m128i m = _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(v), _mm_abs_epi16(v)), one);
                // With q = 8 and weight 16, level 2 gives 5 * 8 * 16 >> 5 = 20.
                m = _mm_srli_epi16(_mm_mullo_epi16(_mm_mullo_epi16(m, qv), mat), 5);
                m = _mm_sign_epi16(m, v);
                parity = _mm_xor_si128(parity, m);
                _mm_store_si128(p, m);
            }
        }
    }
    // Folds the eight lanes into the lowest one, whose bit 0 then holds the parity of the whole
    // block.
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 8));
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 4));
    parity = _mm_xor_si128(parity, _mm_srli_si128(parity, 2));
    // Starting from -1: an even sum of results leaves the total odd.
    if (!(_mm_cvtsi128_si32(parity) & 1))
        block[63] ^= 1;
}
