// Installs the SSE4.1 row functions of the overlay blend for the straight
// 8-bit planar cases they compute exactly.
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/overlay.h"
#include "libnxutil/cpu.h"

// Replaces blend_row entries with SSE4.1 rows, chosen by how far each plane is subsampled against
// the alpha plane. On an early return, or in a case not handled, the entries keep their earlier
// values.
void kr_overlay_init_x86(NXFilterContext *ctx)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4))
        return;
    // The rows blend with straight alpha and never write a destination alpha, so either condition
    // rules them out.
    if (ctx->inputs[0]->alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED || s->main_has_alpha ||
        ctx->inputs[1]->alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED)
        return;
    switch (s->format) {
    case KR_OVERLAY_FORMAT_YUV444:
    case KR_OVERLAY_FORMAT_GBRP:
        s->blend_row[0] = s->blend_row[1] = s->blend_row[2] = kr_overlay_blend_row_full_sse4;
        break;
    case KR_OVERLAY_FORMAT_YUV420:
        // Other main formats keep all their rows, luma included.
        if (ctx->inputs[0]->format == NX_PIX_FMT_YUV420P) {
            s->blend_row[0] = kr_overlay_blend_row_full_sse4;
            // Each chroma sample takes the mean of a 2x2 block of alphas.
            s->blend_row[1] = s->blend_row[2] = kr_overlay_blend_row_hv2_sse4;
        }
        break;
    case KR_OVERLAY_FORMAT_YUV422:
        s->blend_row[0] = kr_overlay_blend_row_full_sse4;
        s->blend_row[1] = s->blend_row[2] = kr_overlay_blend_row_h2_sse4;
        break;
    default: break;
    }
}
