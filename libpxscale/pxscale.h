// The scaler's public entry points: the context and its options, the
// filter vectors callers may hand to initialisation, colour-space details,
// the support tests and the library getters.
#pragma once

#include <cstdint>

#include "libnxutil/pixfmt.h"

struct NXClass;
struct PXScaler;

// Algorithm bits of the `pxs_flags` option; exactly one may be set.
#define PXS_FAST_BILINEAR 0x1
#define PXS_BILINEAR      0x2
#define PXS_BICUBIC       0x4
#define PXS_X             0x8
#define PXS_POINT         0x10
#define PXS_AREA          0x20
#define PXS_BICUBLIN      0x40
#define PXS_GAUSS         0x80
#define PXS_SINC          0x100
#define PXS_LANCZOS       0x200
#define PXS_SPLINE        0x400
#define PXS_ALGORITHM_MASK 0x7ff
// Behaviour bits.
#define PXS_STRICT          0x800
#define PXS_PRINT_INFO      0x1000
#define PXS_FULL_CHR_H_INT  0x2000
#define PXS_FULL_CHR_H_INP  0x4000
#define PXS_ACCURATE_RND    0x40000
#define PXS_BITEXACT        0x80000
#define PXS_UNSTABLE        0x100000
#define PXS_ERROR_DIFFUSION 0x800000

// Values of the `pxs_dither` option.
enum PXScaleDither {
    PXS_DITHER_NONE = 0,
    PXS_DITHER_AUTO,
    PXS_DITHER_BAYER,
    PXS_DITHER_ED,
    PXS_DITHER_A_DITHER,
    PXS_DITHER_X_DITHER,
};

// Values of the `alphablend` option.
enum PXAlphaBlendMode {
    PXS_ALPHA_BLEND_NONE = 0,
    PXS_ALPHA_BLEND_UNIFORM,
    PXS_ALPHA_BLEND_CHECKERBOARD,
};

// Values of the `intent` option.
enum PXColorIntent {
    PXS_INTENT_PERCEPTUAL = 0,
    PXS_INTENT_RELATIVE_COLORIMETRIC,
    PXS_INTENT_SATURATION,
    PXS_INTENT_ABSOLUTE_COLORIMETRIC,
};

// Marks a scaler parameter that was not set: the algorithm's default.
#define PXS_PARAM_DEFAULT 123456.0
// Marks a chroma position that was not set.
#define PXS_CHR_POS_UNSET -513

// The scaler class ("PXScaler").
const NXClass *pxs_get_class(void);
unsigned pxs_version(void);
const char *pxs_configuration(void);
const char *pxs_license(void);

// A context with every option at its default, or null.
PXScaler *pxs_alloc_context(void);
// Frees *c and everything it owns (null allowed) and clears the pointer.
void pxs_free_context(PXScaler **c);

// One filter vector: `length` coefficients.
struct PXVector {
    double *coeff;
    int length;
};

// Optional extra filters for initialisation; a null member means none.
struct PXFilter {
    PXVector *lum_h;
    PXVector *lum_v;
    PXVector *chr_h;
    PXVector *chr_v;
};

PXVector *pxs_alloc_vec(int length);
PXVector *pxs_get_gaussian_vec(double variance, double quality);
void pxs_scale_vec(PXVector *a, double scalar);
void pxs_normalize_vec(PXVector *a, double height);
void pxs_shift_vec(PXVector *a, int shift);
void pxs_add_vec(PXVector *a, const PXVector *b);
void pxs_print_vec(const PXVector *a);
void pxs_free_vec(PXVector *a);
void pxs_free_filter(PXFilter *filter);
PXFilter *pxs_get_default_filter(float luma_gblur, float chroma_gblur, float luma_sharpen,
                                 float chroma_sharpen, float chroma_hshift, float chroma_vshift,
                                 int verbose);

// Colour-space details: matrix rows of four 16.16 values (see
// pxs_get_coefficients), ranges (1 = full) and brightness, contrast and
// saturation in 16.16.
int pxs_set_colorspace_details(PXScaler *c, const int inv_table[4], int src_range,
                               const int table[4], int dst_range, int brightness, int contrast,
                               int saturation);
int pxs_get_colorspace_details(PXScaler *c, int **inv_table, int *src_range, int **table,
                               int *dst_range, int *brightness, int *contrast, int *saturation);
// The row of colour-space id `colorspace` (ids 8 and above 10 give id 5's).
const int *pxs_get_coefficients(int colorspace);

// Support tests: 1 when the scaler reads (writes, byte-swaps) the format.
int pxs_is_supported_input(NXPixelFormat pix_fmt);
int pxs_is_supported_output(NXPixelFormat pix_fmt);
int pxs_is_supported_endianness_conversion(NXPixelFormat pix_fmt);

// Initialises a context whose options are set; the filters may be null.
int pxs_init_context(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter);
// Allocates, configures and initialises a context; null on failure.
// `param` points to the two scaler parameters or is null.
PXScaler *pxs_get_context(int src_w, int src_h, NXPixelFormat src_format, int dst_w, int dst_h,
                          NXPixelFormat dst_format, int flags, PXFilter *src_filter,
                          PXFilter *dst_filter, const double *param);
// Returns `c` when it already matches, else a new context (the old one is
// freed); null on failure.
PXScaler *pxs_get_cached_context(PXScaler *c, int src_w, int src_h, NXPixelFormat src_format,
                                 int dst_w, int dst_h, NXPixelFormat dst_format, int flags,
                                 PXFilter *src_filter, PXFilter *dst_filter, const double *param);

// Scales one band of source lines; returns the destination lines written
// or a negative error.
int pxs_scale(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
              int src_slice_h, uint8_t *const dst[], const int dst_stride[]);

// The slice interface for frames.
struct NXFrame;
int pxs_frame_start(PXScaler *c, NXFrame *dst, const NXFrame *src);
void pxs_frame_end(PXScaler *c);
int pxs_send_slice(PXScaler *c, unsigned int slice_start, unsigned int slice_height);
int pxs_receive_slice(PXScaler *c, unsigned int slice_start, unsigned int slice_height);
unsigned int pxs_receive_slice_alignment(const PXScaler *c);

// Converts the whole source frame into dst (a destination without planes
// gets a buffer, or references the source when nothing changes).
int pxs_scale_frame(PXScaler *c, NXFrame *dst, const NXFrame *src);
// Builds or reuses the graphs for the two frames without running them.
int pxs_frame_setup(PXScaler *c, const NXFrame *dst, const NXFrame *src);

struct NXRational;
bool pxs_rational_equal(NXRational a, NXRational b);
