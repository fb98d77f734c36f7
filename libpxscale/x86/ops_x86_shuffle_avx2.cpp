// The 32-byte whole-list shuffle: 16 bytes in and out per lane, the same
// mask in both lanes. A run's last part narrower than 32 bytes takes the
// 16-byte shuffle, then a buffer for what is left.
#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/ops_x86.h"

namespace {

// Works in narrowing stages: whole 32-byte vectors, at most one 16-byte step, then 1 to 15 bytes
// through a buffer. A len of 60 goes as 32 + 16 + 12; a len of zero touches nothing.
void run(const uint8_t *src, uint8_t *dst, int len, __m256i mask)
{
    for (; len >= 32; len -= 32, src += 32, dst += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_shuffle_epi8(v, mask));
    }
    // Both lanes hold the same mask, so the low one serves the narrower steps unchanged.
    const __m128i m = _mm256_castsi256_si128(mask);
    if (len >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(v, m));
        src += 16;
        dst += 16;
        len -= 16;
    }
    if (len > 0) {
        // Zeroed first, so a mask index past the len bytes copied in picks a zero, not stale stack
        // data.
        alignas(16) uint8_t tmp[16] = {};
        memcpy(tmp, src, size_t(len));
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp),
                        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<__m128i *>(tmp)), m));
        memcpy(dst, tmp, size_t(len));
    }
}

}  // namespace

void pxs_ops_x86_shuffle_32_32(const PXOpExec *exec, const void *priv, int bx_start,
                               int y_start, int bx_end, int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    // This load needs priv aligned to 16 bytes; the single-run entry point below accepts a mask at
    // any address.
    const __m256i mask =
        _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i *>(priv)));
    const uint8_t *in = exec->in[0];
    uint8_t *out = exec->out[0];
    for (int y = y_start; y < y_end; y++) {
        // Block positions only give the width here: 2 to 5 makes 96 bytes, starting at the row
        // pointer itself.
        run(in, out, (bx_end - bx_start) * 32, mask);
        in += exec->in_stride[0];
        out += exec->out_stride[0];
    }
    // Clears the upper register halves, so that SSE code run afterwards pays no transition
    // penalty.
    _mm256_zeroupper();
}

void pxs_ops_x86_shuffle_run_32_32(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask)
{
    run(src, dst, len,
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mask))));
    _mm256_zeroupper();
}
