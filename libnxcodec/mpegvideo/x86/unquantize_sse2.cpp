// SSE2 MPEG-2 intra dequantiser without mismatch control (bit-exact output
// keeps the portable one): 16-bit products over the raster positions up to
// the last coded one.
#include <immintrin.h>

#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxcodec/mpegvideo/x86/unquantize_x86.h"

// Scales each level's magnitude by quantiser and matrix, shifts right by 4 and puts the sign back.
// With q = 8 and weight 16, level -3 gives 3 * 8 * 16 >> 4 = 24, stored as -24. The DC product is
// taken before the loop, which overwrites block[0], and written back at the end even when last is
// negative. The block must be 16-byte aligned; the matrix need not be.
void kr_dequant_mpeg2_intra_sse2(const KRMPVContext *s, int16_t *block, int n, int qscale)
{
    const int last = s->block_last_index[n];
    const int q = s->q_scale_type ? kr_mpeg2_non_linear_qscale[qscale] : qscale << 1;
    const int dc = block[0] * (n < 4 ? s->y_dc_scale : s->c_dc_scale);
    if (last >= 0) {
        const int end = s->intra_scantable.raster_end[last];
        const __m128i qv = _mm_set1_epi16((int16_t)q);
        // The end position is inclusive and rounded up to whole groups of 16: end = 16 processes
        // 32 coefficients.
        for (int i = 0; i <= end; i += 16) {
            for (int k = 0; k < 16; k += 8) {
                __m128i *p = reinterpret_cast<__m128i *>(block + i + k);
                const __m128i v = _mm_load_si128(p);
                const __m128i sign = _mm_srai_epi16(v, 15);
                const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
                const __m128i mat =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(s->intra_matrix + i + k));
                const __m128i m = _mm_srli_epi16(_mm_mullo_epi16(_mm_mullo_epi16(mag, qv), mat), 4);
                _mm_store_si128(p, _mm_sub_epi16(_mm_xor_si128(m, sign), sign));
            }
        }
    }
    block[0] = (int16_t)dc;
}
