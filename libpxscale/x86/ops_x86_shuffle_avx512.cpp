// The 64-byte whole-list shuffle: the same mask in all four lanes. A run's
// last part narrower than 64 bytes is one masked step (bytes outside the
// run are neither read nor written).
#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/ops_x86.h"

namespace {

// (Four copies through memory: the broadcast intrinsics trip g++ 12's
// uninitialised-value warning.)
__m512i broadcast_mask(const void *mask)
{
    alignas(64) uint8_t lanes[64];
    for (int i = 0; i < 4; i++)
        memcpy(lanes + 16 * i, mask, 16);
    return _mm512_load_si512(lanes);
}

void run(const uint8_t *src, uint8_t *dst, int len, __m512i mask)
{
    for (; len >= 64; len -= 64, src += 64, dst += 64)
        _mm512_storeu_si512(dst, _mm512_shuffle_epi8(_mm512_loadu_si512(src), mask));
    if (len > 0) {
        const __mmask64 k = (uint64_t(1) << len) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(k, src);
        _mm512_mask_storeu_epi8(dst, k, _mm512_shuffle_epi8(v, mask));
    }
}

}  // namespace

void pxs_ops_x86_shuffle_64_64(const PXOpExec *exec, const void *priv, int bx_start,
                               int y_start, int bx_end, int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    const __m512i mask = broadcast_mask(priv);
    const uint8_t *in = exec->in[0];
    uint8_t *out = exec->out[0];
    for (int y = y_start; y < y_end; y++) {
        run(in, out, (bx_end - bx_start) * 64, mask);
        in += exec->in_stride[0];
        out += exec->out_stride[0];
    }
    _mm256_zeroupper();
}

void pxs_ops_x86_shuffle_run_64_64(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask)
{
    run(src, dst, len, broadcast_mask(mask));
    _mm256_zeroupper();
}
