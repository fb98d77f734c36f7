// Encoder-only pixel and coefficient kernels of the video encoder core:
// noise reduction, noise-shaping basis trials, macroblock sums, picture
// shrinking and reference edge extension.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXCodecContext;

using KRShrinkFunc = void (*)(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                              ptrdiff_t src_linesize, int width, int height);

struct KRMPVEncDSPFuncs {
    void (*denoise_block)(int16_t *block, int32_t *error_sum, const uint16_t *offset);
    int (*try_basis)(const int16_t *rem, const int16_t *weight, const int16_t *basis, int scale);
    void (*add_basis)(int16_t *rem, const int16_t *basis, int scale);
    int (*pixel_sum)(const uint8_t *pix, ptrdiff_t line_size);
    int (*pixel_norm)(const uint8_t *pix, ptrdiff_t line_size);
    // [0] by 1 (copy), [1] by 2, [2] by 4, [3] by 8; width and height are
    // those of the destination.
    KRShrinkFunc shrink[4];
    // sides: bit 0 top, bit 1 bottom; edge width w is 16, 8 or 4.
    void (*draw_edges)(uint8_t *buf, ptrdiff_t wrap, int width, int height, int w, int h,
                       int sides);
};

#define KR_EDGE_TOP    1
#define KR_EDGE_BOTTOM 2

void kr_mpv_encdsp_setup(KRMPVEncDSPFuncs *c, const NXCodecContext *avctx);
void kr_mpv_encdsp_setup_x86(KRMPVEncDSPFuncs *c, const NXCodecContext *avctx);

void kr_encdsp_denoise_block(int16_t *block, int32_t *error_sum, const uint16_t *offset);
int kr_encdsp_try_basis(const int16_t *rem, const int16_t *weight, const int16_t *basis,
                        int scale);
void kr_encdsp_add_basis(int16_t *rem, const int16_t *basis, int scale);
int kr_encdsp_pixel_sum16(const uint8_t *pix, ptrdiff_t line_size);
int kr_encdsp_pixel_norm16(const uint8_t *pix, ptrdiff_t line_size);
void kr_encdsp_shrink1(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height);
void kr_encdsp_shrink2(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height);
void kr_encdsp_shrink4(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height);
void kr_encdsp_shrink8(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height);
void kr_encdsp_draw_edges(uint8_t *buf, ptrdiff_t wrap, int width, int height, int w, int h,
                          int sides);
