// Same-size converters from 8-bit planar YUV (yuv420p, yuva420p, yuv422p)
// to packed and planar RGB through the YUV-to-RGB lookup tables, and the
// chooser that picks one for a context.
#pragma once

#include "libpxscale/pxscale_internal.h"

// How the chroma lines serve the luma lines: one line for a pair (4:2:0)
// or one line each (4:2:2).
enum class PXYuvSampling { S420, S422 };

// What a pixel is made of in the destination.
enum class PXYuvRgbKind {
    Mono,      // 1 bit per pixel, luma only
    Rgb48,     // six bytes r r g g b b
    Bgr48,     // six bytes b b g g r r
    Rgb32,     // one 32-bit word
    Rgb24,     // three bytes r g b
    Bgr24,     // three bytes b g r
    Gbrp,      // one byte in each of three planes
    Rgb16,     // 16-bit words with their own dithers
    Rgb15,
    Rgb12,
    Rgb8,      // one byte
    Rgb4,      // two pixels per byte
    Rgb4Byte,  // one 4-bit pixel per byte
};

// Where a source alpha sample goes in a 32-bit word: nowhere, bits 24-31
// or bits 0-7.
enum class PXYuvAlpha { None, High, Low };

// The one converter body; every member below is an instance of it.
template <PXYuvSampling S, PXYuvRgbKind K, PXYuvAlpha A>
int pxs_yuv2rgb_convert(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                        int src_slice_y, int src_slice_h, uint8_t *const dst[],
                        const int dst_stride[]);

#define PXS_YUV2RGB_MEMBER(name, s, k, a)                                                   \
    inline constexpr PXConvertUnscaledFn name =                                             \
        pxs_yuv2rgb_convert<PXYuvSampling::s, PXYuvRgbKind::k, PXYuvAlpha::a>

PXS_YUV2RGB_MEMBER(yuv_to_monob_converter, S420, Mono, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb48_converter, S420, Rgb48, None);
PXS_YUV2RGB_MEMBER(yuv420_to_bgr48_converter, S420, Bgr48, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb32_converter, S420, Rgb32, None);
PXS_YUV2RGB_MEMBER(yuva420_to_rgba32_converter, S420, Rgb32, High);
PXS_YUV2RGB_MEMBER(yuva420_to_argb32_converter, S420, Rgb32, Low);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb24_converter, S420, Rgb24, None);
PXS_YUV2RGB_MEMBER(yuv420_to_bgr24_converter, S420, Bgr24, None);
PXS_YUV2RGB_MEMBER(yuv420_to_gbrp_converter, S420, Gbrp, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb16_converter, S420, Rgb16, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb15_converter, S420, Rgb15, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb12_converter, S420, Rgb12, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb8_converter, S420, Rgb8, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb4_converter, S420, Rgb4, None);
PXS_YUV2RGB_MEMBER(yuv420_to_rgb4_byte_converter, S420, Rgb4Byte, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb48_converter, S422, Rgb48, None);
PXS_YUV2RGB_MEMBER(yuv422_to_bgr48_converter, S422, Bgr48, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb32_converter, S422, Rgb32, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb24_converter, S422, Rgb24, None);
PXS_YUV2RGB_MEMBER(yuv422_to_bgr24_converter, S422, Bgr24, None);
PXS_YUV2RGB_MEMBER(yuv422_to_gbrp_converter, S422, Gbrp, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb16_converter, S422, Rgb16, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb15_converter, S422, Rgb15, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb12_converter, S422, Rgb12, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb8_converter, S422, Rgb8, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb4_converter, S422, Rgb4, None);
PXS_YUV2RGB_MEMBER(yuv422_to_rgb4_byte_converter, S422, Rgb4Byte, None);

#undef PXS_YUV2RGB_MEMBER

// The SIMD converter for the context's source and destination where the
// CPU has one; else the portable member, or null, after a verbose note
// that no accelerated converter exists. Null too when the context holds
// no lookup tables.
PXConvertUnscaledFn pxs_yuv2rgb_get_converter(PXScaler *c);
