// Chooser of the SSSE3 YUV-to-RGB converters, built at the baseline level.
#include "libnxutil/cpu.h"
#include "libpxscale/x86/yuv2rgb_x86.h"

// Returns null for a destination format without a converter; both functions below rely on that.
static PXConvertUnscaledFn converter_for(const PXScaler *c)
{
    // Matters for RGBA and BGRA; the other formats drop alpha.
    const bool alpha = c->src_format == NX_PIX_FMT_YUVA420P;
    switch (c->dst_format) {
    case NX_PIX_FMT_RGB24: return pxs_yuv_to_rgb24_ssse3;
    case NX_PIX_FMT_BGR24: return pxs_yuv_to_bgr24_ssse3;
    case NX_PIX_FMT_RGBA: return alpha ? pxs_yuva_to_rgba_ssse3 : pxs_yuv_to_rgba_ssse3;
    case NX_PIX_FMT_BGRA: return alpha ? pxs_yuva_to_bgra_ssse3 : pxs_yuv_to_bgra_ssse3;
    case NX_PIX_FMT_RGB565LE: return pxs_yuv_to_rgb565_ssse3;
    case NX_PIX_FMT_RGB555LE: return pxs_yuv_to_rgb555_ssse3;
    case NX_PIX_FMT_GBRP: return pxs_yuv_to_gbrp_ssse3;
    default: return nullptr;
    }
}

PXConvertUnscaledFn pxs_yuv2rgb_get_converter_x86(PXScaler *c)
{
    // The caller must accept null here even for a format listed above.
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        return nullptr;
    return converter_for(c);
}

// Answers for the format alone and does not look at the CPU flags.
bool pxs_yuv2rgb_x86_writes(const PXScaler *c)
{
    return converter_for(c) != nullptr;
}
