// SSE2 members of the H.264 sample-processing table.
#include <immintrin.h>

#include <cstring>

#include "libnxcodec/x86/h264_deblock_x86_template.h"
#include "libnxcodec/x86/h264_idct_x86_template.h"
#include "libnxcodec/x86/h264_weight_x86_template.h"
#include "libnxcodec/x86/h264dsp_x86.h"

KR_H264_DEBLOCK_MEMBERS(sse2)

// Transforms. The MMX- and MMXEXT-class members are SSE2 code installed on
// those flags (every x86-64 processor has SSE2).
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_add_sse2, idct4_add_x86<8>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_add_sse2, idct8_add_x86<8>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_dc_add_sse2, idct_dc_add_x86<8, 4>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_dc_add_mmxext, idct_dc_add_x86<8, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_sse2, luma_idct_add_x86<8, 4>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct8_add_luma4_sse2, luma_idct_add_x86<8, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_intra_sse2, luma_idct4_add_intra_x86<8>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma_sse2, chroma_idct4_add_x86<8, false>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma422_mmx, chroma_idct4_add_x86<8, true>)
void kr_h264dsp_dequant_idct_luma_dc_sse2(int16_t *out, const int16_t *dc, int qmul)
{
    luma_dc_dequant_idct_x86(out, dc, qmul);
}

KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight16_sse2, weight_x86<8, 16>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight8_sse2, weight_x86<8, 8>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight4_mmxext, weight_x86<8, 4>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight16_sse2, biweight_x86<8, 16>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight8_sse2, biweight_x86<8, 8>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight4_mmxext, biweight_x86<8, 4>)

KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight16_10_sse2, weight_x86<10, 16>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight8_10_sse2, weight_x86<10, 8>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight4_10_sse2, weight_x86<10, 4>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight16_10_sse2, biweight_x86<10, 16>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight8_10_sse2, biweight_x86<10, 8>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight4_10_sse2, biweight_x86<10, 4>)

KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_add_10_sse2, idct4_add_x86<10>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_add_10_sse2, idct8_add_x86<10>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_dc_add_10_mmxext, idct_dc_add_x86<10, 4>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_dc_add_10_sse2, idct_dc_add_x86<10, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_10_sse2, luma_idct_add_x86<10, 4>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct8_add_luma4_10_sse2, luma_idct_add_x86<10, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_intra_10_sse2, luma_idct4_add_intra_x86<10>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma_10_sse2, chroma_idct4_add_x86<10, false>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma422_10_sse2, chroma_idct4_add_x86<10, true>)

namespace {

// Motion flags of four blocks against their four neighbours, one 32-bit
// lane per block (all ones where the motion differs). lim holds 3 in the
// horizontal lanes and the vertical limit minus one in the others; the
// component differences saturate, which keeps every large one large.
struct StrengthX86 {
    const int8_t (*ref)[40];
    const int16_t (*mv)[40][2];
    __m128i lim, nlim;

    __m128i mv_differs(int la, int b, int lb, int n) const
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mv[la][b]));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mv[lb][n]));
        const __m128i d = _mm_subs_epi16(a, c);
        const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(d, lim), _mm_cmplt_epi16(d, nlim));
        // A block's vector differs when either of its two components does.
        return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
    }

    // Four bytes at p as 32-bit lanes (each byte repeated over its lane).
    static __m128i bytes4(const void *p)
    {
        int32_t w;
        std::memcpy(&w, p, 4);
        const __m128i v = _mm_cvtsi32_si128(w);
        const __m128i v16 = _mm_unpacklo_epi8(v, v);
        return _mm_unpacklo_epi16(v16, v16);
    }

    __m128i ref_differs(int la, int b, int lb, int n) const
    {
        return _mm_xor_si128(_mm_cmpeq_epi32(bytes4(&ref[la][b]), bytes4(&ref[lb][n])),
                             _mm_set1_epi32(-1));
    }

    // The portable motion test of blocks b..b+3 against n..n+3: list-0
    // vectors count only where the list-0 reference is not -1; with two
    // lists, a difference must also survive the crossed pairing.
    __m128i differs(int b, int n, int bidir) const
    {
        const __m128i unused = _mm_cmpeq_epi32(bytes4(&ref[0][b]), _mm_set1_epi32(-1));
        __m128i v = _mm_or_si128(ref_differs(0, b, 0, n), _mm_andnot_si128(unused, mv_differs(0, b, 0, n)));
        if (!bidir)
            return v;
        v = _mm_or_si128(v, _mm_or_si128(ref_differs(1, b, 1, n), mv_differs(1, b, 1, n)));
        const __m128i crossed = _mm_or_si128(
            _mm_or_si128(ref_differs(0, b, 1, n), ref_differs(1, b, 0, n)),
            _mm_or_si128(mv_differs(0, b, 1, n), mv_differs(1, b, 0, n)));
        return _mm_and_si128(v, crossed);
    }
};

// 2 where either block has coefficients, else 1 where `motion` is set.
inline __m128i strength4(const uint8_t *nnz, int b, int n, __m128i motion)
{
    const __m128i coded = _mm_xor_si128(
        _mm_cmpeq_epi32(_mm_or_si128(StrengthX86::bytes4(nnz + b), StrengthX86::bytes4(nnz + n)),
                        _mm_setzero_si128()),
        _mm_set1_epi32(-1));
    return _mm_max_epi16(_mm_and_si128(coded, _mm_set1_epi32(2)),
                         _mm_and_si128(motion, _mm_set1_epi32(1)));
}

} // namespace

void kr_h264dsp_deblock_strength_mmxext(int16_t bs[2][4][4], const uint8_t *nnz,
                                        const int8_t ref[2][40], const int16_t mv[2][40][2],
                                        int bidir, int edges, int step, int mask_mv0, int mask_mv1,
                                        int field)
{
    const int ylim = field ? 1 : 3;
    const StrengthX86 m{ref, mv, _mm_setr_epi16(3, int16_t(ylim), 3, int16_t(ylim), 3, int16_t(ylim), 3, int16_t(ylim)),
                        _mm_setr_epi16(-3, int16_t(-ylim), -3, int16_t(-ylim), -3, int16_t(-ylim), -3,
                                       int16_t(-ylim))};
    // Horizontal edges: block row e against the row above it.
    for (int e = 0; e < edges; e += step) {
        const int b = 12 + 8 * e;
        const __m128i motion = (e & mask_mv1) ? _mm_setzero_si128() : m.differs(b, b - 8, bidir);
        const __m128i s = strength4(nnz, b, b - 8, motion);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bs[1][e]), _mm_packs_epi32(s, s));
    }
    // Vertical edges, one block row at a time (the four edges side by
    // side), then transposed into edge order.
    __m128i row[4], motion = _mm_setzero_si128();
    for (int k = 0; k < 4; k++) {
        const int b = 12 + 8 * k;
        if (k == 0 || mask_mv0 != 3)
            motion = m.differs(b, b - 1, bidir);
        row[k] = strength4(nnz, b, b - 1, motion);
    }
    const __m128i t0 = _mm_unpacklo_epi32(row[0], row[1]), t1 = _mm_unpackhi_epi32(row[0], row[1]);
    const __m128i t2 = _mm_unpacklo_epi32(row[2], row[3]), t3 = _mm_unpackhi_epi32(row[2], row[3]);
    const __m128i e0 = _mm_unpacklo_epi64(t0, t2), e1 = _mm_unpackhi_epi64(t0, t2);
    const __m128i e2 = _mm_unpacklo_epi64(t1, t3), e3 = _mm_unpackhi_epi64(t1, t3);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bs[0][0]), _mm_packs_epi32(e0, e1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bs[0][2]), _mm_packs_epi32(e2, e3));
}
