// The lookup object that applies a colour mapping to rgba64le pixels: one
// static 65^3 table, or, for sources with scene luminance, an input table,
// a per-frame tone table and a 129x129x65 output table.
#pragma once

#include <cstdint>

#include "libnxutil/pixfmt.h"
#include "libpxscale/cms.h"
#include "libpxscale/format.h"

#define PXS_LUT3D_SIZE 65
#define PXS_LUT3D_TONE_SIZE 257
#define PXS_LUT3D_CHROMA_SIZE 129
#define PXS_LUT3D_INTENSITY_SIZE 65

struct PXLut3D {
    PXColorMapParams params;
    uint8_t dynamic;
    uint16_t table_a[PXS_LUT3D_SIZE * PXS_LUT3D_SIZE * PXS_LUT3D_SIZE][3];
    uint16_t table_b[PXS_LUT3D_CHROMA_SIZE * PXS_LUT3D_CHROMA_SIZE * PXS_LUT3D_INTENSITY_SIZE][3];
    uint16_t tone[PXS_LUT3D_TONE_SIZE][2];
};

// A new object (static form), or null when memory is short.
PXLut3D *pxs_lut3d_create(void);
// Frees *lut (null allowed) and clears the pointer.
void pxs_lut3d_destroy(PXLut3D **lut);
// 1 only for rgba64le, on either side.
int pxs_lut3d_format_ok(NXPixelFormat format, int output);
// The format the caller converts to before the lookup (output 0) or from
// after it (output 1).
NXPixelFormat pxs_lut3d_pixel_format(int output, const PXFormat *fmt);
// Fills the tables for `params`; -22 for formats other than rgba64le, or
// the error of the table filling.
int pxs_lut3d_build(PXLut3D *lut, NXPixelFormat src_format, NXPixelFormat dst_format,
                    const PXColorMapParams *params);
// Takes the source's new scene peak and average and refreshes the tone
// table (dynamic form only; null props does nothing). Must finish before
// the frame's slices run.
void pxs_lut3d_set_scene(PXLut3D *lut, const PXColorProps *props);
// Maps `lines` lines of `width` rgba64le pixels; alpha is copied.
void pxs_lut3d_apply(const PXLut3D *lut, const uint8_t *src, int src_stride, uint8_t *dst,
                     int dst_stride, int width, int lines);
