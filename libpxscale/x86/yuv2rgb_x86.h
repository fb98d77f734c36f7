// The SSSE3 same-size converters from 8-bit planar YUV (yuv420p, yuv422p,
// yuva420p) to packed RGB and gbrp, and their chooser.
#pragma once

#include <cstdint>

#include "libpxscale/pxscale_internal.h"

// The SSSE3 converter for the context's destination (and, for rgba and
// bgra, its source's alpha), or null when the CPU lacks SSSE3 or no
// converter writes that destination.
PXConvertUnscaledFn pxs_yuv2rgb_get_converter_x86(PXScaler *c);

// Whether an SSSE3 converter writes the context's destination, whatever
// this CPU (or a forced flag set) offers.
bool pxs_yuv2rgb_x86_writes(const PXScaler *c);

// Converters: rows src_slice_y .. src_slice_y + src_slice_h - 1, exactly
// dst_w pixels each; they read the coefficient lanes of c->yuv2rgb and
// return src_slice_h.
#define PXS_YUV2RGB_X86_DECL(name)                                                           \
    int name(PXScaler *c, const uint8_t *const src[], const int src_stride[],               \
             int src_slice_y, int src_slice_h, uint8_t *const dst[], const int dst_stride[]);
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_rgb24_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_bgr24_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_rgba_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_bgra_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuva_to_rgba_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuva_to_bgra_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_rgb565_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_rgb555_ssse3)
PXS_YUV2RGB_X86_DECL(pxs_yuv_to_gbrp_ssse3)
#undef PXS_YUV2RGB_X86_DECL
