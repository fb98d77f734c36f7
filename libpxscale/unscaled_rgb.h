// Same-size converters between RGB layouts: packed RGB pairs, packed to
// and from 8-bit planar RGB, and planar RGB of 9 to 16 bits to and from
// 16-bit and 10-bit packed RGB.
#pragma once

#include "libpxscale/packed_pixel.h"
#include "libpxscale/pxscale_internal.h"

// The packed-pixel primitive that turns the context's source pixels into
// its destination pixels, or null when no single primitive does.
PXPackedRgbFunc find_rgb_conversion(const PXScaler *c);

int rgb_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[]);

int rgb_to_planar_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                const int dst_stride[]);
int rgb_to_planar_rgba_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                 const int dst_stride[]);
int planar_rgb_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                const int dst_stride[]);
int planar_rgba_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                 const int dst_stride[]);

int planar_rgb16_to_rgb16_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[]);
int rgb16_to_planar_rgb16_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[]);
