// Installs the x86 residual, transform, SAO and deblocking members of the
// HEVC table by CPU flags, in ascending instruction-set order (a later
// level replaces an earlier one). Built at the baseline level.
//
// The 256-bit members go in only where AVX is not flagged slow, except the
// 128-bit AVX2 band members of the narrow classes, which need the AVX2 bit
// alone. Depth 12 has no residual addition and no full transform members.
// The _ref deblocking slots stay portable: they honour the skip bytes.
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxutil/cpu.h"

namespace {

// What one depth has, by level; a null entry leaves the slot alone.
struct ResMembers {
    KRHEVCResidualAddFunc add_mmxext[4], add_sse2[4], add_avx2[4];
    KRHEVCResidualScaleFunc dequant_ssse3;
    KRHEVCIdctFunc idct_sse2[4], idct_avx[4];
    KRHEVCBlockFunc dc_sse2[4], dc_avx2[4];
    KRHEVCSaoBandFunc band_sse2[5], band_avx[5], band_avx2[5];
    int band_avx2_narrow;  // classes below this take their AVX2 member on the AVX2 bit alone
    int edge_level;        // the flag of the first edge members (SSE2, or SSSE3 at depth 8)
    KRHEVCSaoEdgeFunc edge_first[5], edge_avx2[5];
    KRHEVCDeblockLumaFunc luma_h[3], luma_v[3];  // SSE2, SSSE3, AVX
    KRHEVCDeblockChromaFunc chroma_h[2], chroma_v[2];  // SSE2, AVX
};

#define KR_SAO5(kind, depth, level)                                                                \
    {kr_hevc_sao_##kind##_w8_##depth##_##level, kr_hevc_sao_##kind##_w16_##depth##_##level,        \
     kr_hevc_sao_##kind##_w32_##depth##_##level, kr_hevc_sao_##kind##_w48_##depth##_##level,       \
     kr_hevc_sao_##kind##_w64_##depth##_##level}
#define KR_IDCT4(depth, level)                                                                     \
    {kr_hevc_inv_transform_4x4_##depth##_##level, kr_hevc_inv_transform_8x8_##depth##_##level,     \
     kr_hevc_inv_transform_16x16_##depth##_##level, kr_hevc_inv_transform_32x32_##depth##_##level}
#define KR_DC4(depth)                                                                              \
    {kr_hevc_inv_transform_dc_4x4_##depth##_sse2, kr_hevc_inv_transform_dc_8x8_##depth##_sse2,     \
     kr_hevc_inv_transform_dc_16x16_##depth##_sse2, kr_hevc_inv_transform_dc_32x32_##depth##_sse2}
#define KR_DC_AVX2(depth)                                                                          \
    {nullptr, nullptr, kr_hevc_inv_transform_dc_16x16_##depth##_avx2,                              \
     kr_hevc_inv_transform_dc_32x32_##depth##_avx2}
#define KR_DEBLOCK(depth)                                                                          \
    .luma_h = {kr_hevc_deblock_luma_h_##depth##_sse2, kr_hevc_deblock_luma_h_##depth##_ssse3,      \
               kr_hevc_deblock_luma_h_##depth##_avx},                                              \
    .luma_v = {kr_hevc_deblock_luma_v_##depth##_sse2, kr_hevc_deblock_luma_v_##depth##_ssse3,      \
               kr_hevc_deblock_luma_v_##depth##_avx},                                              \
    .chroma_h = {kr_hevc_deblock_chroma_h_##depth##_sse2, kr_hevc_deblock_chroma_h_##depth##_avx}, \
    .chroma_v = {kr_hevc_deblock_chroma_v_##depth##_sse2, kr_hevc_deblock_chroma_v_##depth##_avx}

const ResMembers kRes8 = {
    .add_mmxext = {kr_hevc_add_residual_4x4_8_mmxext},
    .add_sse2 = {nullptr, kr_hevc_add_residual_8x8_8_sse2, kr_hevc_add_residual_16x16_8_sse2,
                 kr_hevc_add_residual_32x32_8_sse2},
    .add_avx2 = {nullptr, nullptr, nullptr, kr_hevc_add_residual_32x32_8_avx2},
    .dequant_ssse3 = kr_hevc_dequant_8_ssse3,
    .idct_sse2 = KR_IDCT4(8, sse2),
    .idct_avx = KR_IDCT4(8, avx),
    .dc_sse2 = KR_DC4(8),
    .dc_avx2 = KR_DC_AVX2(8),
    .band_sse2 = KR_SAO5(band, 8, sse2),
    .band_avx = KR_SAO5(band, 8, avx),
    .band_avx2 = KR_SAO5(band, 8, avx2),
    .band_avx2_narrow = 2,
    .edge_level = NX_CPU_FLAG_SSSE3,
    .edge_first = KR_SAO5(edge, 8, ssse3),
    .edge_avx2 = {nullptr, nullptr, kr_hevc_sao_edge_w32_8_avx2, kr_hevc_sao_edge_w48_8_avx2,
                  kr_hevc_sao_edge_w64_8_avx2},
    KR_DEBLOCK(8),
};

const ResMembers kRes10 = {
    .add_mmxext = {kr_hevc_add_residual_4x4_10_mmxext},
    .add_sse2 = {nullptr, kr_hevc_add_residual_8x8_10_sse2, kr_hevc_add_residual_16x16_10_sse2,
                 kr_hevc_add_residual_32x32_10_sse2},
    .add_avx2 = {nullptr, nullptr, kr_hevc_add_residual_16x16_10_avx2,
                 kr_hevc_add_residual_32x32_10_avx2},
    .dequant_ssse3 = nullptr,
    .idct_sse2 = KR_IDCT4(10, sse2),
    .idct_avx = KR_IDCT4(10, avx),
    .dc_sse2 = KR_DC4(10),
    .dc_avx2 = KR_DC_AVX2(10),
    .band_sse2 = KR_SAO5(band, 10, sse2),
    .band_avx = KR_SAO5(band, 10, avx),
    .band_avx2 = KR_SAO5(band, 10, avx2),
    .band_avx2_narrow = 1,
    .edge_level = NX_CPU_FLAG_SSE2,
    .edge_first = KR_SAO5(edge, 10, sse2),
    .edge_avx2 = KR_SAO5(edge, 10, avx2),
    KR_DEBLOCK(10),
};

const ResMembers kRes12 = {
    .add_mmxext = {},
    .add_sse2 = {},
    .add_avx2 = {},
    .dequant_ssse3 = nullptr,
    .idct_sse2 = {},
    .idct_avx = {},
    .dc_sse2 = KR_DC4(12),
    .dc_avx2 = KR_DC_AVX2(12),
    .band_sse2 = KR_SAO5(band, 12, sse2),
    .band_avx = KR_SAO5(band, 12, avx),
    .band_avx2 = KR_SAO5(band, 12, avx2),
    .band_avx2_narrow = 1,
    .edge_level = NX_CPU_FLAG_SSE2,
    .edge_first = KR_SAO5(edge, 12, sse2),
    .edge_avx2 = KR_SAO5(edge, 12, avx2),
    KR_DEBLOCK(12),
};

// Copies the non-null members of `from` into `to`, index by index.
template <typename F, size_t N>
void put(F (&to)[N], const F (&from)[N], size_t first = 0, size_t end = N)
{
    for (size_t i = first; i < end; i++)
        if (from[i])
            to[i] = from[i];
}

} // namespace

void kr_hevc_dsp_init_x86_res(KRHEVCDSPFuncs *c, int bit_depth, int flags)
{
    const ResMembers *m = bit_depth == 8 ? &kRes8 : bit_depth == 10 ? &kRes10 : bit_depth == 12 ? &kRes12 : nullptr;
    if (!m)
        return;
    const bool avx2 = flags & NX_CPU_FLAG_AVX2;
    const bool avx2_fast = (flags & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) == NX_CPU_FLAG_AVX2;

    if (flags & NX_CPU_FLAG_MMXEXT)
        put(c->residual_add, m->add_mmxext);
    if (flags & NX_CPU_FLAG_SSE2) {
        put(c->residual_add, m->add_sse2);
        put(c->idct, m->idct_sse2);
        put(c->idct_dc, m->dc_sse2);
        put(c->sao_band, m->band_sse2);
        c->deblock_luma_h = m->luma_h[0];
        c->deblock_luma_v = m->luma_v[0];
        c->deblock_chroma_h = m->chroma_h[0];
        c->deblock_chroma_v = m->chroma_v[0];
    }
    if (flags & m->edge_level)
        put(c->sao_edge, m->edge_first);
    if (flags & NX_CPU_FLAG_SSSE3) {
        if (m->dequant_ssse3)
            c->residual_scale = m->dequant_ssse3;
        c->deblock_luma_h = m->luma_h[1];
        c->deblock_luma_v = m->luma_v[1];
    }
    if (flags & NX_CPU_FLAG_AVX) {
        put(c->idct, m->idct_avx);
        put(c->sao_band, m->band_avx);
        c->deblock_luma_h = m->luma_h[2];
        c->deblock_luma_v = m->luma_v[2];
        c->deblock_chroma_h = m->chroma_h[1];
        c->deblock_chroma_v = m->chroma_v[1];
    }
    if (avx2)
        put(c->sao_band, m->band_avx2, 0, size_t(m->band_avx2_narrow));
    if (avx2_fast) {
        put(c->residual_add, m->add_avx2);
        put(c->idct_dc, m->dc_avx2);
        put(c->sao_band, m->band_avx2, size_t(m->band_avx2_narrow));
        put(c->sao_edge, m->edge_avx2);
    }
}
