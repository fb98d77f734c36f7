// The scaling context and the shapes shared by the files of libpxscale.
//
// One name per concept. Other parts of the scaler describe some of these
// fields under other names; this is the name to use for each of them:
//
//   described as                         field here
//   -----------------------------------  ---------------------------------
//   srcw, srch, dstw, dsth               src_w, src_h, dst_w, dst_h
//   src_chroma_h_shift / _v_shift        src_chroma_shift_x / _y
//   dst_chroma_h_shift / _v_shift        dst_chroma_shift_x / _y
//   alpha_enabled, "alpha must be made"  needs_alpha
//   src_depth, source bits per component src_component_bits
//   destination bits per component       dst_component_bits
//   dst_bpp, src_bpp                     dst_bpp, src_bpp
//   reader_opaque, input opaque pointer  reader_opaque
//   RGB-to-YUV table                     rgb_to_yuv_coeffs (+ rgb_to_yuv_slots)
//   palette in YUV / RGB form            palette_yuv / palette_rgb
//   luma/chroma h/v filter, positions    hfilter_luma, hfilter_luma_pos, ...
//   vfilter_luma(_size), vfilter_chroma  vfilter_luma, vfilter_luma_size, ...
//   luma_dither_row, chroma_dither_row   luma_dither_row, chroma_dither_row
//   dither_error (error rows)            dither_error[4]
//   six reader slots                     luma_reader, alpha_reader,
//                                        chroma_reader, planar_luma_reader,
//                                        planar_alpha_reader,
//                                        planar_chroma_reader
//   seven writer slots                   write_plane_1, write_plane_x,
//                                        write_chroma_x, write_packed_1,
//                                        write_packed_2, write_packed_x,
//                                        write_any_x
//   plane_writer_1, plane_writer_n       write_plane_1, write_plane_x
//   chroma_pair_writer                   write_chroma_x
//   packed_writer_1 / _2 / _n            write_packed_1 / _2 / _x
//   multiplane_writer_n                  write_any_x
//   error_lines                          dither_error
//   YUV-to-RGB lookup tables             rgb_table, table_g_by_v,
//                                        table_r_by_v, table_g_by_u,
//                                        table_b_by_u, rgb_y_offset .. and
//                                        simd_* (the struct PXYuv2RgbTables)
//   same-size converter                  convert_unscaled
//   cascaded contexts, details index     cascaded_context[3], cascaded_mainindex
//   temporary images                     cascaded_tmp[2], cascaded_tmp_stride[2]
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/log.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/pxscale.h"

struct NXFrame;
struct NXSliceThread;
struct PXScaler;
struct PXGraph;
struct PXSlice;
struct PXLineStage;

// Private code of initFilter asking its caller for a size cascade.
#define PXS_ERROR_NEEDS_CASCADE (-12345)

// Horizontal coefficients sum to this (1.0), vertical ones to 4096.
#define PXS_HFILTER_ONE 16384
#define PXS_VFILTER_ONE 4096

// ------------------------------------------------------------ kernel shapes

// Horizontal scaler: dst is a line of int16 (15-bit) or int32 (19-bit)
// samples, src a line of 8-bit or native 16-bit samples.
typedef void (*PXHScaleFn)(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                           const int16_t *filter, const int32_t *filter_pos, int filter_size);
// Range converters, in place; lines of int16 or (the _19 kernels) int32.
// Vertical filter of n 8-bit rows into one line: per sample the sum of
// rows[k][x] * coeffs[k] (12-bit coefficients), rounded, moved down by
// `shift` and clamped to [0, max] (clipping the lobes' undershoot there
// keeps lanczos within one code of zimg; kept, it was 7 codes off).
typedef void (*PXVRowsFn)(int16_t *dst, int w, const uint8_t *const *rows, const int16_t *coeffs,
                          int n, int shift, int max);
// The same into 8-bit samples (moved down by 12, clamped to [0, 255]).
typedef void (*PXVRows8Fn)(uint8_t *dst, int w, const uint8_t *const *rows,
                           const int16_t *coeffs, int n);
// Horizontal scaler of a 14-bit line straight to the 8-bit samples the
// one-line writer makes of the 15-bit sums.
typedef void (*PXHScale8Fn)(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                            const int32_t *pos, int n);
typedef void (*PXLumaRangeFn)(int16_t *dst, int width, uint32_t mul, int64_t offset);
typedef void (*PXChromaRangeFn)(int16_t *dst_u, int16_t *dst_v, int width, uint32_t mul,
                                int64_t offset);
// Fast-bilinear scalers; each reads one sample past src_w - 1 at most.
typedef void (*PXFastBilinearLumaFn)(const PXScaler *c, int16_t *dst, int dst_w,
                                     const uint8_t *src, int src_w, int xinc);
typedef void (*PXFastBilinearChromaFn)(const PXScaler *c, int16_t *dst1, int16_t *dst2,
                                       int dst_w, const uint8_t *src1, const uint8_t *src2,
                                       int src_w, int xinc);
// XYZ line converters over a block of lines (source and destination may
// be the same).
typedef void (*PXXyzConvertFn)(const PXScaler *c, uint8_t *dst, ptrdiff_t dst_stride,
                               const uint8_t *src, ptrdiff_t src_stride, int w, int h);
// Same-size converter: the band src_slice_y .. +src_slice_h; returns the
// number of destination lines written or an error.
typedef int (*PXConvertUnscaledFn)(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                   int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                   const int dst_stride[]);

// Readers: one internal line from one source line (packed) or from the
// four plane lines (planar).
typedef void (*PXPackedReaderFn)(uint8_t *dst, const uint8_t *src0, const uint8_t *src1,
                                 const uint8_t *src2, int width, uint32_t *palette, void *opaque);
typedef void (*PXPackedChromaReaderFn)(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src0,
                                       const uint8_t *src1, const uint8_t *src2, int width,
                                       uint32_t *palette, void *opaque);
typedef void (*PXPlanarReaderFn)(uint8_t *dst, const uint8_t *src[4], int width,
                                 const int32_t *rgb2yuv, void *opaque);
typedef void (*PXPlanarChromaReaderFn)(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src[4],
                                       int width, const int32_t *rgb2yuv, void *opaque);

// Writers (coefficients 4096 = 1.0).
typedef void (*PXPlaneWriter1)(const int16_t *src, uint8_t *dst, int dst_w, const uint8_t *dither,
                               int offset);
typedef void (*PXPlaneWriterX)(const int16_t *filter, int filter_size, const int16_t **src,
                               uint8_t *dst, int dst_w, const uint8_t *dither, int offset);
typedef void (*PXChromaWriterX)(NXPixelFormat dst_format, const uint8_t *dither,
                                const int16_t *chr_filter, int chr_filter_size,
                                const int16_t **chr_u_src, const int16_t **chr_v_src,
                                uint8_t *dst, int dst_w);
typedef void (*PXPackedWriter1)(PXScaler *c, const int16_t *lum_src, const int16_t *chr_u_src[2],
                                const int16_t *chr_v_src[2], const int16_t *alp_src, uint8_t *dst,
                                int dst_w, int uv_alpha, int y);
typedef void (*PXPackedWriter2)(PXScaler *c, const int16_t *lum_src[2], const int16_t *chr_u_src[2],
                                const int16_t *chr_v_src[2], const int16_t *alp_src[2], uint8_t *dst,
                                int dst_w, int y_alpha, int uv_alpha, int y);
typedef void (*PXPackedWriterX)(PXScaler *c, const int16_t *lum_filter, const int16_t **lum_src,
                                int lum_filter_size, const int16_t *chr_filter,
                                const int16_t **chr_u_src, const int16_t **chr_v_src,
                                int chr_filter_size, const int16_t **alp_src, uint8_t *dst,
                                int dst_w, int y);
typedef void (*PXAnyWriterX)(PXScaler *c, const int16_t *lum_filter, const int16_t **lum_src,
                             int lum_filter_size, const int16_t *chr_filter,
                             const int16_t **chr_u_src, const int16_t **chr_v_src,
                             int chr_filter_size, const int16_t **alp_src, uint8_t **dst,
                             int dst_w, int y);

// ------------------------------------------------------------ small records

// Received source-line ranges of the slice interface: sorted by start,
// pairwise disjoint.
struct PXRange {
    uint32_t start;
    uint32_t len;
};

struct PXRangeList {
    PXRange *ranges;
    unsigned nb_ranges;
    unsigned ranges_allocated;
};

// XYZ <-> RGB conversion: a 12-bit-indexed gamma table, a 16-bit-indexed
// inverse table and a Q12 matrix.
struct PXXyzBlock {
    const uint16_t *gamma;
    const uint16_t *inv_gamma;
    int16_t matrix[3][3];
};

// Storage of the YUV-to-RGB lookup tables (filled by the table builder).
struct PXYuv2RgbTables {
    uint8_t *rgb_table;
    int32_t table_g_by_v[256 + 2 * 512];
    uint8_t *table_r_by_v[256 + 2 * 512];
    uint8_t *table_g_by_u[256 + 2 * 512];
    uint8_t *table_b_by_u[256 + 2 * 512];
    int32_t rgb_y_offset;
    int32_t rgb_y_scale;
    int32_t rgb_v_to_r;
    int32_t rgb_v_to_g;
    int32_t rgb_u_to_g;
    int32_t rgb_u_to_b;
    uint64_t simd_y_scale;
    uint64_t simd_v_to_r;
    uint64_t simd_u_to_b;
    uint64_t simd_v_to_g;
    uint64_t simd_u_to_g;
    uint64_t simd_y_offset;
    uint64_t simd_u_offset;
    uint64_t simd_v_offset;
};

// Nine RGB-to-YUV coefficients (Q15) in this order, then 280 16-bit
// slots laid out for the SIMD readers. The coefficients head a block of
// 16 words, so the slots start 64 bytes after them on a 16-byte boundary.
enum PXRgb2YuvIndex { PXS_RY, PXS_GY, PXS_BY, PXS_RU, PXS_GU, PXS_BU, PXS_RV, PXS_GV, PXS_BV };
#define PXS_RGB2YUV_SLOTS 280
#define PXS_RGB2YUV_WORDS 16

// ----------------------------------------------------------------- context

struct PXScaler {
    const NXClass *nx_class;

    // Options, in table order of their fields.
    unsigned flags;
    double scaler_params[2];
    int threads;
    int dither;
    int alpha_blend;
    int gamma_flag;
    int src_w, src_h, dst_w, dst_h;
    int src_format, dst_format;
    int src_range, dst_range;
    int src_v_chr_pos, src_h_chr_pos, dst_v_chr_pos, dst_h_chr_pos;
    int intent;

    // The context of which this is a slice context, else null (log lines
    // are attributed through it).
    PXScaler *parent;
    // Set once the choice of a portable colour converter has been noted, so
    // a scaler and its slice contexts say it once between them.
    bool converter_noted;

    // Slice threading.
    NXSliceThread *slicethread;
    PXScaler **slice_ctx;
    int *slice_err;
    int nb_slice_ctx;

    // One frame graph per field.
    PXGraph *graph[2];

    // Slice interface.
    int is_legacy_init;
    NXFrame *frame_src;
    NXFrame *frame_dst;
    PXRangeList src_ranges;
    uint8_t *scale_dst_buf;
    unsigned scale_dst_buf_size;
    uint8_t *scale_src_buf;
    unsigned scale_src_buf_size;
    int dst_slice_start;
    int dst_slice_height;
    int dst_slice_align;

    // Geometry derived at initialisation.
    int chr_src_w, chr_src_h, chr_dst_w, chr_dst_h;
    int src_chroma_shift_x, src_chroma_shift_y;
    int dst_chroma_shift_x, dst_chroma_shift_y;
    int vchr_drop;
    int src_bpp, dst_bpp;
    int src_component_bits, dst_component_bits;
    int lum_xinc, lum_yinc, chr_xinc, chr_yinc;

    // Filters: 16-bit coefficients, 32-bit source positions, tap counts.
    int16_t *hfilter_luma, *hfilter_chroma, *vfilter_luma, *vfilter_chroma;
    int32_t *hfilter_luma_pos, *hfilter_chroma_pos, *vfilter_luma_pos, *vfilter_chroma_pos;
    int hfilter_luma_size, hfilter_chroma_size, vfilter_luma_size, vfilter_chroma_size;
    // A horizontal scaler that reads the 16-wide block layout is installed;
    // only then are the horizontal banks rearranged for it.
    int hscale_block16;
    // Per block of sixteen outputs of the rearranged banks, 1 where the wide
    // kernel's shared reads hold every output's taps (null: the kernel
    // finds out per block).
    uint8_t *hscale_shared_luma, *hscale_shared_chroma;
    // The horizontal bank maps every output to its own source sample at
    // full weight (a width that does not change): the pass is a copy.
    int hscale_luma_identity, hscale_chroma_identity;

    // Fast-bilinear generated code: two regions with sizes and tables;
    // `can_use_generated_code` tells whether the x86 kernels may call them.
    uint8_t *lum_code;
    uint8_t *chr_code;
    int lum_code_size, chr_code_size;
    int can_use_generated_code;

    // Cascaded contexts and the two temporary images between them.
    PXScaler *cascaded_context[3];
    uint8_t *cascaded_tmp[2][4];
    int cascaded_tmp_stride[2][4];
    int cascaded_mainindex;

    // Gamma-correct scaling.
    double gamma_value;
    int is_internal_gamma;
    uint16_t *gamma;
    uint16_t *inv_gamma;

    // Colour.
    int src_colorspace_table[4];
    int dst_colorspace_table[4];
    int brightness, contrast, saturation;
    alignas(16) int32_t rgb_to_yuv_coeffs[PXS_RGB2YUV_WORDS];
    int16_t rgb_to_yuv_slots[PXS_RGB2YUV_SLOTS];
    PXYuv2RgbTables yuv2rgb;
    uint32_t palette_yuv[256];
    uint32_t palette_rgb[256];
    float gray8_to_f32[256];

    // Dither.
    int32_t *dither_error[4];
    const uint8_t *luma_dither_row;
    const uint8_t *chroma_dither_row;

    // Alpha and XYZ markers of pxs_handle_formats; whether alpha is made.
    int src0_alpha, dst0_alpha;
    int src_xyz, dst_xyz;
    int needs_alpha;

    // XYZ conversion: input (XYZ -> RGB) and output (RGB -> XYZ).
    PXXyzBlock xyz_in;
    PXXyzBlock xyz_out;
    PXXyzConvertFn xyz12_to_rgb48;
    PXXyzConvertFn rgb48_to_xyz12;

    // Range conversion.
    PXLumaRangeFn luma_convert;
    PXChromaRangeFn chroma_convert;
    uint32_t lum_conv_mul, chr_conv_mul;
    int64_t lum_conv_offset, chr_conv_offset;

    // Converter slots.
    PXConvertUnscaledFn convert_unscaled;
    PXPackedReaderFn luma_reader;
    PXPackedReaderFn alpha_reader;
    PXPackedChromaReaderFn chroma_reader;
    PXPlanarReaderFn planar_luma_reader;
    PXPlanarReaderFn planar_alpha_reader;
    PXPlanarChromaReaderFn planar_chroma_reader;
    void *reader_opaque;
    PXPlaneWriter1 write_plane_1;
    PXPlaneWriterX write_plane_x;
    PXChromaWriterX write_chroma_x;
    PXPackedWriter1 write_packed_1;
    PXPackedWriter2 write_packed_2;
    PXPackedWriterX write_packed_x;
    PXAnyWriterX write_any_x;
    PXHScaleFn hscale_luma;
    PXHScaleFn hscale_chroma;
    PXFastBilinearLumaFn hscale_fast_luma;
    PXFastBilinearChromaFn hscale_fast_chroma;
    int needs_hscale_chroma;
    uint8_t *format_conv_buf;

    // Slices and line stages of the classic scaler.
    PXSlice *slices;
    int nb_slices;
    PXLineStage *line_stages;
    int nb_line_stages;

    // Warn-once flags of the main loop; slices running in parallel reach
    // them through std::atomic_ref.
    int warned_unusable_bilinear;
    int warned_slice_order;

    // Line chain groups: stages [0, luma_stage_end) scale luma,
    // [luma_stage_end, chroma_stage_end) chroma, the rest are vertical.
    int luma_stage_end;
    int chroma_stage_end;
    // Half-to-float tables handed to the readers of 16-bit float sources.
    struct KRHalf2FloatTables *half2float;
    // The gamma middle context of gamma-correct scaling.
    int is_gamma_middle;
    // SIMD vertical scaling: flag, per-line record arrays (4096 bytes each:
    // up to 255 taps of 16 bytes and the terminating record), output
    // width, and the chroma offsets of the line pairs.
    int use_simd_vfilter;
    alignas(16) int32_t simd_luma_coeffs[4 * 256];
    alignas(16) int32_t simd_chroma_coeffs[4 * 256];
    alignas(16) int32_t simd_alpha_coeffs[4 * 256];
    int simd_dst_w;
    int uv_off, uv_offx2;
    int warned_2tap;

    // Vertical-first order (chosen by pxs_pass_order_vertical_first): per
    // output line and plane the source rows are filtered vertically into
    // one 14-bit line of source width (15-bit where the width stays), which
    // the horizontal bank, in its plain layout, takes to the 15-bit line of
    // the one-line writer. Banks and lines are this context's own.
    int vfirst;
    PXVRowsFn vfirst_rows;
    PXVRows8Fn vfirst_rows8;
    PXHScaleFn vfirst_hscale_luma, vfirst_hscale_chroma;
    // Set where a member reads the banks in the wide kernels' block layout
    // and writes the samples itself (null: the plain copies, then the
    // one-line writer).
    PXHScale8Fn vfirst_hscale8_luma, vfirst_hscale8_chroma;
    int16_t *vfirst_hfilter_luma, *vfirst_hfilter_chroma;
    int32_t *vfirst_hfilter_luma_pos, *vfirst_hfilter_chroma_pos;
    int16_t *vfirst_lines;
    int vfirst_line_stride;
    const uint8_t **vfirst_taps;

    // Main loop state: next output line, last luma and chroma source lines
    // in the ring (-1 = none).
    int dst_y;
    int last_in_luma;
    int last_in_chroma;
    // Band entry: 1 top-down, -1 bottom-up, 0 no picture in progress.
    int slice_dir;
    int cpu_flags;
};

// ------------------------------------------------------- slices and stages

struct PXSlicePlane {
    int available_lines;
    int first_line;
    int line_count;
    uint8_t **line;
    uint8_t **scratch;
};

struct PXSlice {
    int width;
    int h_chr_shift;
    int v_chr_shift;
    int is_ring;
    int owns_lines;
    int format;
    PXSlicePlane plane[4];
};

typedef int (*PXStageProcessFn)(PXScaler *c, PXLineStage *stage, int y0, int n);

struct PXLineStage {
    PXSlice *src;
    PXSlice *dst;
    int alpha;
    void *instance;
    PXStageProcessFn process;
};

int pxs_init_line_stages(PXScaler *c);
int pxs_free_line_stages(PXScaler *c);
int pxs_slice_alloc_lines(PXSlice *s, int line_size, int width);
void pxs_slice_free_lines(PXSlice *s);
int pxs_slice_rotate(PXSlice *s, int last_luma, int last_chroma);
int pxs_slice_init_from_planes(PXSlice *s, uint8_t *const planes[4], const int strides[4],
                               int width, int luma_y, int luma_h, int chroma_y, int chroma_h,
                               int relative);
int pxs_init_gamma_stage(PXLineStage *st, PXSlice *s, uint16_t *table);
int pxs_init_luma_convert_stage(PXLineStage *st, PXSlice *in, PXSlice *out, uint32_t *palette);
int pxs_init_luma_hscale_stage(PXLineStage *st, PXSlice *in, PXSlice *out, int16_t *coeffs,
                               int32_t *pos, int filter_size, int xinc);
int pxs_init_chroma_convert_stage(PXLineStage *st, PXSlice *in, PXSlice *out, uint32_t *palette);
int pxs_init_chroma_hscale_stage(PXLineStage *st, PXSlice *in, PXSlice *out, int16_t *coeffs,
                                 int32_t *pos, int filter_size, int xinc);
int pxs_init_chroma_none_stage(PXLineStage *st, PXSlice *in, PXSlice *out);
int pxs_init_vscale_stages(PXScaler *c, PXLineStage *first, PXSlice *ring, PXSlice *dst);
void pxs_set_vscale_writers(PXScaler *c, PXPlaneWriter1 plane_1, PXPlaneWriterX plane_x,
                            PXChromaWriterX chroma_x, PXPackedWriter1 packed_1,
                            PXPackedWriter2 packed_2, PXPackedWriterX packed_x,
                            PXAnyWriterX any_x, int use_simd);
// 1 for planar YUV destinations (planar, not RGB, two or more components),
// for gray ones as the chain sorts them.
int pxs_is_planar_yuv(int pix_fmt);

// Reader and writer selection.
void pxs_init_input_funcs(PXScaler *c, PXPackedReaderFn *luma, PXPackedReaderFn *alpha,
                          PXPackedChromaReaderFn *chroma, PXPlanarReaderFn *planar_luma,
                          PXPlanarReaderFn *planar_alpha, PXPlanarChromaReaderFn *planar_chroma);
// 1 when the source is one whose readers are installed or that needs none.
int pxs_input_is_readable(int pix_fmt);
// 1 when some reader family holds the source.
int pxs_source_has_readers(int pix_fmt);
void pxs_init_output_funcs(PXScaler *c, PXPlaneWriter1 *plane_1, PXPlaneWriterX *plane_x,
                           PXChromaWriterX *chroma_x, PXPackedWriter1 *packed_1,
                           PXPackedWriter2 *packed_2, PXPackedWriterX *packed_x,
                           PXAnyWriterX *any_x);
void pxs_init_scale_funcs(PXScaler *c);

// Initialisation, main loop and band entry.
int pxs_init_context(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter);
int pxs_init_single_context(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter);
int pxs_scale_loop(PXScaler *c, const uint8_t *const src[4], const int src_stride[4], int y0,
                   int h, uint8_t *const dst[4], const int dst_stride[4], int d0, int dh);
// The vertical-first order: whether it serves c's formats and flags and
// costs less than the horizontal-first one (pass_order.cpp); its set-up
// (banks in the plain layout, kernels, lines; 0 or a negative error code)
// and its loop over the output lines d0 .. d0 + dh - 1 of a whole source
// picture (vertical_first.cpp).
int pxs_pass_order_vertical_first(const PXScaler *c);
// For tests and benchmarks that time or check both orders: 0 (the cost
// chooses), 1 horizontal-first, 2 vertical-first wherever it serves the
// formats; read when a context is set up.
extern int pxs_pass_order_forced;
int pxs_vertical_first_setup(PXScaler *c);
void pxs_vertical_first_free(PXScaler *c);
int pxs_scale_loop_vertical_first(PXScaler *c, const uint8_t *const src[4],
                                  const int src_stride[4], uint8_t *const dst[4],
                                  const int dst_stride[4], int d0, int dh);
// The portable vertical filter of 8-bit rows (PXVRowsFn) and the portable
// horizontal scaler of 14-bit lines to 15-bit ones.
void pxs_vscale_rows_8(int16_t *dst, int w, const uint8_t *const *rows, const int16_t *coeffs,
                       int n, int shift, int max);
void pxs_hscale_14_to_15(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size);
void pxs_vscale_rows_8_to_8(uint8_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n);
// pxs_hscale_14_to_15 and the one-line writer's rounding in one (plain
// layout): the portable twin of the PXHScale8Fn members.
void pxs_hscale_14_to_8(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                        const int32_t *pos, int n);
int pxs_scale_internal(PXScaler *c, const uint8_t *const src[4], const int src_stride[4], int y0,
                       int h, uint8_t *const dst[4], const int dst_stride[4], int d0, int dh);
void pxs_update_palette(PXScaler *c, const uint32_t *pal);
void pxs_clear_absent_planes(const uint8_t *planes[4], int pix_fmt);
void pxs_slice_thread_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int nb_threads);

// The ordered-dither rows of the main loop: a flat row of 64s, then nine
// rows of the 8x8 matrix (the last repeats the first).
extern const uint8_t pxs_main_dither[10][8];

// --------------------------------------------------------------- functions

int pxs_handle_formats(PXScaler *c);
int pxs_init_xyz_tables(PXScaler *c);
int pxs_range_add(PXRangeList *r, unsigned start, unsigned len);

// Filter bank of one direction and plane; see filter.cpp.
int initFilter(int16_t **out_filter, int32_t **filter_pos, int *out_filter_size, int xinc,
               int src_w, int dst_w, int filter_align, int one, int flags, int cpu_flags,
               const PXVector *src_filter, const PXVector *dst_filter, const double param[2],
               int src_pos, int dst_pos);
// Position of a chroma bank (1/256 sample of the chroma plane) from a
// chroma position option and the subsampling shift of that direction.
int pxs_chroma_filter_pos(int chr_pos, int shift);
int pxs_shuffle_filter_coefficients(PXScaler *c, int32_t *filter_pos, int filter_size,
                                    int16_t *filter, int dst_w);

// Portable line kernels.
void pxs_hscale_8_to_15(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                        const int16_t *filter, const int32_t *filter_pos, int filter_size);
void pxs_hscale_8_to_19(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                        const int16_t *filter, const int32_t *filter_pos, int filter_size);
// The same for an identity bank (the filter is not read).
void pxs_hscale_8_to_15_copy(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                             const int16_t *filter, const int32_t *filter_pos, int filter_size);
void pxs_hscale_8_to_19_copy(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                             const int16_t *filter, const int32_t *filter_pos, int filter_size);
// Whether a horizontal bank of `dst_w` rows over `src_w` samples is the
// identity: each row's taps put 1 << 14 on its own sample and 0 elsewhere.
bool pxs_hfilter_is_identity(const int16_t *filter, const int32_t *pos, int filter_size,
                             int src_w, int dst_w);
void pxs_hscale_16_to_15(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size);
void pxs_hscale_16_to_19(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size);
void pxs_luma_range_to_full(int16_t *dst, int width, uint32_t mul, int64_t offset);
void pxs_luma_range_from_full(int16_t *dst, int width, uint32_t mul, int64_t offset);
void pxs_chroma_range_to_full(int16_t *u, int16_t *v, int width, uint32_t mul, int64_t offset);
void pxs_chroma_range_from_full(int16_t *u, int16_t *v, int width, uint32_t mul, int64_t offset);
void pxs_luma_range_to_full_19(int16_t *dst, int width, uint32_t mul, int64_t offset);
void pxs_luma_range_from_full_19(int16_t *dst, int width, uint32_t mul, int64_t offset);
void pxs_chroma_range_to_full_19(int16_t *u, int16_t *v, int width, uint32_t mul, int64_t offset);
void pxs_chroma_range_from_full_19(int16_t *u, int16_t *v, int width, uint32_t mul,
                                   int64_t offset);
void pxs_hscale_fast_bilinear_luma(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                                   int src_w, int xinc);
void pxs_hscale_fast_bilinear_chroma(const PXScaler *c, int16_t *dst1, int16_t *dst2, int dst_w,
                                     const uint8_t *src1, const uint8_t *src2, int src_w,
                                     int xinc);
void pxs_xyz12_to_rgb48(const PXScaler *c, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                        ptrdiff_t src_stride, int w, int h);
void pxs_rgb48_to_xyz12(const PXScaler *c, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                        ptrdiff_t src_stride, int w, int h);
int pxs_alpha_blend_away(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[]);
void pxs_init_xyz_converters(PXScaler *c);

// Same-size converters.  The selector stores the converter of a format
// pair in convert_unscaled (none when the scaling path must run) and may
// raise dst_slice_align; it always ends by setting the XYZ slots.  -22
// for a Bayer source with no conversion to the destination (logged).
int pxs_get_unscaled_converter(PXScaler *c);
// Copies src_slice_h lines of len bytes into dst from line src_slice_y.
void plane_slice_copy(const uint8_t *src, int src_stride, int src_slice_y, int src_slice_h,
                      int len, uint8_t *dst, int dst_stride);
int planar_copy_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                          int src_slice_y, int src_slice_h, uint8_t *const dst[],
                          const int dst_stride[]);
int packed_copy_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                          int src_slice_y, int src_slice_h, uint8_t *const dst[],
                          const int dst_stride[]);
int yuv420p_to_nv12_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[]);
int yuv444p_to_nv24_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[]);
int nv12_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[]);
int nv24_to_yuv444p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[]);
int nv24_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[]);
int planar_rgb_alpha_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                               int src_slice_y, int src_slice_h, uint8_t *const dst[],
                               const int dst_stride[]);
int yuv410p_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv420p_to_yuyv422_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv420p_to_uyvy422_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv422p_to_yuyv422_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv422p_to_uyvy422_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuyv422_to_yuv422p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int uyvy422_to_yuv422p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuyv422_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int uyvy422_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int bgr24_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv420p_to_p01x_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
int yuv420p16_to_p01x_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
    int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
// 255 over src_w bytes of each slice line of plane 3, when that plane is given.
void pxs_unscaled_alpha_fill(const PXScaler *c, uint8_t *const dst[], const int dst_stride[], int y,
                             int h);

// Colour-space details.
void pxs_init_range_convert(PXScaler *c);
int pxs_is_rgb_like_format(int pix_fmt);
// The nine RGB-to-YUV coefficients of a destination matrix row (Q15),
// then the 280 slots.
void pxs_fill_rgb_to_yuv(PXScaler *c, const int table[4]);
// The 280 slots (from byte 64 of the table) from the nine coefficients at
// its start.
void pxs_fill_rgb_to_yuv_slots(int32_t table[PXS_RGB2YUV_WORDS + PXS_RGB2YUV_SLOTS / 2]);

// Fast-bilinear planner: the code size in bytes (buffers may be null).
int pxs_init_fast_bilinear_code(int dst_w, int xinc, uint8_t *code, int16_t *weights,
                                int32_t *positions, int splits);

// Format tests used inside the library.
int pxs_is_gray(int pix_fmt);
int pxs_is_yuv(int pix_fmt);
int pxs_is_float(int pix_fmt);
int pxs_is_be(int pix_fmt);
int pxs_is_mono(int pix_fmt);
int pxs_is_pal8_like(int pix_fmt);
// pal8 or the alpha flag.
int pxs_has_alpha(int pix_fmt);
// Planar YUV whose two chroma components share one plane (nv12 and kin).
int pxs_is_semi_planar_yuv(const NXPixFmtDescriptor *d);
// Every component in the high bits of its word (p010 and kin); never a
// bitstream or hardware format.
int pxs_is_high_bit_aligned(const NXPixFmtDescriptor *d);
// Sources read through a 256-entry palette: gray, pal8 and the 8-bit RGB
// codes.
int pxs_is_palette_source(int pix_fmt);
// Plans both regions and their tables into the context (ordinary memory).
int pxs_init_fast_bilinear_tables(PXScaler *c);

// 1 when the format implies full range (a deprecated full-range YUV id is
// rewritten to its plain twin), else 0.
int pxs_fix_deprecated_format(int *format);
// 65,536 entries of 65535 x (i / 65535)^power, truncated; null on failure.
uint16_t *pxs_alloc_gamma_table(double power);

// Dither rows of the 8-bit planar writers: the ordered 8x8 matrix (even
// values 0..126) and a row that rounds.
extern const uint8_t pxs_dither_8x8_0to126[8][8];
extern const uint8_t pxs_dither_round_row[8];
// Ordered dither of the table-driven packed RGB writers; the last row of
// each repeats the first.
extern const uint8_t pxs_dither_2x2_0to6[3][8];
extern const uint8_t pxs_dither_2x2_0to3[3][8];
extern const uint8_t pxs_dither_4x4_0to15[5][8];
extern const uint8_t pxs_dither_8x8_0to31[9][8];
extern const uint8_t pxs_dither_8x8_0to72[9][8];
extern const uint8_t pxs_dither_8x8_0to217[9][8];
