// Chooses the x86 quantiser; built at the baseline level.
#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/mpegvideo/x86/mpegvideoenc_x86.h"
#include "libnxutil/cpu.h"

// Points the encoder's dct_quantize at an SSE2 or SSSE3 quantiser by CPU flag. SSSE3 is tested
// second so that it wins; with another DCT chosen, the pointer stays as it was.
void kr_mpv_dct_encode_init_x86(KRMPVEncContext *s)
{
    const int dct = s->c.avctx->dct;
    if (dct != KR_DCT_AUTO && dct != KR_DCT_MMX)
        return;
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_SSE2)
        s->dct_quantize = kr_mpv_dct_quantize_sse2;
    if (cpu & NX_CPU_FLAG_SSSE3)
        s->dct_quantize = kr_mpv_dct_quantize_ssse3;
}
