// The 64-byte whole-list shuffle: the same mask in all four lanes.
#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/ops_x86.h"

void pxs_ops_x86_shuffle_64_64(const PXOpExec *exec, const void *priv, int bx_start,
                               int y_start, int bx_end, int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    alignas(64) uint8_t lanes[64];
    for (int i = 0; i < 4; i++)
        memcpy(lanes + 16 * i, priv, 16);
    const __m512i mask = _mm512_load_si512(lanes);
    const uint8_t *in = exec->in[0];
    uint8_t *out = exec->out[0];
    for (int y = y_start; y < y_end; y++) {
        const uint8_t *src = in;
        uint8_t *dst = out;
        for (int bx = bx_start; bx < bx_end; bx++) {
            const __m512i v = _mm512_loadu_si512(src);
            _mm512_storeu_si512(dst, _mm512_shuffle_epi8(v, mask));
            src += 64;
            dst += 64;
        }
        in += exec->in_stride[0];
        out += exec->out_stride[0];
    }
    _mm256_zeroupper();
}
