// HEVC motion-compensation width adapters: the functions with the signature
// of a table cell that build a block of one of the ten widths from strip
// kernels, left to right. One template per kind (put, uni, bi, uni_w,
// bi_w) over (position family, width, depth, level); the strips of each
// cell come from a constexpr layout, and the cells of a level are gathered
// into a constexpr table (kr_hevc_mc_cells_<level>) that the x86 set-up
// copies.
//
// put and uni adapters turn mx / my into filter rows; bi adapters pass them
// on (the bi kernels look the filters up). Every strip gets the whole block
// width. A cell whose layout is one bi strip of its own width holds the bi
// kernel itself.
//
// Weighted adapters call the weighted strip kernels (hevc_weight_sse4.cpp),
// which filter and weight each row in registers; they weight the hv value
// at 32 bits, so the 8-tap (2, 2) blocks, whose value can exceed int16,
// equal the portable ones too and pictures never depend on the CPU.
//
// Included by hevc_mc_adapt_sse4.cpp and hevc_mc_adapt_avx2.cpp only;
// everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"

namespace {

enum HevcAdaptFam { kAFam_pixels, kAFam_qpel_h, kAFam_qpel_v, kAFam_qpel_hv, kAFam_epel_h,
                    kAFam_epel_v, kAFam_epel_hv };
enum HevcAdaptKind { kAKind_put, kAKind_uni, kAKind_bi, kAKind_uni_w, kAKind_bi_w };
enum HevcAdaptLevel { kALevel_sse4, kALevel_avx2 };

constexpr bool adapt_luma(int fam)
{
    return fam <= kAFam_qpel_hv;
}

// ------------------------------------------------------------ strip lookup

template <int Kind, int Fam, int W, int D, int Level>
struct HevcStrip;  // only the kernels that exist are defined

#define KR_HEVC_ADAPT_STRIP(variant, fam, w, d, level)                                        \
    template <>                                                                               \
    struct HevcStrip<kAKind_##variant, kAFam_##fam, w, d, kALevel_##level> {                  \
        static constexpr auto fn = &KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level);         \
    };
#define KR_HEVC_ADAPT_BI(fam, name, w, d, level)                                              \
    template <>                                                                               \
    struct HevcStrip<kAKind_bi, kAFam_##fam, w, d, kALevel_##level> {                         \
        static constexpr auto fn = &KR_HEVC_MC_BI_NAME(name, w, d, level);                    \
    };
KR_HEVC_MC_STRIPS_SSE4(KR_HEVC_ADAPT_STRIP)
KR_HEVC_MC_STRIPS_AVX2(KR_HEVC_ADAPT_STRIP)
KR_HEVC_MC_WSTRIPS_SSE4(KR_HEVC_ADAPT_STRIP)
KR_HEVC_MC_BI_SSE4(KR_HEVC_ADAPT_BI)
KR_HEVC_MC_BI_AVX2(KR_HEVC_ADAPT_BI)
#undef KR_HEVC_ADAPT_STRIP
#undef KR_HEVC_ADAPT_BI

// ------------------------------------------------------------------ layouts

// The strips of a block: n strips, strip i of width f[i] at column col[i]
// from the kernels of level lvl[i].
struct HevcLayout {
    int n = 0;
    int f[8]{}, col[8]{}, lvl[8]{};
    constexpr HevcLayout &add(int width, int level, int count = 1)
    {
        for (int i = 0; i < count; i++, n++) {
            f[n] = width;
            lvl[n] = level;
            col[n] = n ? col[n - 1] + f[n - 1] : 0;
        }
        return *this;
    }
};

// SSE4.1: one kernel up to 16 columns at depth 8 (8-tap hv: 8, with 12 as
// 8 + 4, as for 4-tap hv), 8-column strips for 24, 16-column ones above;
// up to 8 columns at depths 10 and 12, 12 as three 4-column strips, 8-column
// strips above.
constexpr HevcLayout hevc_layout_sse4(int fam, int w, int d)
{
    HevcLayout l;
    const bool qhv = fam == kAFam_qpel_hv, hv = qhv || fam == kAFam_epel_hv;
    if (d != 8)
        return w <= 8 ? l.add(w, kALevel_sse4) : w == 12 ? l.add(4, kALevel_sse4, 3)
                                                          : l.add(8, kALevel_sse4, w / 8);
    if (w == 12 && hv)
        return l.add(8, kALevel_sse4).add(4, kALevel_sse4);
    if (w <= 16 && !(qhv && w == 16))
        return l.add(w, kALevel_sse4);
    if (w == 24 || qhv)
        return l.add(8, kALevel_sse4, w / 8);
    return l.add(16, kALevel_sse4, w / 16);
}

// AVX2: 32-column strips at depth 8, 16-column ones above, then an SSE4.1
// strip for the remainder.
constexpr HevcLayout hevc_layout_avx2(int, int w, int d)
{
    HevcLayout l;
    const int big = d == 8 ? 32 : 16;
    l.add(big, kALevel_avx2, w / big);
    if (w % big)
        l.add(w % big, kALevel_sse4);
    return l;
}

// Weighted (SSE4.1 only): up to 16 columns per strip at depth 8, 8 above
// (12 as 8 + 4); the first strips as wide as possible.
constexpr HevcLayout hevc_layout_weighted(int, int w, int d)
{
    HevcLayout l;
    const int big = d == 8 ? 16 : 8;
    if (w <= big || (d == 8 && w == 12))
        return l.add(w, kALevel_sse4);
    l.add(big, kALevel_sse4, w / big);
    if (w % big)
        l.add(w % big, kALevel_sse4);
    return l;
}

constexpr HevcLayout hevc_layout(int level, int fam, int w, int d)
{
    return level == kALevel_avx2 ? hevc_layout_avx2(fam, w, d) : hevc_layout_sse4(fam, w, d);
}

template <int Fam>
[[gnu::always_inline]] inline const int8_t *hevc_filter(intptr_t frac)
{
    // The copies read no filter; the row is never looked up for them.
    if constexpr (Fam == kAFam_pixels)
        return kr_hevc_luma_filters[0];
    else if constexpr (Fam == kAFam_epel_h || Fam == kAFam_epel_v || Fam == kAFam_epel_hv)
        return kr_hevc_chroma_filters[frac];
    else
        return kr_hevc_luma_filters[frac];
}

// Calls f(std::integral_constant<int, i>) for each strip i.
template <typename F, size_t... I>
[[gnu::always_inline]] inline void hevc_each_strip(F &&f, std::index_sequence<I...>)
{
    (f(std::integral_constant<int, int(I)>{}), ...);
}

// ----------------------------------------------------------------- adapters

template <int Fam, int W, int D, int Level>
void hevc_put_adapter(int16_t *dst, const uint8_t *src, ptrdiff_t src_stride, int height,
                      intptr_t mx, intptr_t my, int width)
{
    static constexpr HevcLayout l = hevc_layout(Level, Fam, W, D);
    constexpr int bps = D > 8 ? 2 : 1;
    const int8_t *hf = hevc_filter<Fam>(mx), *vf = hevc_filter<Fam>(my);
    hevc_each_strip(
        [&](auto i) __attribute__((always_inline)) {
            HevcStrip<kAKind_put, Fam, l.f[i], D, l.lvl[i]>::fn(
                dst + l.col[i], 128, src + l.col[i] * bps, src_stride, height, hf, vf, width);
        },
        std::make_index_sequence<l.n>{});
}

template <int Fam, int W, int D, int Level>
void hevc_uni_adapter(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                      ptrdiff_t src_stride, int height, intptr_t mx, intptr_t my, int width)
{
    static constexpr HevcLayout l = hevc_layout(Level, Fam, W, D);
    constexpr int bps = D > 8 ? 2 : 1;
    const int8_t *hf = hevc_filter<Fam>(mx), *vf = hevc_filter<Fam>(my);
    hevc_each_strip(
        [&](auto i) __attribute__((always_inline)) {
            HevcStrip<kAKind_uni, Fam, l.f[i], D, l.lvl[i]>::fn(
                dst + l.col[i] * bps, dst_stride, src + l.col[i] * bps, src_stride, height, hf,
                vf, width);
        },
        std::make_index_sequence<l.n>{});
}

template <int Fam, int W, int D, int Level>
void hevc_bi_adapter(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                     ptrdiff_t src_stride, const int16_t *src2, int height, intptr_t mx,
                     intptr_t my, int width)
{
    static constexpr HevcLayout l = hevc_layout(Level, Fam, W, D);
    constexpr int bps = D > 8 ? 2 : 1;
    hevc_each_strip(
        [&](auto i) __attribute__((always_inline)) {
            HevcStrip<kAKind_bi, Fam, l.f[i], D, l.lvl[i]>::fn(
                dst + l.col[i] * bps, dst_stride, src + l.col[i] * bps, src_stride,
                src2 + l.col[i], height, mx, my, width);
        },
        std::make_index_sequence<l.n>{});
}

// Weighted: the weighted strip kernels, which filter and weight each row
// in one pass, over the strips of hevc_layout_weighted.
template <int Fam, int W, int D>
void hevc_uni_w_adapter(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                        ptrdiff_t src_stride, int height, int denom, int wx, int ox, intptr_t mx,
                        intptr_t my, int)
{
    static constexpr HevcLayout l = hevc_layout_weighted(Fam, W, D);
    constexpr int bps = D > 8 ? 2 : 1;
    const int8_t *hf = hevc_filter<Fam>(mx), *vf = hevc_filter<Fam>(my);
    hevc_each_strip(
        [&](auto i) __attribute__((always_inline)) {
            HevcStrip<kAKind_uni_w, Fam, l.f[i], D, kALevel_sse4>::fn(
                dst + l.col[i] * bps, dst_stride, src + l.col[i] * bps, src_stride, height, hf,
                vf, denom, wx, ox);
        },
        std::make_index_sequence<l.n>{});
}

template <int Fam, int W, int D>
void hevc_bi_w_adapter(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                       ptrdiff_t src_stride, const int16_t *src2, int height, int denom, int wx0,
                       int wx1, int ox0, int ox1, intptr_t mx, intptr_t my, int)
{
    static constexpr HevcLayout l = hevc_layout_weighted(Fam, W, D);
    constexpr int bps = D > 8 ? 2 : 1;
    const int8_t *hf = hevc_filter<Fam>(mx), *vf = hevc_filter<Fam>(my);
    hevc_each_strip(
        [&](auto i) __attribute__((always_inline)) {
            HevcStrip<kAKind_bi_w, Fam, l.f[i], D, kALevel_sse4>::fn(
                dst + l.col[i] * bps, dst_stride, src + l.col[i] * bps, src_stride,
                src2 + l.col[i], height, hf, vf, denom, wx0, wx1, ox0, ox1);
        },
        std::make_index_sequence<l.n>{});
}

// ------------------------------------------------------------- cell tables

constexpr int kHevcWidths[10] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
constexpr int kHevcFamY[7] = {0, 0, 1, 1, 0, 1, 1}, kHevcFamX[7] = {0, 1, 0, 1, 1, 0, 1};

// Whether a level fills the cell of position family Fam, width W, depth D
// (the weighted arrays: SSE4.1 only).
constexpr bool hevc_cell_at(int level, int fam, int w, int d)
{
    if (w == 2 || (w == 6 && adapt_luma(fam) && fam != kAFam_pixels))
        return false;
    if (level == kALevel_sse4)
        return true;
    if (d == 8)
        return w >= 32 && fam != kAFam_qpel_hv;
    return d == 10 && w >= 16;
}

template <int Level, int D, int Wi, int Fam>
constexpr void hevc_fill_cell(KRHEVCDSPFuncs &c)
{
    constexpr int W = kHevcWidths[Wi];
    if constexpr (hevc_cell_at(Level, Fam, W, D)) {
        constexpr int y = kHevcFamY[Fam], x = kHevcFamX[Fam];
        constexpr bool luma = adapt_luma(Fam) && !(Fam == kAFam_pixels && W == 6);
        constexpr bool chroma = !adapt_luma(Fam) || Fam == kAFam_pixels;
        constexpr HevcLayout l = hevc_layout(Level, Fam, W, D);
        KRHEVCPutFunc put = hevc_put_adapter<Fam, W, D, Level>;
        // The AVX2 full-sample uni copy moves bytes: depth 10 is depth 8
        // at twice the width.
        constexpr bool bytes = Level == kALevel_avx2 && Fam == kAFam_pixels && D == 10;
        KRHEVCUniFunc uni = hevc_uni_adapter<Fam, bytes ? 2 * W : W, bytes ? 8 : D, Level>;
        KRHEVCBiFunc bi = nullptr;
        if constexpr (l.n == 1 && l.f[0] == W)
            bi = HevcStrip<kAKind_bi, Fam, W, D, l.lvl[0]>::fn;
        else
            bi = hevc_bi_adapter<Fam, W, D, Level>;
        if constexpr (luma) {
            c.qpel_put[Wi][y][x] = put;
            c.qpel_uni[Wi][y][x] = uni;
            c.qpel_bi[Wi][y][x] = bi;
        }
        if constexpr (chroma) {
            c.epel_put[Wi][y][x] = put;
            c.epel_uni[Wi][y][x] = uni;
            c.epel_bi[Wi][y][x] = bi;
        }
        if constexpr (Level == kALevel_sse4) {
            KRHEVCUniWFunc uni_w = hevc_uni_w_adapter<Fam, W, D>;
            KRHEVCBiWFunc bi_w = hevc_bi_w_adapter<Fam, W, D>;
            if constexpr (luma) {
                c.qpel_uni_w[Wi][y][x] = uni_w;
                c.qpel_bi_w[Wi][y][x] = bi_w;
            }
            if constexpr (chroma) {
                c.epel_uni_w[Wi][y][x] = uni_w;
                c.epel_bi_w[Wi][y][x] = bi_w;
            }
        }
    }
}

template <int Level, int D, size_t... Cell>
constexpr KRHEVCDSPFuncs hevc_cells(std::index_sequence<Cell...>)
{
    KRHEVCDSPFuncs c{};
    (hevc_fill_cell<Level, D, int(Cell / 7), int(Cell % 7)>(c), ...);
    return c;
}

template <int Level, int D>
constexpr KRHEVCDSPFuncs hevc_cells()
{
    return hevc_cells<Level, D>(std::make_index_sequence<70>{});
}

}  // namespace
