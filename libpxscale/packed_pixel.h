// Process-wide table of the packed-pixel primitives: portable versions,
// which SIMD versions may replace for the running processor.  Filled once
// by pxs_init_packed_pixel_funcs before the first context is initialised;
// read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// U and V planes each go with their own stride.
typedef void (*PXPlanarToPackedFn)(const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                   uint8_t *dst, int width, int height, int luma_stride,
                                   int u_stride, int v_stride, int dst_stride);
// The three destinations come first and the source fourth, the reverse of PXPlanarToPackedFn, and
// the strides follow the same order. All sizes and strides are plain ints, so a misplaced one
// compiles unnoticed.
typedef void (*PXPackedToPlanarFn)(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src,
                                   int width, int height, int luma_stride, int u_stride,
                                   int v_stride, int src_stride);
// Both sources precede the destination, and the strides keep that order: a, b, dst.
typedef void (*PXInterleaveFn)(const uint8_t *a, const uint8_t *b, uint8_t *dst, int width,
                               int height, int a_stride, int b_stride, int dst_stride);
// Here the source and its stride lead, so the argument order is not that of PXInterleaveFn with
// the roles exchanged in place.
typedef void (*PXDeinterleaveFn)(const uint8_t *src, uint8_t *a, uint8_t *b, int width,
                                 int height, int src_stride, int a_stride, int b_stride);
// Writes 2 x src_height lines of min(2 x src_width, dst_width) samples
// (a destination line may be one sample short of twice the source).
typedef void (*PXUpsample2xFn)(const uint8_t *src, uint8_t *dst, int src_width, int src_height,
                               int src_stride, int dst_stride, int dst_width);
// The source pointer is first but its stride comes after those of the planes. The coefficients
// arrive with each call, so the shared table holds no colour matrix; the type does not tell how
// many entries are read.
typedef void (*PXRgb24ToYuv420pFn)(const uint8_t *src, uint8_t *y, uint8_t *u, uint8_t *v,
                                   int width, int height, int luma_stride, int u_stride,
                                   int v_stride, int src_stride, const int32_t *coeffs);

// One run of packed pixels: source, destination, source length in bytes
// (a whole number of source pixels).
typedef void (*PXPackedRgbFunc)(const uint8_t *src, uint8_t *dst, int src_len);

// Plain function pointers with no context argument, so one filled instance serves the whole
// process. A new member needs an assignment in one of the portable fill functions, or it stays
// null wherever no x86 version is installed.
struct PXPackedPixelFuncs {
    // Both members share a type, but the chroma planes differ in height: for a 16 x 8 picture
    // 4:2:2 has 8 x 8 chroma planes and 4:2:0 has 8 x 4.
    PXPackedToPlanarFn yuyv422_to_yuv422p, yuyv422_to_yuv420p;
    // UYVY has a chroma byte first in each group of four where YUYV has luma first, so calling the
    // wrong pair compiles and mixes luma with chroma.
    PXPackedToPlanarFn uyvy422_to_yuv422p, uyvy422_to_yuv420p;
    // pxs_fill_packed_rgb_portable leaves this member and the other YUV and plane members alone;
    // they depend on the other fill steps.
    PXDeinterleaveFn deinterleave_bytes;
    PXInterleaveFn interleave_bytes;
    // A 5 x 3 source with dst_width 9 gives 6 lines of min(10, 9) = 9 samples.
    PXUpsample2xFn upsample_plane_2x;
    PXRgb24ToYuv420pFn rgb24_to_yuv420p;
    PXPlanarToPackedFn yuv422p_to_uyvy422, yuv422p_to_yuyv422;
    PXPlanarToPackedFn yuv420p_to_uyvy422, yuv420p_to_yuyv422;
    // Digit k of the name is the source byte that lands in destination byte k: reorder32_2130
    // turns 10, 20, 30, 40 into 30, 20, 40, 10.
    PXPackedRgbFunc reorder32_1203, reorder32_2130, reorder32_2013, reorder32_3102,
        reorder32_3210, reorder32_3012, reorder32_1230, reorder32_2103, reorder32_0321;
    // Lengths count source bytes, so the destination size has to be worked out per member: 8 bytes
    // through rgb_15_to_32 are 4 pixels and fill 16 bytes, while rgb_15_to_16 writes 8.
    PXPackedRgbFunc rgb_15_to_32, rgb_15_to_16, rgb_16_to_15, rgb_16_to_32;
    // The swap members put source byte 2 in the low five bits of the word; the others put byte 0
    // there.
    PXPackedRgbFunc rgb_24_to_15_swap, rgb_24_to_16_swap, rgb_32_to_15, rgb_32_to_16;
    PXPackedRgbFunc rgb_15_to_24, rgb_16_to_24, rgb_24_to_15, rgb_24_to_16;
    // rgb_24_to_32 appends a byte of 255 to each pixel and rgb_32_to_24 drops the fourth byte, so
    // going to 24 bits and back loses the original alpha.
    PXPackedRgbFunc reorder24_210, rgb_24_to_32, rgb_32_to_15_swap, rgb_32_to_16_swap,
        rgb_32_to_24;
};

// The table; complete once pxs_init_packed_pixel_funcs has returned 0.
extern PXPackedPixelFuncs pxs_packed_pixel;

// Fills the table once per process (later calls wait for the first and
// return at once); 0, or a negative error when the once-control fails.
int pxs_init_packed_pixel_funcs();

// The portable versions.
void pxs_fill_packed_pixel_portable(PXPackedPixelFuncs *t);
// Assigns the 26 PXPackedRgbFunc members and nothing else. It has to run before the x86 step,
// since it would overwrite any SIMD choice already made.
void pxs_fill_packed_rgb_portable(PXPackedPixelFuncs *t);
// The x86 versions the CPU flags allow (the last step of the table's
// filling).
void pxs_init_packed_pixel_x86(PXPackedPixelFuncs *t);
// Portable YUV packing primitives of the table (the SIMD versions finish
// their rows with them).
void pxs_yuyv422_to_yuv422p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss);
// The signature equals PXPackedToPlanarFn, so the function can sit in the table as it is; a change
// to one has to be made in both.
void pxs_yuyv422_to_yuv420p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss);
void pxs_uyvy422_to_yuv422p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss);
void pxs_uyvy422_to_yuv420p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss);
// The last parameter is the destination stride here, whereas in the packed-to-planar functions
// above the last is the source stride.
void pxs_yuv422p_to_uyvy422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds);
void pxs_yuv422p_to_yuyv422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds);
void pxs_yuv420p_to_uyvy422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds);
void pxs_yuv420p_to_yuyv422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds);
void pxs_interleave_bytes_c(const uint8_t *a, const uint8_t *b, uint8_t *dst, int w, int h,
                            int as, int bs, int ds);
void pxs_deinterleave_bytes_c(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h, int ss,
                              int as, int bs);
// The portable packed RGB primitives (26 of them also sit in the table;
// users call those through it).
void reorder24_210(const uint8_t *src, uint8_t *dst, int src_len);
// Byte 0 stays and the other three are reversed: 10, 20, 30, 40 becomes 10, 40, 30, 20.
void reorder32_0321(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_2103(const uint8_t *src, uint8_t *dst, int src_len);
// Moves the first byte to the end; reorder32_3012 rotates the other way and undoes it.
void reorder32_1230(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_3012(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_3210(const uint8_t *src, uint8_t *dst, int src_len);
// Undoes reorder32_2130, as reorder32_2013 undoes reorder32_1203; the remaining four-byte orders,
// apart from the two rotations, are their own inverses.
void reorder32_3102(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_2013(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_2130(const uint8_t *src, uint8_t *dst, int src_len);
void reorder32_1203(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_24_to_32(const uint8_t *src, uint8_t *dst, int src_len);
// This and the other functions without a table member are called directly, so they run the
// portable code on every processor.
void rgb_24_to_32_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_24(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_24_swap(const uint8_t *src, uint8_t *dst, int src_len);
// Low bits are cut off, not rounded or dithered: a byte of 7 becomes 0 in a five-bit field.
void rgb_24_to_16(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_24_to_16_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_24_to_15(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_24_to_15_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_16(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_16_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_15(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_32_to_15_swap(const uint8_t *src, uint8_t *dst, int src_len);
// Needs a destination of 3/2 the source length in a separate buffer, because output overtakes the
// words still to be read.
void rgb_15_to_24(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_to_24_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_24(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_24_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_to_32(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_to_32_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_32(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_32_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_to_16(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_15(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_to_16_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_to_15_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_16_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_15_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_12_to_15(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_12_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_swap_bswap(const uint8_t *src, uint8_t *dst, int src_len);
// The fourth sample of each pixel is discarded: 16 source bytes give 12.
void rgb_64_to_48(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_64_to_48_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_64_to_48_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_64_to_48_swap_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_to_64(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_to_64_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_to_64_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_48_to_64_swap_bswap(const uint8_t *src, uint8_t *dst, int src_len);
// Without swap the field in bits 20 to 29 is written first; the swap versions start with the
// lowest field.
void rgb_30_to_48(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_48_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_64(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_64_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_48_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_48_swap_bswap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_64_swap(const uint8_t *src, uint8_t *dst, int src_len);
void rgb_30_to_64_swap_bswap(const uint8_t *src, uint8_t *dst, int src_len);

