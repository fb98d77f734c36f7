// The 32-byte whole-list shuffle: 16 bytes in and out per lane, the same
// mask in both lanes.
#include <immintrin.h>

#include "libpxscale/x86/ops_x86.h"

void pxs_ops_x86_shuffle_32_32(const PXOpExec *exec, const void *priv, int bx_start,
                               int y_start, int bx_end, int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    const __m256i mask =
        _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i *>(priv)));
    const uint8_t *in = exec->in[0];
    uint8_t *out = exec->out[0];
    for (int y = y_start; y < y_end; y++) {
        const uint8_t *src = in;
        uint8_t *dst = out;
        for (int bx = bx_start; bx < bx_end; bx++) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_shuffle_epi8(v, mask));
            src += 32;
            dst += 32;
        }
        in += exec->in_stride[0];
        out += exec->out_stride[0];
    }
    _mm256_zeroupper();
}
