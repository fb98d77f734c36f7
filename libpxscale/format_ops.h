// Translation of a pair of scaler formats into an operation list: the
// memory layout of a format, reading it, decoding its colours to
// normalised RGB, encoding them for the destination and writing it.
#pragma once

#include <cstdint>

#include "libpxscale/format.h"
#include "libpxscale/ops.h"

struct PXScaler;

// The memory layout of one pixel format as the op path sees it.
struct PXFormatLayout {
    uint8_t elems;       // elements read or written per pixel position
    uint8_t frac;        // log2 of pixels per byte below one byte, else 0
    uint8_t packed;      // elements interleaved in one plane
    uint8_t pattern[4];  // bit widths of packed fields, most significant first
    uint8_t swizzle[4];  // memory element i holds logical component swizzle[i]
    int32_t shift;       // how far samples sit above bit 0 of their container
    PXPixelType component_type;
    PXPixelType element_type;
};

// Type of a format's components for the colour steps: u8 or u16 for
// integer depths that round up to 8 or 16 bits, f32 for 32-bit floats,
// none for anything else.
PXPixelType kr_format_component_type(const NXPixFmtDescriptor *desc);

// 0, -22 for a format without descriptor, -95 when the op path cannot
// handle it.
int pxs_format_op_layout(const PXFormat *fmt, PXFormatLayout *layout);

// The four steps, always called in this order on one list. incomplete is
// only ever set to 1.
int pxs_ops_read_format(PXOpList *ops, const PXFormat *fmt);
int pxs_ops_decode_colors(const PXScaler *opts, PXPixelType type, PXOpList *ops,
                          const PXFormat *src, uint8_t *incomplete);
int pxs_ops_encode_colors(const PXScaler *opts, PXPixelType type, PXOpList *ops,
                          const PXFormat *src, const PXFormat *dst, uint8_t *incomplete);
int pxs_ops_write_format(PXOpList *ops, const PXFormat *fmt);
