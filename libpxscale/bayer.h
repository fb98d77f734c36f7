// Same-size demosaicing of the twelve Bayer formats to rgb24, rgb48le and
// yuv420p.
#pragma once

#include "libpxscale/pxscale_internal.h"

// Declares three slice converters with one shared signature: each takes plane pointers and strides
// for both sides, plus the slice's first line and height, and returns an int. They differ only in
// the layout they write.
int bayer_to_rgb24_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[]);
int bayer_to_rgb48_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[]);
int bayer_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                               int src_slice_y, int src_slice_h, uint8_t *const dst[],
                               const int dst_stride[]);
