// The x86 members of the classic scaler's slots and their set-up.
#pragma once

#include <cstdint>
#include <type_traits>

#include "libpxscale/pxscale_internal.h"

// Set-up: overwrites the portable slots with what the CPU, the formats,
// the depths and the flags allow (the last step of pxs_init_scale_funcs).
void pxs_init_x86(PXScaler *c);
// Range converters (the last step of pxs_init_range_convert).
void pxs_init_range_convert_x86(PXScaler *c);
// Whether pxs_init_x86 will install an AVX2 horizontal scaler, which reads
// the 16-output block layout of the horizontal filters.
int pxs_x86_hscale_reads_blocks(const PXScaler *c);
// Marks, per block of sixteen outputs of a bank in the block layout, whether
// the wide kernel's shared reads hold its taps: flags[0 .. w / 16 - 1].
void pxs_hscale_8to15_shared_blocks_avx2(uint8_t *flags, const int32_t *pos, int w, int n);
// The marks of c's two horizontal banks where the wide kernel reads them;
// 0 or a negative error code.
int pxs_x86_hscale_mark_shared(PXScaler *c, int dst_w);
// Whether the installed packed X-tap writer reads the record arrays (so
// they must be filled for every line, accurate rounding included).
int pxs_x86_packed_reads_records(const PXScaler *c);
// Fills the vertical record arrays of output line y (lines 0 .. dst_h - 3).
void pxs_update_simd_vfilter_lines(PXScaler *c, int y);

// The intermediate lines (pxs_slice_alloc_lines: 2 x width + 66 bytes,
// rounded up to 16, doubled for 19-bit lines) leave at least this many
// bytes after the last value; the whole steps past the width must fit.
constexpr int kPxsLinePadBytes = 64;
// The converted-source lines (pxs_slice_alloc_lines: 2 x width + 78,
// rounded up to 16) hold at least this many bytes past 2 x width; the
// readers' whole steps must fit.
constexpr int kPxsReaderPadBytes = 78;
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

// The vertical-first order: the vertical filters of 8-bit rows (PXVRowsFn,
// PXVRows8Fn), the wide horizontal scaler of its 14-bit lines straight to
// 8-bit samples (PXHScale8Fn, any multiple of four taps; nothing written
// past W - 1), and their set-up (the last step of pxs_vertical_first_setup).
void pxs_vscale_rows_8_sse2(int16_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n, int shift, int max);
void pxs_vscale_rows_8_avx2(int16_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n, int shift, int max);
void pxs_vscale_rows_8_to_8_sse2(uint8_t *dst, int w, const uint8_t *const *rows,
                                 const int16_t *coeffs, int n);
void pxs_vscale_rows_8_to_8_avx2(uint8_t *dst, int w, const uint8_t *const *rows,
                                 const int16_t *coeffs, int n);
// Block layout (the banks pxs_shuffle_filter_coefficients rearranged).
void pxs_hscale_14to8_avx2(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                           const int32_t *pos, int n);
void pxs_init_vertical_first_x86(PXScaler *c);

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

// ------------------------------------------------------------ input readers
// pxs_read_<format>_<luma|chroma|alpha>_<level>, with the signatures of the
// reader slots.
using PXPackedReader = std::remove_pointer_t<PXPackedReaderFn>;
using PXPackedChromaReader = std::remove_pointer_t<PXPackedChromaReaderFn>;
using PXPlanarReader = std::remove_pointer_t<PXPlanarReaderFn>;
using PXPlanarChromaReader = std::remove_pointer_t<PXPlanarChromaReaderFn>;
using PXAnyWriter = std::remove_pointer_t<PXAnyWriterX>;

// Packed RGB: X(name, format id, first luma coefficient group) for 24-bit
// pixels; X(name, format id, even group, odd group) for 32-bit pixels.
#define PXS_X86_RGB24(X) X(rgb24, NX_PIX_FMT_RGB24, 2) X(bgr24, NX_PIX_FMT_BGR24, 0)
#define PXS_X86_RGB32(X)                                                                     \
    X(rgba, NX_PIX_FMT_RGBA, 12, 14) X(bgra, NX_PIX_FMT_BGRA, 13, 14)                        \
    X(argb, NX_PIX_FMT_ARGB, 15, 12) X(abgr, NX_PIX_FMT_ABGR, 15, 13)
// Planar GBR(A): X(name, format id, bits per sample (32: float), big-endian);
// the alpha formats X(name, format id, format without alpha, bits, big-endian).
#define PXS_X86_GBR_INT(X)                                                                   \
    X(gbrp, NX_PIX_FMT_GBRP, 8, false) X(gbrp9be, NX_PIX_FMT_GBRP9BE, 9, true)               \
    X(gbrp9le, NX_PIX_FMT_GBRP9LE, 9, false) X(gbrp10be, NX_PIX_FMT_GBRP10BE, 10, true)      \
    X(gbrp10le, NX_PIX_FMT_GBRP10LE, 10, false) X(gbrp12be, NX_PIX_FMT_GBRP12BE, 12, true)   \
    X(gbrp12le, NX_PIX_FMT_GBRP12LE, 12, false) X(gbrp14be, NX_PIX_FMT_GBRP14BE, 14, true)   \
    X(gbrp14le, NX_PIX_FMT_GBRP14LE, 14, false) X(gbrp16be, NX_PIX_FMT_GBRP16BE, 16, true)   \
    X(gbrp16le, NX_PIX_FMT_GBRP16LE, 16, false)
#define PXS_X86_GBR_FLOAT(X)                                                                 \
    X(gbrpf32be, NX_PIX_FMT_GBRPF32BE, 32, true) X(gbrpf32le, NX_PIX_FMT_GBRPF32LE, 32, false)
#define PXS_X86_GBRA_INT(X)                                                                  \
    X(gbrap, NX_PIX_FMT_GBRAP, gbrp, 8, false)                                               \
    X(gbrap10be, NX_PIX_FMT_GBRAP10BE, gbrp10be, 10, true)                                   \
    X(gbrap10le, NX_PIX_FMT_GBRAP10LE, gbrp10le, 10, false)                                  \
    X(gbrap12be, NX_PIX_FMT_GBRAP12BE, gbrp12be, 12, true)                                   \
    X(gbrap12le, NX_PIX_FMT_GBRAP12LE, gbrp12le, 12, false)                                  \
    X(gbrap16be, NX_PIX_FMT_GBRAP16BE, gbrp16be, 16, true)                                   \
    X(gbrap16le, NX_PIX_FMT_GBRAP16LE, gbrp16le, 16, false)
#define PXS_X86_GBRA_FLOAT(X)                                                                \
    X(gbrapf32be, NX_PIX_FMT_GBRAPF32BE, gbrpf32be, 32, true)                                \
    X(gbrapf32le, NX_PIX_FMT_GBRAPF32LE, gbrpf32le, 32, false)

#define PXS_DECL_READ_LC(name, lvl)                                                          \
    PXPackedReader pxs_read_##name##_luma_##lvl;                                             \
    PXPackedChromaReader pxs_read_##name##_chroma_##lvl;
#define PXS_DECL_RGB_SSE2(name, id, ...) PXS_DECL_READ_LC(name, sse2)
#define PXS_DECL_RGB_SSSE3(name, id, ...) PXS_DECL_READ_LC(name, ssse3)
#define PXS_DECL_RGB_AVX(name, id, ...) PXS_DECL_READ_LC(name, avx)
#define PXS_DECL_RGB_AVX2(name, id, ...) PXS_DECL_READ_LC(name, avx2)
PXS_X86_RGB24(PXS_DECL_RGB_SSE2)
PXS_X86_RGB32(PXS_DECL_RGB_SSE2)
PXS_X86_RGB24(PXS_DECL_RGB_SSSE3)
PXS_X86_RGB24(PXS_DECL_RGB_AVX)
PXS_X86_RGB32(PXS_DECL_RGB_AVX)
PXS_X86_RGB24(PXS_DECL_RGB_AVX2)
PXS_X86_RGB32(PXS_DECL_RGB_AVX2)
PXS_DECL_READ_LC(yuyv422, sse2)
PXS_DECL_READ_LC(uyvy422, sse2)
PXPackedChromaReader pxs_read_yuyv422_chroma_avx, pxs_read_uyvy422_chroma_avx;
PXPackedChromaReader pxs_read_nv12_chroma_sse2, pxs_read_nv21_chroma_sse2;
PXPackedChromaReader pxs_read_nv12_chroma_avx, pxs_read_nv21_chroma_avx;

#define PXS_DECL_PLANAR_LUMA(name, lvl) PXPlanarReader pxs_read_##name##_luma_##lvl;
#define PXS_DECL_PLANAR_CHROMA(name, lvl) PXPlanarChromaReader pxs_read_##name##_chroma_##lvl;
#define PXS_DECL_PLANAR_ALPHA(name, lvl) PXPlanarReader pxs_read_##name##_alpha_##lvl;
#define PXS_DECL_GBR_C(name, ...)                                                            \
    PXS_DECL_PLANAR_CHROMA(name, sse2) PXS_DECL_PLANAR_LUMA(name, sse4)                      \
    PXS_DECL_PLANAR_CHROMA(name, sse4) PXS_DECL_PLANAR_LUMA(name, avx2)                      \
    PXS_DECL_PLANAR_CHROMA(name, avx2)
#define PXS_DECL_GBR_F(name, ...) PXS_DECL_GBR_C(name, 0) PXS_DECL_PLANAR_LUMA(name, sse2)
#define PXS_DECL_GBRA_I(name, ...)                                                           \
    PXS_DECL_PLANAR_ALPHA(name, sse2) PXS_DECL_PLANAR_ALPHA(name, avx2)
#define PXS_DECL_GBRA_F(name, ...) PXS_DECL_GBRA_I(name, 0) PXS_DECL_PLANAR_ALPHA(name, sse4)
PXS_X86_GBR_INT(PXS_DECL_GBR_C)
PXS_X86_GBR_FLOAT(PXS_DECL_GBR_F)
PXS_X86_GBRA_INT(PXS_DECL_GBRA_I)
PXS_X86_GBRA_FLOAT(PXS_DECL_GBRA_F)

// ------------------------------------------------------ planar GBR(A) writers
// X(name, format id, bits per sample (32: float), alpha, big-endian).
#define PXS_X86_GBR_OUT(X)                                                                   \
    X(gbrp, NX_PIX_FMT_GBRP, 8, false, false) X(gbrap, NX_PIX_FMT_GBRAP, 8, true, false)      \
    X(gbrp9be, NX_PIX_FMT_GBRP9BE, 9, false, true)                                           \
    X(gbrp9le, NX_PIX_FMT_GBRP9LE, 9, false, false)                                          \
    X(gbrp10be, NX_PIX_FMT_GBRP10BE, 10, false, true)                                        \
    X(gbrp10le, NX_PIX_FMT_GBRP10LE, 10, false, false)                                       \
    X(gbrp12be, NX_PIX_FMT_GBRP12BE, 12, false, true)                                        \
    X(gbrp12le, NX_PIX_FMT_GBRP12LE, 12, false, false)                                       \
    X(gbrp14be, NX_PIX_FMT_GBRP14BE, 14, false, true)                                        \
    X(gbrp14le, NX_PIX_FMT_GBRP14LE, 14, false, false)                                       \
    X(gbrp16be, NX_PIX_FMT_GBRP16BE, 16, false, true)                                        \
    X(gbrp16le, NX_PIX_FMT_GBRP16LE, 16, false, false)                                       \
    X(gbrap10be, NX_PIX_FMT_GBRAP10BE, 10, true, true)                                       \
    X(gbrap10le, NX_PIX_FMT_GBRAP10LE, 10, true, false)                                      \
    X(gbrap12be, NX_PIX_FMT_GBRAP12BE, 12, true, true)                                       \
    X(gbrap12le, NX_PIX_FMT_GBRAP12LE, 12, true, false)                                      \
    X(gbrap16be, NX_PIX_FMT_GBRAP16BE, 16, true, true)                                       \
    X(gbrap16le, NX_PIX_FMT_GBRAP16LE, 16, true, false)                                      \
    X(gbrpf32be, NX_PIX_FMT_GBRPF32BE, 32, false, true)                                      \
    X(gbrpf32le, NX_PIX_FMT_GBRPF32LE, 32, false, false)                                     \
    X(gbrapf32be, NX_PIX_FMT_GBRAPF32BE, 32, true, true)                                     \
    X(gbrapf32le, NX_PIX_FMT_GBRAPF32LE, 32, true, false)
#define PXS_DECL_WRITE_GBR(name, ...)                                                        \
    PXAnyWriter pxs_write_##name##_sse2, pxs_write_##name##_sse4, pxs_write_##name##_avx2;
PXS_X86_GBR_OUT(PXS_DECL_WRITE_GBR)
