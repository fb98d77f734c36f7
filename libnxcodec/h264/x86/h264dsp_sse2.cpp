// SSE2 members of the H.264 sample-processing table.
#include <immintrin.h>

#include <cstring>

#include "libnxcodec/h264/x86/deblock_x86_template.h"
#include "libnxcodec/h264/x86/idct_x86_template.h"
#include "libnxcodec/h264/x86/weight_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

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

// The strengths of a whole direction at once: byte lane 4 r + c is block
// (row r, column c) of the macroblock, compared with its neighbour `off`
// cells away in the grids (-8 above, -1 to the left).

// Four cells of each block row (grid cells p, p + 8, p + 16, p + 24) as
// one register. The grids were just written a row of four (or one cell) at
// a time: loads of exactly those pieces take the stored values straight
// from the store queue, where wider loads across them would wait.
inline int32_t cells4(const void *p)
{
    int32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline __m128i grid_rows(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    const __m128i r01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(cells4(b)), _mm_cvtsi32_si128(cells4(b + 8)));
    const __m128i r23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(cells4(b + 16)), _mm_cvtsi32_si128(cells4(b + 24)));
    return _mm_unpacklo_epi64(r01, r23);
}

// The rows `rows` of cells p.. moved one cell right, the cells left of
// them (p - 1, p + 7, ...) in front: the left neighbours' rows.
inline __m128i grid_rows_left(__m128i rows, const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    const __m128i left = _mm_setr_epi32(b[-1], b[7], b[15], b[23]);
    return _mm_or_si128(_mm_slli_epi32(rows, 8), left);
}

inline __m128i differs8(__m128i a, __m128i b)
{
    return _mm_xor_si128(_mm_cmpeq_epi8(a, b), _mm_set1_epi8(-1));
}

struct StrengthX86 {
    const int8_t (*ref)[40];
    const int16_t (*mv)[40][2];
    __m128i lim, nlim;  // 3 in horizontal lanes, the vertical limit minus one in the others

    // Four blocks' vectors against the four `off` cells away: a dword mask
    // per block. The left neighbours are list lb's row moved one vector
    // right with the left vector in front (see grid_rows).
    [[gnu::always_inline]] __m128i mv_row(int la, int b, int lb, int off) const
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mv[la][b]));
        __m128i c;
        if (off == -1)
            c = _mm_or_si128(_mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mv[lb][b])), 4),
                             _mm_cvtsi32_si128(cells4(mv[lb][b - 1])));
        else
            c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mv[lb][b + off]));
        const __m128i d = _mm_subs_epi16(a, c);  // saturation keeps every large difference large
        const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(d, lim), _mm_cmplt_epi16(d, nlim));
        return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
    }

    // The sixteen blocks' vectors of list la against list lb's `off` away,
    // as byte masks.
    [[gnu::always_inline]] __m128i mv_block(int la, int lb, int off) const
    {
        __m128i r[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++)
            r[k] = mv_row(la, 12 + 8 * k, lb, off);
        return _mm_packs_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    }

    // The portable motion test of all sixteen blocks: list-0 vectors count
    // only where the list-0 reference is not -1; with two lists, a
    // difference must also survive the crossed pairing.
    [[gnu::always_inline]] __m128i motion(int off, int bidir) const
    {
        auto next = [off](__m128i rows, const int8_t *p) {
            return off == -1 ? grid_rows_left(rows, p) : grid_rows(p + off);
        };
        const __m128i r0 = grid_rows(ref[0] + 12), n0 = next(r0, ref[0] + 12);
        const __m128i unused = _mm_cmpeq_epi8(r0, _mm_set1_epi8(-1));
        __m128i v = _mm_or_si128(differs8(r0, n0), _mm_andnot_si128(unused, mv_block(0, 0, off)));
        if (!bidir)
            return v;
        const __m128i r1 = grid_rows(ref[1] + 12), n1 = next(r1, ref[1] + 12);
        v = _mm_or_si128(v, _mm_or_si128(differs8(r1, n1), mv_block(1, 1, off)));
        const __m128i crossed = _mm_or_si128(_mm_or_si128(differs8(r0, n1), differs8(r1, n0)),
                                             _mm_or_si128(mv_block(0, 1, off), mv_block(1, 0, off)));
        return _mm_and_si128(v, crossed);
    }
};

// 2 where either block has coefficients, else 1 where `motion` is set.
inline __m128i strength16(__m128i nnz, __m128i nnz_n, __m128i motion)
{
    const __m128i coded = differs8(_mm_or_si128(nnz, nnz_n), _mm_setzero_si128());
    return _mm_max_epu8(_mm_and_si128(coded, _mm_set1_epi8(2)), _mm_and_si128(motion, _mm_set1_epi8(1)));
}

} // namespace

void kr_h264dsp_deblock_strength_mmxext(int16_t bs[2][4][4], const uint8_t *nnz,
                                        const int8_t ref[2][40], const int16_t mv[2][40][2],
                                        int bidir, int edges, int step, int mask_mv0, int mask_mv1,
                                        int field)
{
    const int16_t ylim = field ? 1 : 3;
    const StrengthX86 m{ref, mv, _mm_setr_epi16(3, ylim, 3, ylim, 3, ylim, 3, ylim),
                        _mm_setr_epi16(-3, int16_t(-ylim), -3, int16_t(-ylim), -3, int16_t(-ylim), -3,
                                       int16_t(-ylim))};
    const __m128i zero = _mm_setzero_si128();
    const __m128i cur = grid_rows(nnz + 12);
    // Horizontal edges: block row e against the row above it; rows whose
    // edge has e & mask_mv1 get no motion, and only the edges 0, step, ...
    // below `edges` are written.
    {
        const __m128i keep = _mm_setr_epi32(-1, (1 & mask_mv1) ? 0 : -1, (2 & mask_mv1) ? 0 : -1,
                                            (3 & mask_mv1) ? 0 : -1);
        const __m128i s = strength16(cur, grid_rows(nnz + 4), _mm_and_si128(m.motion(-8, bidir), keep));
        const __m128i lo = _mm_unpacklo_epi8(s, zero), hi = _mm_unpackhi_epi8(s, zero);
        for (int e = 0; e < edges; e += step) {
            const __m128i w = e < 2 ? lo : hi;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(bs[1][e]), (e & 1) ? _mm_unpackhi_epi64(w, w) : w);
        }
    }
    // Vertical edges: mask_mv0 3 lets block row 0's motion stand for every
    // row; then rows are turned into edges (columns).
    __m128i motion = m.motion(-1, bidir);
    if (mask_mv0 == 3)
        motion = _mm_shuffle_epi32(motion, 0);
    const __m128i s = strength16(cur, grid_rows_left(cur, nnz + 12), motion);
    // 4x4 byte transpose: dwords r0 r2 r1 r3, bytes of r0/r1 and r2/r3
    // interleaved, then words of the two halves.
    const __m128i t = _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i u = _mm_unpacklo_epi8(t, _mm_unpackhi_epi64(t, t));
    const __m128i c = _mm_unpacklo_epi16(u, _mm_unpackhi_epi64(u, u));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bs[0][0]), _mm_unpacklo_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bs[0][2]), _mm_unpackhi_epi8(c, zero));
}
