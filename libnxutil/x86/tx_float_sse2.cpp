// The 2-, 4- and 8-point kernels of the SSE2/SSE3 class.
#include "libnxutil/x86/tx_float_small.h"
#include "libnxutil/x86/tx_float_x86.h"

// Fixed-size kernels that load, run a shared butterfly helper and store. The 2- and 4-point ones
// use aligned 16-byte access, so both buffers need that alignment, and they read all input before
// the first store. The two 8-point entries share one body and differ only in the loader: one goes
// through the context's map, the other reads the input directly.
void kr_tx_fft2_float_sse3(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    _mm_store_ps(static_cast<float *>(out), tx_bfly_pair(_mm_load_ps(static_cast<float *>(in))));
}

void kr_tx_fft4_fwd_float_sse2(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    const float *src = static_cast<const float *>(in);
    float *dst = static_cast<float *>(out);
    __m128 o01, o23;
    tx_fft4(_mm_load_ps(src), _mm_load_ps(src + 4), &o01, &o23);
    _mm_store_ps(dst, o01);
    _mm_store_ps(dst + 4, o23);
}

// The forward butterflies on (x0, x3, x2, x1).
void kr_tx_fft4_inv_float_sse2(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    const float *src = static_cast<const float *>(in);
    float *dst = static_cast<float *>(out);
    const __m128 v01 = _mm_load_ps(src), v23 = _mm_load_ps(src + 4);
    __m128 o01, o23;
    // The selector joins the low complex value of the first operand to the high one of the second,
    // giving (x0, x3) and (x2, x1).
    tx_fft4(_mm_shuffle_ps(v01, v23, _MM_SHUFFLE(3, 2, 1, 0)),
            _mm_shuffle_ps(v23, v01, _MM_SHUFFLE(3, 2, 1, 0)), &o01, &o23);
    _mm_store_ps(dst, o01);
    _mm_store_ps(dst + 4, o23);
}

void kr_tx_fft8_float_sse3(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_fft8_run(static_cast<float *>(out), TXMapLoad{static_cast<const float *>(in), s->map});
}

void kr_tx_fft8_ns_float_sse3(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    tx_fft8_run(static_cast<float *>(out), TXDirectLoad{static_cast<const float *>(in)});
}
