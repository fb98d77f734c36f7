// The input readers: per source family, the readers that turn one source
// line into the luma, chroma and alpha lines that the horizontal scaler
// reads. Each family is one template over a layout table; a lookup gives
// the members for a source format (null when the family does not hold it).
#pragma once

#include "libpxscale/pxscale_internal.h"

// Packed RGB of 16, 8 and fewer bits a component: luma, chroma at full
// width and chroma at half width (element i from pixels 2i and 2i+1).
struct PXRgbReaderSet {
    PXPackedReaderFn luma;
    PXPackedChromaReaderFn chroma;
    PXPackedChromaReaderFn chroma_half;
};
const PXRgbReaderSet *pxs_rgb_readers(int src_format);

// YUV sources that the horizontal scaler cannot read as they are: packed
// YUV, semi-planar, big-endian and high-bit-aligned planar YUV and gray.
// Any member may be null (the plane is then read directly, or the format
// has no alpha); alpha is the packed alpha reader of the format.
struct PXYuvReaderSet {
    PXPackedReaderFn luma;
    PXPackedChromaReaderFn chroma;
    PXPackedReaderFn alpha;
};
const PXYuvReaderSet *pxs_yuv_readers(int src_format);

// Alpha of packed RGB, palette and 8-bit RGB code sources, monow/monob and
// ya16: the members a format has (alpha only, for the RGB formats).
const PXYuvReaderSet *pxs_alpha_palette_readers(int src_format);

// Planar GBR(A) of integer components: the planar slots, and for the
// 8-bit formats the half-width chroma reader of the chroma_reader slot.
struct PXGbrReaderSet {
    PXPlanarReaderFn luma;
    PXPlanarChromaReaderFn chroma;
    PXPlanarReaderFn alpha;  // null without an alpha plane
    PXPackedChromaReaderFn chroma_half;  // 8-bit only
};
const PXGbrReaderSet *pxs_gbr_readers(int src_format);

// Floating-point sources (single and half precision, either byte order):
// packed RGB(A), gray and gray-alpha in the packed slots, planar GBR(A) in
// the planar ones. Half-precision readers need the context's half tables as
// their opaque argument.
struct PXFloatReaderSet {
    PXPackedReaderFn luma;
    PXPackedChromaReaderFn chroma;
    PXPackedChromaReaderFn chroma_half;
    PXPackedReaderFn alpha;
    PXPlanarReaderFn planar_luma;
    PXPlanarChromaReaderFn planar_chroma;
    PXPlanarReaderFn planar_alpha;
};
const PXFloatReaderSet *pxs_float_readers(int src_format);

// A float sample as a 16-bit code: x * 65535 in single precision, 0 for
// anything not above 0 (NaN included), at most 65535, rounded to nearest
// even. Clamped before the conversion, so no value is out of range.
uint16_t pxs_float_to_u16_sample(float x);
