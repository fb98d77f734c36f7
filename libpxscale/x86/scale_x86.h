// The x86 members of the classic scaler's slots and their set-up.
#pragma once

#include <cstdint>

#include "libpxscale/pxscale_internal.h"

// Set-up: overwrites the portable slots with what the CPU, the formats,
// the depths and the flags allow (the last step of pxs_init_scale_funcs).
void pxs_init_x86(PXScaler *c);
// Range converters (the last step of pxs_init_range_convert).
void pxs_init_range_convert_x86(PXScaler *c);
// Whether pxs_init_x86 will install an AVX2 horizontal scaler, which reads
// the 16-output block layout of the horizontal filters.
int pxs_x86_hscale_reads_blocks(const PXScaler *c);
// Whether the installed packed X-tap writer reads the record arrays (so
// they must be filled for every line, accurate rounding included).
int pxs_x86_packed_reads_records(const PXScaler *c);
// Fills the vertical record arrays of output line y (lines 0 .. dst_h - 3).
void pxs_update_simd_vfilter_lines(PXScaler *c, int y);

// The intermediate lines (pxs_slice_alloc_lines: 2 x width + 66 bytes,
// rounded up to 16, doubled for 19-bit lines) leave at least this many
// bytes after the last value; the whole steps past the width must fit.
constexpr int kPxsLinePadBytes = 64;
// Horizontal scalers: up to 3 values (int32 at most) past W - 1.
static_assert(3 * 4 <= kPxsLinePadBytes, "horizontal scalers' overrun");
// Range converters: AVX2 steps of 16 int16 or 8 int32 (15 or 7 past).
static_assert(15 * 2 <= kPxsLinePadBytes && 7 * 4 <= kPxsLinePadBytes, "range converters' overrun");

// One vertical record: a line and its coefficient in four 16-bit lanes
// (accurate rounding: two lines, then the coefficient pair twice).
struct PXVRecord {
    const int16_t *line;
    int16_t coeff[4];
};
static_assert(sizeof(PXVRecord) == 16, "records are 16 bytes");

// Horizontal scalers: pxs_hscale_<in>to<out>_<fs>_<level>.
#define PXS_HSCALE_DECL(in, out, fs, lvl)                                                    \
    void pxs_hscale_##in##to##out##_##fs##_##lvl(const PXScaler *, int16_t *, int,           \
                                                  const uint8_t *, const int16_t *,          \
                                                  const int32_t *, int);
#define PXS_HSCALE_DECL_FS(in, out, lvl)                                                     \
    PXS_HSCALE_DECL(in, out, 4, lvl)                                                         \
    PXS_HSCALE_DECL(in, out, 8, lvl) PXS_HSCALE_DECL(in, out, X4, lvl) PXS_HSCALE_DECL(in, out, X8, lvl)
#define PXS_HSCALE_DECL_LEVEL(out, lvl)                                                      \
    PXS_HSCALE_DECL_FS(8, out, lvl) PXS_HSCALE_DECL_FS(9, out, lvl)                          \
    PXS_HSCALE_DECL_FS(10, out, lvl) PXS_HSCALE_DECL_FS(12, out, lvl)                        \
    PXS_HSCALE_DECL_FS(14, out, lvl) PXS_HSCALE_DECL_FS(16, out, lvl)
PXS_HSCALE_DECL_LEVEL(15, sse2)
PXS_HSCALE_DECL_LEVEL(19, sse2)
PXS_HSCALE_DECL_LEVEL(15, ssse3)
PXS_HSCALE_DECL_LEVEL(19, ssse3)
PXS_HSCALE_DECL_LEVEL(19, sse4)
PXS_HSCALE_DECL(8, 15, 4, avx2)
PXS_HSCALE_DECL(8, 15, X4, avx2)
#undef PXS_HSCALE_DECL_LEVEL
#undef PXS_HSCALE_DECL_FS
#undef PXS_HSCALE_DECL

// Vertical plane writers.
#define PXS_VPLANE_DECL(lvl)                                                                 \
    void pxs_vscale_plane_x_8_##lvl(const int16_t *, int, const int16_t **, uint8_t *, int,  \
                                    const uint8_t *, int);                                   \
    void pxs_vscale_plane_x_9_##lvl(const int16_t *, int, const int16_t **, uint8_t *, int,  \
                                    const uint8_t *, int);                                   \
    void pxs_vscale_plane_x_10_##lvl(const int16_t *, int, const int16_t **, uint8_t *, int, \
                                     const uint8_t *, int);                                  \
    void pxs_vscale_plane_1_8_##lvl(const int16_t *, uint8_t *, int, const uint8_t *, int);  \
    void pxs_vscale_plane_1_9_##lvl(const int16_t *, uint8_t *, int, const uint8_t *, int);  \
    void pxs_vscale_plane_1_10_##lvl(const int16_t *, uint8_t *, int, const uint8_t *, int); \
    void pxs_vscale_plane_1_16_##lvl(const int16_t *, uint8_t *, int, const uint8_t *, int);
PXS_VPLANE_DECL(sse2)
PXS_VPLANE_DECL(sse4)
PXS_VPLANE_DECL(avx)
#undef PXS_VPLANE_DECL
void pxs_vscale_plane_x_16_sse4(const int16_t *, int, const int16_t **, uint8_t *, int,
                                const uint8_t *, int);
void pxs_vscale_nv12_chroma_x_avx2(NXPixelFormat, const uint8_t *, const int16_t *, int,
                                   const int16_t **, const int16_t **, uint8_t *, int);
void pxs_vscale_nv21_chroma_x_avx2(NXPixelFormat, const uint8_t *, const int16_t *, int,
                                   const int16_t **, const int16_t **, uint8_t *, int);
// Record-array writers of 8-bit planes (the filter argument is the record
// array; the source lines are ignored).
void pxs_vscale_plane_x_lines_mmxext(const int16_t *, int, const int16_t **, uint8_t *, int,
                                     const uint8_t *, int);
void pxs_vscale_plane_x_lines_sse3(const int16_t *, int, const int16_t **, uint8_t *, int,
                                   const uint8_t *, int);
void pxs_vscale_plane_x_lines_avx2(const int16_t *, int, const int16_t **, uint8_t *, int,
                                   const uint8_t *, int);

// Packed-output writers (lines and coefficients from the record arrays
// for the X-tap ones, weights from the first records for the two-line
// ones): pxs_vscale_packed_<x|2|1>_<format>[_ar]_mmxext.
#define PXS_PACKED_X_DECL(name)                                                              \
    void name(PXScaler *, const int16_t *, const int16_t **, int, const int16_t *,          \
              const int16_t **, const int16_t **, int, const int16_t **, uint8_t *, int, int);
#define PXS_PACKED_DECL(fmt)                                                                 \
    PXS_PACKED_X_DECL(pxs_vscale_packed_x_##fmt##_mmxext)                                    \
    PXS_PACKED_X_DECL(pxs_vscale_packed_x_##fmt##_ar_mmxext)                                 \
    void pxs_vscale_packed_2_##fmt##_mmxext(PXScaler *, const int16_t *[2], const int16_t *[2], \
                                            const int16_t *[2], const int16_t *[2], uint8_t *, \
                                            int, int, int, int);                             \
    void pxs_vscale_packed_1_##fmt##_mmxext(PXScaler *, const int16_t *, const int16_t *[2],  \
                                            const int16_t *[2], const int16_t *, uint8_t *,  \
                                            int, int, int);
PXS_PACKED_DECL(bgra)
PXS_PACKED_DECL(bgr24)
PXS_PACKED_DECL(rgb565le)
PXS_PACKED_DECL(rgb555le)
PXS_PACKED_DECL(yuyv422)
PXS_PACKED_X_DECL(pxs_vscale_packed_x_rgba_mmxext)
#undef PXS_PACKED_DECL
#undef PXS_PACKED_X_DECL

// Fast-bilinear scalers over the planner's tables (split structure and
// right-edge repair); installed only where `can_use_generated_code` is set.
void pxs_hscale_fast_bilinear_luma_mmxext(const PXScaler *c, int16_t *dst, int dst_w,
                                          const uint8_t *src, int src_w, int xinc);
void pxs_hscale_fast_bilinear_chroma_mmxext(const PXScaler *c, int16_t *dst1, int16_t *dst2,
                                            int dst_w, const uint8_t *src1, const uint8_t *src2,
                                            int src_w, int xinc);

// Range converters: pxs_range_<luma|chroma>_<to_full|to_limited>_<15|19>_<level>.
#define PXS_RANGE_DECL(bits, lvl)                                                            \
    void pxs_range_luma_to_full_##bits##_##lvl(int16_t *, int, uint32_t, int64_t);           \
    void pxs_range_luma_to_limited_##bits##_##lvl(int16_t *, int, uint32_t, int64_t);        \
    void pxs_range_chroma_to_full_##bits##_##lvl(int16_t *, int16_t *, int, uint32_t, int64_t); \
    void pxs_range_chroma_to_limited_##bits##_##lvl(int16_t *, int16_t *, int, uint32_t, int64_t);
PXS_RANGE_DECL(15, sse2)
PXS_RANGE_DECL(19, sse4)
PXS_RANGE_DECL(15, avx2)
PXS_RANGE_DECL(19, avx2)
#undef PXS_RANGE_DECL
