// Same-size converters of palette-indexed sources to packed and planar
// RGB, of 8-bit gray to and from single-precision float gray, and of
// formats that differ only in byte order.
#pragma once

#include "libpxscale/pxscale_internal.h"

int palette_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[]);
int palette_to_planar_rgb_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[]);
int gray_to_float_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                            int src_slice_y, int src_slice_h, uint8_t *const dst[],
                            const int dst_stride[]);
int float_to_gray_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                            int src_slice_y, int src_slice_h, uint8_t *const dst[],
                            const int dst_stride[]);
// Every 16-bit (32-bit) sample of every plane byte-swapped; only the
// visible samples of a line, never the padding up to the stride.
int byteswap16_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[]);
int byteswap32_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[]);
