// The FMA3 split-radix kernels (16 points up).
#include "libnxutil/x86/tx_float_fma.h"
#include "libnxutil/x86/tx_float_sr.h"
#include "libnxutil/x86/tx_float_x86.h"

// Gathers input through s->map, taking the leaf order from s->tmp if set.
void kr_tx_fft_sr_float_fma3(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_sr_run<TXOpsFma<>>(s, out, TXMapLoad{static_cast<const float *>(in), s->map});
}

// Input is already shuffled, so s->map goes unread and in-place calls work.
void kr_tx_fft_sr_ns_float_fma3(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_sr_run<TXOpsFma<>>(s, out, TXDirectLoad{static_cast<const float *>(in)});
}
