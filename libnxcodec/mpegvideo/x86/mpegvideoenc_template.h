// Internal to the x86 quantisers: one body over an instruction policy
// (magnitude and sign transfer), 16-bit reciprocal tables, eight
// coefficients per instruction. Anonymous namespace: each file keeps its
// own copy built for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/enc_quant.h"
#include "libnxcodec/dsp/x86/fdct_x86_template.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxcodec/dsp/x86/transpose_x86.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

namespace {

// The T.81 zigzag order: scan position -> natural position.
constexpr uint8_t zigzag_natural(int i)
{
    int k = 0;
    for (int d = 0; d < 15; d++) {
        const int lo = d < 8 ? 0 : d - 7, hi = d < 8 ? d : 7;
        // Odd diagonals run down the rows, even ones up.
        for (int r = lo; r <= hi; r++, k++) {
            const int row = d & 1 ? r : d - r;
            if (k == i)
                return (uint8_t)(row * 8 + d - row);
        }
    }
    return 0;
}

// Where the quantisers store natural position k in each of their three
// layouts: natural, even/odd columns, column-major.
constexpr int stored_place(int layout, int k)
{
    return layout == 0 ? k
           : layout == 1 ? ((k << 2) & 4) | (k & 0x38) | ((k >> 1) & 3)
                         : (k >> 3) | ((k & 7) << 3);
}

// Per layout, the zigzag place of every stored position; and the byte
// shuffles that gather one flag byte per stored position (16 stored
// positions per source vector) into zigzag order: [layout][zigzag vector]
// [source vector], 0x80 where the source vector has no byte for a place.
struct ZigzagTables {
    uint8_t rank[3][64];
    alignas(16) uint8_t gather[3][4][4][16];
    constexpr ZigzagTables() : rank{}, gather{}
    {
        for (int layout = 0; layout < 3; layout++)
            for (int i = 0; i < 64; i++) {
                const int p = stored_place(layout, zigzag_natural(i));
                rank[layout][p] = (uint8_t)i;
                for (int src = 0; src < 4; src++)
                    gather[layout][i >> 4][src][i & 15] = p >> 4 == src ? (uint8_t)(p & 15) : 0x80;
            }
    }
};
constexpr ZigzagTables kZigzag;

// 2^32 / (2 q) rounded up for every DC scale q (a table entry): the DC
// division as a multiply, without a divide per block.
struct DcInverse {
    uint32_t v[256];
    constexpr DcInverse() : v{}
    {
        for (int q = 1; q < 256; q++)
            v[q] = (uint32_t)(((int64_t(1) << 32) + 2 * q - 1) / (2 * q));
    }
};
constexpr DcInverse kDcInverse;

// Each row's columns 0 2 4 6 1 3 5 7: the even/odd layout.
[[gnu::always_inline]] inline __m128i even_odd_columns(__m128i v)
{
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

template <typename Ops>
int quantize_simd(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
{
    const __m128i zero = _mm_setzero_si128();
    const int kind = s->c.idsp.permutation_kind;
    // The layout by table rather than by cases: a known layout per path
    // would make each path hold its own table addresses.
    static constexpr int8_t kLayoutOfKind[8] = {0, 1, -1, 2, -1, -1, -1, -1};
    const int layout = kLayoutOfKind[kind & 7];
    if (layout < 0 || (unsigned)kind > 7) [[unlikely]] {
        nx_log(s->c.avctx, NX_LOG_DEBUG, "s->c.idsp.perm_type: %d\n", kind);
        nx_assert0(0);
        return -1;
    }

    // The coefficients go straight into registers in the layout the block
    // is stored in: column-major is the transform's own order. Noise
    // reduction works on the natural block in memory.
    __m128i c[8];
    if (!s->dct_error_sum) {
        fdct8x8_by_columns(block, c);
        if (layout != 2)
            transpose8x8_epi16(c);
    } else {
        kr_fdct_sse2(block);
        kr_mpv_denoise_dct(s, block);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            c[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(block + 8 * i));
        if (layout == 2)
            transpose8x8_epi16(c);
    }
    if (layout == 1)
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            c[i] = even_odd_columns(c[i]);

    // Rows 2 and 3 of the tables hold step and bias in the stored layout.
    const uint16_t *step, *bias;
    int level = 0, last = 0;
    if (s->c.mb_intra) {
        const int q = n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale;
        const int dc = (int16_t)_mm_extract_epi16(c[0], 0);
        if (s->c.h263_aic) {
            level = (dc + 4) >> 3;
        } else {
            // Divided by 2 q through the rounded-up reciprocal.
            const int64_t inverse = kDcInverse.v[q & 255];
            level = (int)((((int64_t)(dc >> 2) + q) * inverse) >> 32);
        }
        c[0] = _mm_insert_epi16(c[0], 0, 0);
        last = 1;
        const auto &t16 = n < 4 ? s->q_intra_matrix16[qscale] : s->q_chroma_intra_matrix16[qscale];
        step = t16[2];
        bias = t16[3];
    } else {
        step = s->q_inter_matrix16[qscale][2];
        bias = s->q_inter_matrix16[qscale][3];
    }
    __m128i ormask = zero;
    // One byte per stored position, 0xFF where the level is zero.
    __m128i zero_bytes[4];
    // Unrolled with the format test hoisted, so the levels never leave
    // the registers.
    const auto quantize_all = [&](auto h263_format) {
        constexpr bool h263 = decltype(h263_format)::value;
        __m128i even_row = zero;
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            // The tables are 16-byte aligned (rows of 128 bytes in an
            // aligned allocation): the loads fold into the instructions.
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(bias + 8 * i));
            const __m128i st = _mm_load_si128(reinterpret_cast<const __m128i *>(step + 8 * i));
            const __m128i mag = Ops::abs(c[i]);
            const __m128i biased =
                h263 ? _mm_subs_epu16(mag, _mm_sub_epi16(zero, b)) : _mm_adds_epu16(mag, b);
            const __m128i r = _mm_mulhi_epi16(biased, st);
            ormask = _mm_or_si128(ormask, r);
            // The levels are zero past the last coefficient in zigzag
            // order, so every row is stored as it comes out.
            _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), Ops::sign(r, c[i]));
            // Saturation keeps a non-zero level non-zero: two rows' zero
            // flags from one pack and one byte compare.
            if (i & 1)
                zero_bytes[i >> 1] = _mm_cmpeq_epi8(_mm_packs_epi16(even_row, r), zero);
            else
                even_row = r;
        }
    };
    if (s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261)
        quantize_all(std::true_type{});
    else
        quantize_all(std::false_type{});
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 8));
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 4));
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 2));
    // The last non-zero level in zigzag order, counted from 1.
    const uint64_t nonzero = Ops::zigzag_nonzero(zero_bytes, layout);
    const int rank_last = nonzero ? 64 - __builtin_clzll(nonzero) : 0;
    if (rank_last > last)
        last = rank_last;
    const int or_all = _mm_cvtsi128_si32(ormask) & 0xFFFF;
    *overflow = or_all > s->max_qcoeff;

    if (n < 12) {
        s->block_nonzero[n] = nonzero;
        s->block_nonzero_valid |= 1u << n;
    }

    if (s->c.mb_intra)
        block[0] = (int16_t)level;
    return last - 1;
}

} // namespace
