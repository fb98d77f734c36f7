// Whole-list byte shuffles on 16-byte vectors: a 4-, 8- or 16-byte load of
// R bytes, one byte shuffle, one whole-vector store of which S bytes count
// (the next step overwrites the bytes after them). Steps whose load or
// store would leave the run go through a small buffer, so a run reads and
// writes exactly its own bytes. Only SSSE3 is used: the packed-pixel
// permutations run the same shuffles on CPUs without SSE4.1.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "libpxscale/x86/ops_x86.h"

namespace {

template <int R>
__m128i load_r(const uint8_t *p)
{
    if constexpr (R <= 4) {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else if constexpr (R <= 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
}

// len source bytes: whole R-byte steps, then at most one part of a step
// (whole pixels of the mask's layout) giving len % R * S / R bytes.
template <int R, int S>
void run(const uint8_t *src, uint8_t *dst, int len, __m128i mask)
{
    constexpr int kLoad = R <= 4 ? 4 : R <= 8 ? 8 : 16;
    int out = len / R * S + len % R * S / R;
    for (; len >= std::max(R, kLoad) && out >= 16; len -= R, out -= S) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(load_r<R>(src), mask));
        src += R;
        dst += S;
    }
    while (len > 0) {
        const int n = std::min(len, R), m = n * S / R;
        alignas(16) uint8_t tmp[16] = {};
        memcpy(tmp, src, size_t(n));
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp),
                        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<__m128i *>(tmp)), mask));
        memcpy(dst, tmp, size_t(m));
        src += n;
        dst += m;
        len -= n;
    }
}

template <int R, int S>
void shuffle(const PXOpExec *exec, const void *priv, int bx_start, int y_start, int bx_end,
             int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    const __m128i mask = _mm_load_si128(static_cast<const __m128i *>(priv));
    const uint8_t *in = exec->in[0];
    uint8_t *out = exec->out[0];
    // A line's last step touches exactly its own bytes: what follows may
    // be another slice's line or lie past the frame.
    for (int y = y_start; y < y_end; y++) {
        run<R, S>(in, out, (bx_end - bx_start) * R, mask);
        in += exec->in_stride[0];
        out += exec->out_stride[0];
    }
}

}  // namespace

#define SHUFFLE(r, s)                                                                       \
    void pxs_ops_x86_shuffle_##r##_##s(const PXOpExec *exec, const void *mask, int bx_start, \
                                       int y_start, int bx_end, int y_end)                  \
    {                                                                                       \
        shuffle<r, s>(exec, mask, bx_start, y_start, bx_end, y_end);                        \
    }

SHUFFLE(5, 15)
SHUFFLE(4, 16)
SHUFFLE(2, 12)
SHUFFLE(16, 8)
SHUFFLE(10, 15)
SHUFFLE(8, 16)
SHUFFLE(4, 12)
SHUFFLE(15, 15)
SHUFFLE(12, 16)
SHUFFLE(6, 12)
SHUFFLE(16, 12)
SHUFFLE(16, 16)
SHUFFLE(8, 12)
SHUFFLE(12, 12)
#undef SHUFFLE

void pxs_ops_x86_shuffle_run_16_16(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask)
{
    run<16, 16>(src, dst, len, _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask)));
}

void pxs_ops_x86_shuffle_run_15_15(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask)
{
    run<15, 15>(src, dst, len, _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask)));
}
