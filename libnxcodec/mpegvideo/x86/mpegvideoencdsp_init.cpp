// Chooses the x86 encoder DSP kernels; built at the baseline level.
#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/mpegvideo/x86/mpegvideoencdsp_x86.h"
#include "libnxutil/cpu.h"

void kr_mpv_encdsp_setup_x86(KRMPVEncDSPFuncs *c, const NXCodecContext *avctx)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_SSE2) {
        c->denoise_block = kr_encdsp_denoise_block_sse2;
        c->pixel_norm = kr_encdsp_pixel_norm16_sse2;
        c->pixel_sum = kr_encdsp_pixel_sum16_sse2;
    }
    if (cpu & NX_CPU_FLAG_SSSE3) {
        // Its rounding differs from the portable score (see the kernel).
        if (!(avctx->flags & NX_CODEC_FLAG_BITEXACT))
            c->try_basis = kr_encdsp_try_basis_ssse3;
        if (avctx->bits_per_raw_sample <= 8)
            c->draw_edges = kr_encdsp_draw_edges_ssse3;
        c->add_basis = kr_encdsp_add_basis_ssse3;
    }
}
