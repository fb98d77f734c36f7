// The YUV-to-RGB lookup tables and Q13 coefficients of an RGB destination.
#pragma once

#include "libpxscale/pxscale_internal.h"

// Entries of each chroma-indexed array: chroma -512 .. 767, saturating.
#define PXS_YUV2RGB_ENTRIES (256 + 2 * 512)

// Builds c->yuv2rgb for c->dst_format / c->dst_bpp from a matrix row (red
// from V, blue from U, green from U, green from V; 16.16), the source range
// and the picture adjustments (16.16; 0, 65536, 65536 are neutral).
// Returns 0, NXERROR(ENOMEM) (the previous tables stay in place) or
// NXERROR(EINVAL) for a depth without tables (the tables are then empty).
int pxs_yuv2rgb_init_tables(PXScaler *c, const int row[4], int full_range, int brightness,
                            int contrast, int saturation);
