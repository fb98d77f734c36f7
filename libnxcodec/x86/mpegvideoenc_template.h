// Internal to the x86 quantisers: one body over an instruction policy
// (magnitude and sign transfer), 16-bit reciprocal tables, eight
// coefficients per instruction. Anonymous namespace: each file keeps its
// own copy built for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libnxcodec/mpegvideo_enc.h"
#include "libnxcodec/mpegvideo_enc_quant.h"
#include "libnxcodec/x86/idctdsp_x86.h"
#include "libnxcodec/x86/transpose_x86.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

namespace {

// Natural position -> 1 + its place in the T.81 zigzag order.
struct ZigzagRank {
    uint16_t rank[64];
    ZigzagRank()
    {
        for (int i = 0; i < 64; i++)
            rank[kr_zigzag_direct[i]] = (uint16_t)(i + 1);
    }
};

template <typename Ops>
int quantize_simd(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
{
    static const ZigzagRank zigzag;
    alignas(16) int16_t temp[64];
    const __m128i zero = _mm_setzero_si128();

    kr_fdct_sse2(block);
    kr_mpv_denoise_dct(s, block);

    const uint16_t *step, *bias;
    int level = 0, last = 0;
    if (s->c.mb_intra) {
        const int q = n < 4 ? s->c.y_dc_scale : s->c.c_dc_scale;
        if (s->c.h263_aic) {
            level = (block[0] + 4) >> 3;
        } else {
            const int k = 2 * q;
            const int64_t inverse = k == 1 ? 0xFFFFFFFFll : ((int64_t(1) << 32) + k - 1) / k;
            level = (int)((((int64_t)(block[0] >> 2) + q) * inverse) >> 32);
        }
        block[0] = 0;
        last = 1;
        const auto &t16 = n < 4 ? s->q_intra_matrix16[qscale] : s->q_chroma_intra_matrix16[qscale];
        step = t16[0];
        bias = t16[1];
    } else {
        step = s->q_inter_matrix16[qscale][0];
        bias = s->q_inter_matrix16[qscale][1];
    }
    const bool h263 = s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261;

    // The levels stay in registers: the two plain layouts store them once,
    // transposed or not, so the source needs no clearing and no temporary.
    __m128i levels[8];
    __m128i ormask = zero, rank_max = zero;
    uint64_t nonzero = 0;
    // Unrolled with the format test hoisted, so the levels never leave
    // the registers.
    const auto quantize_all = [&](auto h263_format) {
        constexpr bool h263_tables = decltype(h263_format)::value;
#pragma GCC unroll 8
        for (int i = 0; i < 64; i += 8) {
            const int t = h263_tables ? 0 : i;
            const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(block + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bias + t));
            const __m128i st = _mm_loadu_si128(reinterpret_cast<const __m128i *>(step + t));
            const __m128i mag = Ops::abs(c);
            const __m128i biased = h263_tables ? _mm_subs_epu16(mag, _mm_sub_epi16(zero, b))
                                               : _mm_adds_epu16(mag, b);
            const __m128i r = _mm_mulhi_epi16(biased, st);
            ormask = _mm_or_si128(ormask, r);
            levels[i / 8] = Ops::sign(r, c);
            const __m128i nz = _mm_xor_si128(_mm_cmpeq_epi16(r, zero), _mm_set1_epi16(-1));
            nonzero |= (uint64_t)(_mm_movemask_epi8(_mm_packs_epi16(nz, zero)) & 0xff) << i;
            const __m128i rk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(zigzag.rank + i));
            rank_max = _mm_max_epi16(rank_max, _mm_and_si128(nz, rk));
        }
    };
    if (h263)
        quantize_all(std::true_type{});
    else
        quantize_all(std::false_type{});
    rank_max = _mm_max_epi16(rank_max, _mm_srli_si128(rank_max, 8));
    rank_max = _mm_max_epi16(rank_max, _mm_srli_si128(rank_max, 4));
    rank_max = _mm_max_epi16(rank_max, _mm_srli_si128(rank_max, 2));
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 8));
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 4));
    ormask = _mm_or_si128(ormask, _mm_srli_si128(ormask, 2));
    const int rank = _mm_cvtsi128_si32(rank_max) & 0xFFFF;
    if (rank > last)
        last = rank;
    const int or_all = _mm_cvtsi128_si32(ormask) & 0xFFFF;
    *overflow = or_all > s->max_qcoeff;

    if (n < 12) {
        s->block_nonzero[n] = nonzero;
        s->block_nonzero_valid |= 1u << n;
    }

    if (s->c.mb_intra)
        levels[0] = _mm_insert_epi16(levels[0], level, 0);
    // The levels are zero past the last coefficient in zigzag order, so the
    // two plain layouts move the whole block at once.
    const int kind = s->c.idsp.permutation_kind;
    if (kind == KR_IDCT_PERM_IDENTITY || kind == KR_IDCT_PERM_COLUMN_MAJOR) {
        if (kind == KR_IDCT_PERM_COLUMN_MAJOR)
            transpose8x8_epi16(levels);
        for (int i = 0; i < 8; i++)
            _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), levels[i]);
    } else if (kind == KR_IDCT_PERM_EVEN_ODD) {
        for (int i = 0; i < 8; i++) {
            _mm_store_si128(reinterpret_cast<__m128i *>(temp + 8 * i), levels[i]);
            _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), zero);
        }
        const uint8_t *perm = s->c.idsp.scan_permutation;
        for (int i = 0; i < last; i++)
            block[perm[kr_zigzag_direct[i]]] = temp[kr_zigzag_direct[i]];
    } else {
        nx_log(s->c.avctx, NX_LOG_DEBUG, "s->c.idsp.perm_type: %d\n", kind);
        nx_assert0(0);
    }
    return last - 1;
}

} // namespace
