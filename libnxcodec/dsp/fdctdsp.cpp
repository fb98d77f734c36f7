// Set-up of the forward DCT table.
#include "libnxcodec/dsp/fdctdsp.h"

#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/nxcodec.h"

void kr_fdctdsp_setup(KRFDCTDSPFuncs *c, const NXCodecContext *ctx)
{
    const int bits = ctx->bits_per_raw_sample;
    // Depths above 10 fall through to the 8-bit transforms; the encoders
    // refuse such input before they get here.
    if (bits == 9 || bits == 10) {
        c->fdct_8x8 = kr_fdct_accurate_10;
        c->fdct_2_4_8 = kr_fdct_accurate_248_10;
    } else if (ctx->dct == KR_DCT_FASTINT) {
        c->fdct_8x8 = kr_fdct_fast_int;
        c->fdct_2_4_8 = kr_fdct_fast_int_248;
    } else if (ctx->dct == KR_DCT_FAAN) {
        c->fdct_8x8 = kr_fdct_float_aan;
        c->fdct_2_4_8 = kr_fdct_float_aan_248;
    } else {
        c->fdct_8x8 = kr_fdct_accurate_8;
        c->fdct_2_4_8 = kr_fdct_accurate_248_8;
    }
    kr_fdctdsp_setup_x86(c, ctx, bits > 8);
}
