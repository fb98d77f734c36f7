// Packed YUV writers (4:2:2 pairs and 4:4:4 pixels of 8 to 16 bits), and
// the gray-with-alpha and 1-bit writers. The selector takes the set of a
// destination; members the format lacks are null.
#pragma once

#include "libpxscale/output_rgb.h"

const PXPackedWriterSet *pxs_packed_yuv_writers(int dst_format);
// ya8, ya16le, ya16be: gray from the luma lines, alpha from the alpha
// lines when given, else opaque.
const PXPackedWriterSet *pxs_gray_alpha_writers(int dst_format);
// monow and monob: ordered dither, or error diffusion through the
// context's first error line (such a context runs on one thread).
const PXPackedWriterSet *pxs_mono_writers(int dst_format);
