// SSE4.1 member of the parametric stereo kernels: hybrid rows back into
// QMF subbands, gathered with single-lane inserts.
#include <immintrin.h>

#include "libnxcodec/aac/x86/psdsp_shared.h"
#include "libnxcodec/aac/x86/psdsp_x86.h"

// Gives the same result as the SSE form, but builds each plane by inserting lanes. The shared head
// has to run first, so that b reaches 64 in steps of four.
void kr_ps_hybrid_to_qmf_sse4(float out[2][38][64], const float (*in)[32][2], int first, int len)
{
    for (int b = ps_hybrid_to_qmf_head(out, in, first, len); b < 64; b += 4)
        for (int t = 0; t < len; t++) {
            const __m128 c0 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b][t]));
            const __m128 c1 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b + 1][t]));
            const __m128 c2 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b + 2][t]));
            const __m128 c3 = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b + 3][t]));
            // In the insert constant the top two bits pick the source lane and the next two the
            // target lane: 0x10 copies lane 0 of c1 to lane 1.
            __m128 re = _mm_insert_ps(c0, c1, 0x10);
            re = _mm_insert_ps(re, c2, 0x20);
            re = _mm_insert_ps(re, c3, 0x30);
            // Starts from c1 because its imaginary part already sits in lane 1; 0x40 then puts
            // that of c0 into lane 0.
            __m128 im = _mm_insert_ps(c1, c0, 0x40);
            im = _mm_insert_ps(im, c2, 0x60);
            im = _mm_insert_ps(im, c3, 0x70);
            _mm_storeu_ps(&out[0][t][b], re);
            _mm_storeu_ps(&out[1][t][b], im);
        }
}
