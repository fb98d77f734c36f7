// x86 set-up of the classic scaler's slots, built at the baseline level:
// the CPU flags are read once and the slots overwritten level by level, so
// the highest level that the flags, formats, depths and flags allow wins
// slot by slot. The reader steps (3, 4, 6, 8 and 9) and step 10 (planar
// GBR(A) writers) take the input readers and GBR writers.
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

constexpr int kAvx2Mask = NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW;
// The wide horizontal kernels use plain loads, no gathers: only split
// 256-bit units slow them.
constexpr int kAvx2HscaleMask = kAvx2Mask | NX_CPU_FLAG_SPLIT256;

struct Levels {
    bool mmxext, sse2, sse3, ssse3, sse4, avx, avx2, avx2_hscale;
};

Levels levels_of(int f)
{
    return {bool(f & NX_CPU_FLAG_MMXEXT), bool(f & NX_CPU_FLAG_SSE2), bool(f & NX_CPU_FLAG_SSE3),
            bool(f & NX_CPU_FLAG_SSSE3),  bool(f & NX_CPU_FLAG_SSE4), bool(f & NX_CPU_FLAG_AVX),
            (f & kAvx2Mask) == NX_CPU_FLAG_AVX2, (f & kAvx2HscaleMask) == NX_CPU_FLAG_AVX2};
}

bool any_rgb(int fmt, const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_RGB) || fmt == NX_PIX_FMT_MONOW ||
           fmt == NX_PIX_FMT_MONOB;
}

// Members of one level: [in depth][out 15/19][class 4, 8, X4, X8].
using HscaleSet = PXHScaleFn[6][2][4];

#define PXS_FS_ROW(in, out, lvl)                                                              \
    {pxs_hscale_##in##to##out##_4_##lvl, pxs_hscale_##in##to##out##_8_##lvl,                  \
     pxs_hscale_##in##to##out##_X4_##lvl, pxs_hscale_##in##to##out##_X8_##lvl}
#define PXS_DEPTH_ROW(in, lvl) {PXS_FS_ROW(in, 15, lvl), PXS_FS_ROW(in, 19, lvl)}
#define PXS_DEPTH_ROW19(in, lvl) {{nullptr, nullptr, nullptr, nullptr}, PXS_FS_ROW(in, 19, lvl)}
constexpr HscaleSet kHscaleSse2 = {PXS_DEPTH_ROW(8, sse2),  PXS_DEPTH_ROW(9, sse2),
                                   PXS_DEPTH_ROW(10, sse2), PXS_DEPTH_ROW(12, sse2),
                                   PXS_DEPTH_ROW(14, sse2), PXS_DEPTH_ROW(16, sse2)};
constexpr HscaleSet kHscaleSsse3 = {PXS_DEPTH_ROW(8, ssse3),  PXS_DEPTH_ROW(9, ssse3),
                                    PXS_DEPTH_ROW(10, ssse3), PXS_DEPTH_ROW(12, ssse3),
                                    PXS_DEPTH_ROW(14, ssse3), PXS_DEPTH_ROW(16, ssse3)};
constexpr HscaleSet kHscaleSse4 = {PXS_DEPTH_ROW19(8, sse4),  PXS_DEPTH_ROW19(9, sse4),
                                   PXS_DEPTH_ROW19(10, sse4), PXS_DEPTH_ROW19(12, sse4),
                                   PXS_DEPTH_ROW19(14, sse4), PXS_DEPTH_ROW19(16, sse4)};
#undef PXS_DEPTH_ROW19
#undef PXS_DEPTH_ROW
#undef PXS_FS_ROW

// Index of the source depth the horizontal scaler works at, or -1 when no
// member serves it (32-bit float gray with alpha keeps the portable one).
int hscale_in_index(const PXScaler *c, const NXPixFmtDescriptor *sd)
{
    switch (c->src_component_bits) {
    case 8: return 0;
    case 9: return 1;
    case 10: return 2;
    case 12: return 3;
    case 14: return 4;
    default: break;
    }
    if ((c->src_format == NX_PIX_FMT_PAL8 || any_rgb(c->src_format, sd)) && sd->comp[0].depth < 16)
        return 4;
    return c->src_component_bits == 16 ? 5 : -1;
}

// Class of a filter size (a multiple of 4 on x86), or -1 for any other.
int hscale_class(int n)
{
    if (n <= 0 || n % 4)
        return -1;
    return n == 4 ? 0 : n == 8 ? 1 : (n & 4) ? 2 : 3;
}

void set_hscale(PXScaler *c, const HscaleSet &set, int in, int out)
{
    if (in < 0)
        return;
    const int cl = hscale_class(c->hfilter_luma_size), cc = hscale_class(c->hfilter_chroma_size);
    if (cl >= 0 && set[in][out][cl])
        c->hscale_luma = set[in][out][cl];
    if (cc >= 0 && set[in][out][cc])
        c->hscale_chroma = set[in][out][cc];
}

// The planar writers of one level (null: none at that level).
struct PlaneMembers {
    PXPlaneWriterX x8, x9, x10, x16;
    PXPlaneWriter1 one8, one9, one10, one16;
};

constexpr PlaneMembers kPlaneSse2 = {pxs_vscale_plane_x_8_sse2, pxs_vscale_plane_x_9_sse2,
                                     pxs_vscale_plane_x_10_sse2, nullptr,
                                     pxs_vscale_plane_1_8_sse2, pxs_vscale_plane_1_9_sse2,
                                     pxs_vscale_plane_1_10_sse2, pxs_vscale_plane_1_16_sse2};
// SSE4.1 adds the 16-bit writers only; its 8- to 10-bit X-tap writers
// replace the SSE2 ones.
constexpr PlaneMembers kPlaneSse4 = {pxs_vscale_plane_x_8_sse4, pxs_vscale_plane_x_9_sse4,
                                     pxs_vscale_plane_x_10_sse4, pxs_vscale_plane_x_16_sse4,
                                     nullptr, nullptr, nullptr, pxs_vscale_plane_1_16_sse4};
constexpr PlaneMembers kPlaneAvx = {pxs_vscale_plane_x_8_avx, pxs_vscale_plane_x_9_avx,
                                    pxs_vscale_plane_x_10_avx, nullptr,
                                    pxs_vscale_plane_1_8_avx, pxs_vscale_plane_1_9_avx,
                                    pxs_vscale_plane_1_10_avx, pxs_vscale_plane_1_16_avx};

// The conditions of the planar writers, the same at every level: 8 bits
// (X taps only without the record writers), 9 and 16 bits little-endian,
// 10 bits little-endian, not semi-planar and not high-bit aligned; the
// one-line writers never under accurate rounding.
struct PlaneRule {
    int dst_bpc;
    bool le, ten_ok, accurate, records;
};

void set_plane_writers(PXScaler *c, const PlaneMembers &m, const PlaneRule &r)
{
    PXPlaneWriterX x = nullptr;
    PXPlaneWriter1 one = nullptr;
    switch (r.dst_bpc) {
    case 8:
        x = r.records ? nullptr : m.x8;
        one = m.one8;
        break;
    case 9:
        x = r.le ? m.x9 : nullptr;
        one = r.le ? m.one9 : nullptr;
        break;
    case 10:
        x = r.ten_ok ? m.x10 : nullptr;
        one = r.ten_ok ? m.one10 : nullptr;
        break;
    case 16:
        x = r.le ? m.x16 : nullptr;
        one = r.le ? m.one16 : nullptr;
        break;
    default: break;
    }
    if (x)
        c->write_plane_x = x;
    if (one && !r.accurate)
        c->write_plane_1 = one;
}

// ------------------------------------------------------------- readers

// Readers of packed and semi-planar sources by level: SSE2, SSSE3, AVX,
// AVX2 (null: none at that level). The chroma reader goes in only for
// full-width chroma, except the semi-planar one, which always does.
enum { kLvSse2, kLvSsse3, kLvAvx, kLvAvx2 };
struct PackedReaders {
    int fmt;
    PXPackedReaderFn luma[4];
    PXPackedChromaReaderFn chroma[4];
    bool chroma_always;
};

#define PXS_ROW_RGB24(name, id, ...)                                                         \
    {id,                                                                                     \
     {pxs_read_##name##_luma_sse2, pxs_read_##name##_luma_ssse3, pxs_read_##name##_luma_avx, \
      pxs_read_##name##_luma_avx2},                                                          \
     {pxs_read_##name##_chroma_sse2, pxs_read_##name##_chroma_ssse3,                         \
      pxs_read_##name##_chroma_avx, pxs_read_##name##_chroma_avx2},                          \
     false},
#define PXS_ROW_RGB32(name, id, ...)                                                         \
    {id,                                                                                     \
     {pxs_read_##name##_luma_sse2, nullptr, pxs_read_##name##_luma_avx,                      \
      pxs_read_##name##_luma_avx2},                                                          \
     {pxs_read_##name##_chroma_sse2, nullptr, pxs_read_##name##_chroma_avx,                  \
      pxs_read_##name##_chroma_avx2},                                                        \
     false},
constexpr PackedReaders kPackedReaders[] = {
    PXS_X86_RGB24(PXS_ROW_RGB24) PXS_X86_RGB32(PXS_ROW_RGB32)
    {NX_PIX_FMT_YUYV422,
     {pxs_read_yuyv422_luma_sse2, nullptr, nullptr, nullptr},
     {pxs_read_yuyv422_chroma_sse2, nullptr, pxs_read_yuyv422_chroma_avx, nullptr},
     false},
    {NX_PIX_FMT_UYVY422,
     {pxs_read_uyvy422_luma_sse2, nullptr, nullptr, nullptr},
     {pxs_read_uyvy422_chroma_sse2, nullptr, pxs_read_uyvy422_chroma_avx, nullptr},
     false},
    {NX_PIX_FMT_NV12,
     {},
     {pxs_read_nv12_chroma_sse2, nullptr, pxs_read_nv12_chroma_avx, nullptr},
     true},
    {NX_PIX_FMT_NV21,
     {},
     {pxs_read_nv21_chroma_sse2, nullptr, pxs_read_nv21_chroma_avx, nullptr},
     true},
};
#undef PXS_ROW_RGB32
#undef PXS_ROW_RGB24

// The row of a format in one of the tables below, or null.
template <typename Row, size_t N>
const Row *row_of(const Row (&rows)[N], int fmt)
{
    for (const Row &r : rows)
        if (r.fmt == fmt)
            return &r;
    return nullptr;
}

// The packed readers of one level (ya8: Y through the yuyv422 luma
// reader, A through the uyvy422 one when alpha is carried).
void set_packed_readers(PXScaler *c, int level)
{
    if (c->src_format == NX_PIX_FMT_YA8 && level == kLvSse2) {
        c->luma_reader = pxs_read_yuyv422_luma_sse2;
        if (c->needs_alpha)
            c->alpha_reader = pxs_read_uyvy422_luma_sse2;
        return;
    }
    const PackedReaders *r = row_of(kPackedReaders, c->src_format);
    if (!r)
        return;
    if (r->luma[level])
        c->luma_reader = r->luma[level];
    if (r->chroma[level] && (r->chroma_always || c->src_chroma_shift_x == 0))
        c->chroma_reader = r->chroma[level];
}

// Planar GBR(A) readers by level: SSE2, SSE4.1, AVX2. An alpha format
// takes the luma and chroma readers of its format without alpha.
enum { kPlSse2, kPlSse4, kPlAvx2 };
struct PlanarReaders {
    int fmt;
    PXPlanarReaderFn luma[3];
    PXPlanarChromaReaderFn chroma[3];
    PXPlanarReaderFn alpha[3];
};

#define PXS_PLANAR_C(name)                                                                   \
    {pxs_read_##name##_chroma_sse2, pxs_read_##name##_chroma_sse4, pxs_read_##name##_chroma_avx2}
#define PXS_ROW_GBR_INT(name, id, ...)                                                       \
    {id, {nullptr, pxs_read_##name##_luma_sse4, pxs_read_##name##_luma_avx2},                \
     PXS_PLANAR_C(name), {}},
#define PXS_ROW_GBR_FLOAT(name, id, ...)                                                     \
    {id, {pxs_read_##name##_luma_sse2, pxs_read_##name##_luma_sse4, pxs_read_##name##_luma_avx2}, \
     PXS_PLANAR_C(name), {}},
#define PXS_ROW_GBRA_INT(name, id, base, ...)                                                \
    {id, {nullptr, pxs_read_##base##_luma_sse4, pxs_read_##base##_luma_avx2},                \
     PXS_PLANAR_C(base), {pxs_read_##name##_alpha_sse2, nullptr, pxs_read_##name##_alpha_avx2}},
#define PXS_ROW_GBRA_FLOAT(name, id, base, ...)                                              \
    {id, {pxs_read_##base##_luma_sse2, pxs_read_##base##_luma_sse4, pxs_read_##base##_luma_avx2}, \
     PXS_PLANAR_C(base),                                                                     \
     {pxs_read_##name##_alpha_sse2, pxs_read_##name##_alpha_sse4, pxs_read_##name##_alpha_avx2}},
constexpr PlanarReaders kPlanarReaders[] = {
    PXS_X86_GBR_INT(PXS_ROW_GBR_INT) PXS_X86_GBR_FLOAT(PXS_ROW_GBR_FLOAT)
    PXS_X86_GBRA_INT(PXS_ROW_GBRA_INT) PXS_X86_GBRA_FLOAT(PXS_ROW_GBRA_FLOAT)
};
#undef PXS_ROW_GBRA_FLOAT
#undef PXS_ROW_GBRA_INT
#undef PXS_ROW_GBR_FLOAT
#undef PXS_ROW_GBR_INT
#undef PXS_PLANAR_C

void set_planar_readers(PXScaler *c, int level)
{
    const PlanarReaders *r = row_of(kPlanarReaders, c->src_format);
    if (!r)
        return;
    if (r->luma[level])
        c->planar_luma_reader = r->luma[level];
    if (r->chroma[level])
        c->planar_chroma_reader = r->chroma[level];
    if (r->alpha[level])
        c->planar_alpha_reader = r->alpha[level];
}

// Planar GBR(A) writers by level: SSE2, SSE4.1, AVX2.
struct GbrWriters {
    int fmt;
    PXAnyWriterX write[3];
};
#define PXS_ROW_GBR_OUT(name, id, ...)                                                       \
    {id, {pxs_write_##name##_sse2, pxs_write_##name##_sse4, pxs_write_##name##_avx2}},
constexpr GbrWriters kGbrWriters[] = {PXS_X86_GBR_OUT(PXS_ROW_GBR_OUT)};
#undef PXS_ROW_GBR_OUT

// The packed-output writers of step 1 for one destination (null: none).
struct PackedMembers {
    int fmt;
    PXPackedWriterX x, x_ar;
    PXPackedWriter2 two;
    PXPackedWriter1 one;
};

#define PXS_PACKED_ROW(fmt, name)                                                            \
    {fmt, pxs_vscale_packed_x_##name##_mmxext, pxs_vscale_packed_x_##name##_ar_mmxext,       \
     pxs_vscale_packed_2_##name##_mmxext, pxs_vscale_packed_1_##name##_mmxext}
constexpr PackedMembers kPackedMmxext[] = {
    PXS_PACKED_ROW(NX_PIX_FMT_BGRA, bgra),
    PXS_PACKED_ROW(NX_PIX_FMT_BGR24, bgr24),
    PXS_PACKED_ROW(NX_PIX_FMT_RGB565LE, rgb565le),
    PXS_PACKED_ROW(NX_PIX_FMT_RGB555LE, rgb555le),
    PXS_PACKED_ROW(NX_PIX_FMT_YUYV422, yuyv422),
    // rgba: the plain X-tap writer only.
    {NX_PIX_FMT_RGBA, pxs_vscale_packed_x_rgba_mmxext, nullptr, nullptr, nullptr},
};
#undef PXS_PACKED_ROW

const PackedMembers *packed_members(int fmt)
{
    return row_of(kPackedMmxext, fmt);
}

bool avx2_hscale_applies(const PXScaler *c, const Levels &l)
{
    return l.avx2_hscale && c->src_component_bits == 8 && c->dst_component_bits <= 14 &&
           hscale_class(c->hfilter_luma_size) >= 0 && hscale_class(c->hfilter_chroma_size) >= 0;
}

}  // namespace

int pxs_x86_packed_reads_records(const PXScaler *c)
{
    const PackedMembers *m = packed_members(c->dst_format);
    return m && c->write_packed_x && (c->write_packed_x == m->x || c->write_packed_x == m->x_ar);
}

int pxs_x86_hscale_reads_blocks(const PXScaler *c)
{
    return avx2_hscale_applies(c, levels_of(nx_get_cpu_flags()));
}

int pxs_x86_hscale_mark_shared(PXScaler *c, int dst_w)
{
    struct Bank {
        uint8_t **marks;
        const int32_t *pos;
        int w, n;
    };
    const Bank banks[] = {
        {&c->hscale_shared_luma, c->hfilter_luma_pos, dst_w, c->hfilter_luma_size},
        {&c->hscale_shared_chroma, c->hfilter_chroma_pos, c->chr_dst_w, c->hfilter_chroma_size}};
    for (const Bank &b : banks) {
        nx_freep(b.marks);
        if (!c->hscale_block16 || !b.pos || b.w < 16 || (b.n != 4 && b.n != 8 && b.n != 12))
            continue;
        *b.marks = static_cast<uint8_t *>(nx_malloc(size_t(b.w / 16)));
        if (!*b.marks)
            return NXERROR(ENOMEM);
        pxs_hscale_8to15_shared_blocks_avx2(*b.marks, b.pos, b.w, b.n);
    }
    return 0;
}

void pxs_init_vertical_first_x86(PXScaler *c)
{
    const Levels l = levels_of(nx_get_cpu_flags());
    const int cl = hscale_class(c->hfilter_luma_size), cc = hscale_class(c->hfilter_chroma_size);
    auto set = [&](const HscaleSet &s) {
        if (cl >= 0)
            c->vfirst_hscale_luma = s[4][0][cl];
        if (cc >= 0)
            c->vfirst_hscale_chroma = s[4][0][cc];
    };
    if (l.sse2) {
        c->vfirst_rows = pxs_vscale_rows_8_sse2;
        c->vfirst_rows8 = pxs_vscale_rows_8_to_8_sse2;
        set(kHscaleSse2);
    }
    if (l.ssse3)
        set(kHscaleSsse3);
    if (l.avx2) {
        c->vfirst_rows = pxs_vscale_rows_8_avx2;
        c->vfirst_rows8 = pxs_vscale_rows_8_to_8_avx2;
    }
    // The block layout is there only where the wide 8-bit kernels run.
    if (l.avx2_hscale && c->hscale_block16) {
        if (cl >= 0)
            c->vfirst_hscale8_luma = pxs_hscale_14to8_avx2;
        if (cc >= 0)
            c->vfirst_hscale8_chroma = pxs_hscale_14to8_avx2;
    }
}

void pxs_init_x86(PXScaler *c)
{
    const Levels l = levels_of(nx_get_cpu_flags());
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    nx_assert0(sd && dd);
    const unsigned flags = c->flags;
    const bool accurate = flags & PXS_ACCURATE_RND;
    const int dst_bpc = c->dst_component_bits;
    nx_assert0(dst_bpc >= 8);
    const int dst_depth = dd->comp[0].depth;
    const bool le = !(dd->flags & NX_PIX_FMT_FLAG_BE);
    const bool sp = pxs_is_semi_planar_yuv(dd);
    const bool ten_ok = le && !sp && !pxs_is_high_bit_aligned(dd);
    const int in = hscale_in_index(c, sd);
    const int out = dst_bpc <= 14 ? 0 : 1;

    // Step 1, MMXEXT: whether the record-array writers run, the packed
    // writers and the fast-bilinear slots.
    if (l.mmxext) {
        c->use_simd_vfilter = 0;
        const bool gray_f32 =
            c->dst_format == NX_PIX_FMT_GRAYF32BE || c->dst_format == NX_PIX_FMT_GRAYF32LE;
        if (dst_depth != 16 && !(dst_depth >= 9 && dst_depth <= 14) && !sp && !gray_f32 &&
            !(flags & PXS_BITEXACT)) {
            c->use_simd_vfilter = !accurate;
            const PackedMembers *m = packed_members(c->dst_format);
            if (m && !(flags & PXS_FULL_CHR_H_INT)) {
                if (PXPackedWriterX x = accurate ? m->x_ar : m->x)
                    c->write_packed_x = x;
                if (m->two)
                    c->write_packed_2 = m->two;
                if (m->one)
                    c->write_packed_1 = m->one;
            }
        }
        if (c->src_component_bits == 8 && dst_bpc <= 14) {
            // Without the planner's tables the general scalers run with the
            // two-tap filter.
            const bool fast = (flags & PXS_FAST_BILINEAR) && c->can_use_generated_code;
            c->hscale_fast_luma = fast ? pxs_hscale_fast_bilinear_luma_mmxext : nullptr;
            c->hscale_fast_chroma = fast ? pxs_hscale_fast_bilinear_chroma_mmxext : nullptr;
        }
    }

    // Step 2, the record-array X-tap writer of 8-bit planes.
    if (c->use_simd_vfilter && !accurate) {
        if (l.mmxext)
            c->write_plane_x = pxs_vscale_plane_x_lines_mmxext;
        if (l.sse3)
            c->write_plane_x = pxs_vscale_plane_x_lines_sse3;
        if (l.avx2)
            c->write_plane_x = pxs_vscale_plane_x_lines_avx2;
    }

    const PlaneRule rule{dst_bpc, le, ten_ok, accurate, c->use_simd_vfilter != 0};

    // Step 3, SSE2.
    if (l.sse2) {
        set_hscale(c, kHscaleSse2, in, out);
        set_plane_writers(c, kPlaneSse2, rule);
        set_packed_readers(c, kLvSse2);
    }

    // Step 4, SSSE3.
    if (l.ssse3) {
        set_hscale(c, kHscaleSsse3, in, out);
        set_packed_readers(c, kLvSsse3);
    }

    // Step 5, SSE4.1.
    if (l.sse4) {
        set_hscale(c, out == 0 ? kHscaleSsse3 : kHscaleSse4, in, out);
        set_plane_writers(c, kPlaneSse4, rule);
    }

    // Step 6, AVX (128-bit members).
    if (l.avx) {
        set_plane_writers(c, kPlaneAvx, rule);
        set_packed_readers(c, kLvAvx);
    }

    // Step 7, AVX2 horizontal scalers (slow gather rules them out).
    if (avx2_hscale_applies(c, l)) {
        c->hscale_chroma = c->hfilter_chroma_size == 4 ? pxs_hscale_8to15_4_avx2
                                                       : pxs_hscale_8to15_X4_avx2;
        c->hscale_luma =
            c->hfilter_luma_size == 4 ? pxs_hscale_8to15_4_avx2 : pxs_hscale_8to15_X4_avx2;
    }

    // Step 8, AVX2: readers and the interleaved-chroma writers.
    if (l.avx2)
        set_packed_readers(c, kLvAvx2);
    if (l.avx2 && !accurate) {
        if (c->dst_format == NX_PIX_FMT_NV12 || c->dst_format == NX_PIX_FMT_NV24)
            c->write_chroma_x = pxs_vscale_nv12_chroma_x_avx2;
        else if (c->dst_format == NX_PIX_FMT_NV21 || c->dst_format == NX_PIX_FMT_NV42)
            c->write_chroma_x = pxs_vscale_nv21_chroma_x_avx2;
    }

    // Step 9, planar-RGB readers.
    if (l.sse2)
        set_planar_readers(c, kPlSse2);
    if (l.sse4)
        set_planar_readers(c, kPlSse4);
    if (l.avx2)
        set_planar_readers(c, kPlAvx2);

    // Step 10, planar GBR(A) writers of full chroma interpolation.
    const GbrWriters *gbr = row_of(kGbrWriters, c->dst_format);
    if (gbr && (flags & PXS_FULL_CHR_H_INT)) {
        if (l.sse2)
            c->write_any_x = gbr->write[0];
        if (l.sse4)
            c->write_any_x = gbr->write[1];
        if (l.avx2)
            c->write_any_x = gbr->write[2];
    }
}

void pxs_init_range_convert_x86(PXScaler *c)
{
    const Levels l = levels_of(nx_get_cpu_flags());
    const bool to_full = !c->src_range;
    const bool narrow = c->dst_component_bits <= 14;
    if (l.avx2) {
        if (narrow) {
            c->luma_convert = to_full ? pxs_range_luma_to_full_15_avx2 : pxs_range_luma_to_limited_15_avx2;
            c->chroma_convert = to_full ? pxs_range_chroma_to_full_15_avx2 : pxs_range_chroma_to_limited_15_avx2;
        } else {
            c->luma_convert = to_full ? pxs_range_luma_to_full_19_avx2 : pxs_range_luma_to_limited_19_avx2;
            c->chroma_convert = to_full ? pxs_range_chroma_to_full_19_avx2 : pxs_range_chroma_to_limited_19_avx2;
        }
    } else if (l.sse2 && narrow) {
        c->luma_convert = to_full ? pxs_range_luma_to_full_15_sse2 : pxs_range_luma_to_limited_15_sse2;
        c->chroma_convert = to_full ? pxs_range_chroma_to_full_15_sse2 : pxs_range_chroma_to_limited_15_sse2;
    } else if (l.sse4 && !narrow) {
        c->luma_convert = to_full ? pxs_range_luma_to_full_19_sse4 : pxs_range_luma_to_limited_19_sse4;
        c->chroma_convert = to_full ? pxs_range_chroma_to_full_19_sse4 : pxs_range_chroma_to_limited_19_sse4;
    }
}
