// Choice of the input readers from the source format: the families' sets,
// the half-width chroma flag (src_chroma_shift_x of an RGB source) and
// whether alpha is made. A later step replaces what an earlier one chose.
#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"

int pxs_source_has_readers(int pix_fmt)
{
    return pxs_rgb_readers(pix_fmt) || pxs_yuv_readers(pix_fmt) ||
           pxs_alpha_palette_readers(pix_fmt) || pxs_gbr_readers(pix_fmt) ||
           pxs_float_readers(pix_fmt);
}

void pxs_init_input_funcs(PXScaler *c, PXPackedReaderFn *luma, PXPackedReaderFn *alpha,
                          PXPackedChromaReaderFn *chroma, PXPlanarReaderFn *planar_luma,
                          PXPlanarReaderFn *planar_alpha, PXPlanarChromaReaderFn *planar_chroma)
{
    const int fmt = c->src_format;
    const bool half = c->src_chroma_shift_x != 0;
    const PXRgbReaderSet *rgb = pxs_rgb_readers(fmt);
    const PXYuvReaderSet *yuv = pxs_yuv_readers(fmt);
    const PXYuvReaderSet *pal = pxs_alpha_palette_readers(fmt);
    const PXGbrReaderSet *gbr = pxs_gbr_readers(fmt);
    const PXFloatReaderSet *flt = pxs_float_readers(fmt);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
    const bool planar = d && (d->flags & NX_PIX_FMT_FLAG_PLANAR);

    // Chroma: the family's reader; RGB at half width when the flag is set.
    // 8-bit planar GBR keeps its planar reader and adds the half-width one.
    *chroma = nullptr;
    if (yuv)
        *chroma = yuv->chroma;
    if (pal)
        *chroma = pal->chroma;
    if (gbr) {
        *planar_chroma = gbr->chroma;
        if (half)
            *chroma = gbr->chroma_half;
    }
    if (rgb)
        *chroma = half ? rgb->chroma_half : rgb->chroma;
    if (flt) {
        if (flt->chroma)
            *chroma = half ? flt->chroma_half : flt->chroma;
        if (flt->planar_chroma)
            *planar_chroma = flt->planar_chroma;
    }

    // Luma; the byte-swapped alpha plane of big-endian YUVA goes in now.
    *luma = nullptr;
    *alpha = nullptr;
    if (yuv) {
        *luma = yuv->luma;
        if (planar)
            *alpha = yuv->alpha;
    }
    if (pal)
        *luma = pal->luma;
    if (rgb)
        *luma = rgb->luma;
    if (gbr) {
        *planar_luma = gbr->luma;
        *planar_alpha = gbr->alpha;
    }
    if (flt) {
        *luma = flt->luma;
        if (flt->planar_luma) {
            *planar_luma = flt->planar_luma;
            *planar_alpha = flt->planar_alpha;
        }
    }

    if (!c->needs_alpha || !d)
        return;
    const int depth = d->comp[0].depth;
    if ((depth == 16 || (depth >= 9 && depth <= 14)) && (d->flags & NX_PIX_FMT_FLAG_BE) &&
        !*planar_alpha)
        *alpha = pxs_yuv_readers(NX_PIX_FMT_GRAY16BE)->luma;
    // Packed alpha components.
    if (yuv && !planar && yuv->alpha)
        *alpha = yuv->alpha;
    if (pal && pal->alpha)
        *alpha = pal->alpha;
    if (flt && flt->alpha)
        *alpha = flt->alpha;
}
