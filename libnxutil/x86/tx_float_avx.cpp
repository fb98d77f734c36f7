// The AVX split-radix kernels (16 points up) and the AVX 8-point kernel.
#include "libnxutil/x86/tx_float_sr.h"
#include "libnxutil/x86/tx_float_x86.h"

// Entry points that wrap the raw input in a loader and pass it to a shared transform template. The
// mapped variants read through s->map, the ns ones take the input in its existing order; the
// stride argument is ignored.
void kr_tx_fft8_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_fft8_run(static_cast<float *>(out), TXMapLoad{static_cast<const float *>(in), s->map});
}

void kr_tx_fft8_ns_float_avx(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    tx_fft8_run(static_cast<float *>(out), TXDirectLoad{static_cast<const float *>(in)});
}

void kr_tx_fft_sr_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_sr_run<TXOpsAvx>(s, out, TXMapLoad{static_cast<const float *>(in), s->map});
}

// The input must already be in the order the mapped variant would produce.
void kr_tx_fft_sr_ns_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_sr_run<TXOpsAvx>(s, out, TXDirectLoad{static_cast<const float *>(in)});
}
