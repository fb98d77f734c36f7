// The RGB output writers: planar GBR(A), the table-driven packed RGB
// writers with subsampled chroma, the full-chroma packed RGB writers and
// the 48- and 64-bit packed writers. One entry per writer family; the
// selector picks the member for the destination format.
#pragma once

#include "libpxscale/pxscale_internal.h"

// Planar GBR(A): plane 0 green, 1 blue, 2 red, 3 alpha (only written with
// alpha lines; otherwise the scale loop fills it opaque).
extern const PXAnyWriterX pxs_write_gbrpf32_any;  // gbr(a)pf32be/le
extern const PXAnyWriterX pxs_write_gbrp16_any;   // gbr(a)p16be/le
extern const PXAnyWriterX pxs_write_gbrp_any;     // gbrp, gbrap, 9..14 bits
extern const PXAnyWriterX pxs_write_gbrpmsb_any;  // gbrp10msb*, gbrp12msb*

// The three packed kinds of one destination format.
struct PXPackedWriterSet {
    PXPackedWriter1 w1;
    PXPackedWriter2 w2;
    PXPackedWriterX wx;
};

// Table-driven writers (chroma at half width, through c->yuv2rgb tables):
// the set for a destination, or null when the format has none. alpha
// chooses the 32-bit variants that take alpha from the alpha lines.
const PXPackedWriterSet *pxs_table_rgb_writers(int dst_format, int alpha);

// Full-chroma packed RGB writers (one chroma sample per pixel, converted
// with the Q13 coefficients): 32-bit with alpha from the alpha lines or
// opaque, 24-bit, 10-bit, and the one-byte formats with the context's
// dither (none, error diffusion, a_dither, x_dither). Null when the format
// has none.
const PXPackedWriterSet *pxs_full_rgb_writers(int dst_format, int alpha);

// 16-bit-per-component packed RGB writers (rgb48, bgr48, rgba64, bgra64 in
// both byte orders), with chroma at half width (full_chroma 0) or per
// pixel; alpha from the alpha lines or opaque for the 64-bit formats. Null
// when the format has none.
const PXPackedWriterSet *pxs_deep_rgb_writers(int dst_format, int alpha, int full_chroma);
