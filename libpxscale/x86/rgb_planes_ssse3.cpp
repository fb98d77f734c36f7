// Three-byte RGB pixels split into planes, planes merged into three-byte
// pixels, and three-byte pixels widened to four with the colour bytes
// reversed: 16 pixels (48 bytes) per step in byte shuffles, whole pixels
// after the last step one at a time, so nothing outside the caller's bytes
// is read or written.
#include <cstddef>
#include <immintrin.h>

#include "libpxscale/x86/rgb_planes_x86.h"

namespace {

struct SplitMasks {
    __m128i m[3][3]; // [plane][vector]
};

// Mask byte i of plane p and vector v is byte_of(p, v, i), or 0x80 (a
// zero) where that is negative.
template <typename ByteOf> SplitMasks build_masks(ByteOf byte_of)
{
    SplitMasks s;
    for (int p = 0; p < 3; p++)
        for (int v = 0; v < 3; v++) {
            alignas(16) uint8_t m[16];
            for (int i = 0; i < 16; i++) {
                const int b = byte_of(p, v, i);
                m[i] = b >= 0 ? uint8_t(b) : 0x80;
            }
            s.m[p][v] = _mm_load_si128(reinterpret_cast<const __m128i *>(m));
        }
    return s;
}

// Output byte i of a plane at pixel offset o is input byte 3i + o of the
// 48; vector v holds input bytes 16v to 16v + 15.
SplitMasks split_masks(const int offset[3])
{
    return build_masks([&](int p, int v, int i) {
        const int at = 3 * i + offset[p] - 16 * v;
        return at < 16 ? at : -1;
    });
}

// Output vector k's byte j is byte j' = 16k + j of the 48: pixel j' / 3 of
// the plane whose offset is j' % 3.
SplitMasks merge_masks(const int offset[3])
{
    return build_masks([&](int p, int k, int j) {
        const int at = 16 * k + j;
        return at % 3 == offset[p] ? at / 3 : -1;
    });
}

inline __m128i pick3(__m128i a, __m128i b, __m128i c, __m128i ma, __m128i mb, __m128i mc)
{
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)),
                        _mm_shuffle_epi8(c, mc));
}

inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

} // namespace

void pxs_packed24_to_planes_ssse3(const uint8_t *src, int src_stride, uint8_t *const out[3],
                                  const int out_stride[3], int lines, int width,
                                  const int offset[3])
{
    const SplitMasks s = split_masks(offset);
    const __m128i m00 = s.m[0][0], m01 = s.m[0][1], m02 = s.m[0][2];
    const __m128i m10 = s.m[1][0], m11 = s.m[1][1], m12 = s.m[1][2];
    const __m128i m20 = s.m[2][0], m21 = s.m[2][1], m22 = s.m[2][2];
    for (int y = 0; y < lines; y++) {
        const uint8_t *in = src + ptrdiff_t(y) * src_stride;
        uint8_t *d0 = out[0] + ptrdiff_t(y) * out_stride[0];
        uint8_t *d1 = out[1] + ptrdiff_t(y) * out_stride[1];
        uint8_t *d2 = out[2] + ptrdiff_t(y) * out_stride[2];
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i a = load(in + 3 * x), b = load(in + 3 * x + 16),
                          c = load(in + 3 * x + 32);
            store(d0 + x, pick3(a, b, c, m00, m01, m02));
            store(d1 + x, pick3(a, b, c, m10, m11, m12));
            store(d2 + x, pick3(a, b, c, m20, m21, m22));
        }
        for (; x < width; x++) {
            d0[x] = in[3 * x + offset[0]];
            d1[x] = in[3 * x + offset[1]];
            d2[x] = in[3 * x + offset[2]];
        }
    }
}

void pxs_planes_to_packed24_ssse3(const uint8_t *const src[3], const int src_stride[3],
                                  uint8_t *dst, int dst_stride, int lines, int width,
                                  const int offset[3])
{
    const SplitMasks s = merge_masks(offset);
    const __m128i m00 = s.m[0][0], m01 = s.m[0][1], m02 = s.m[0][2];
    const __m128i m10 = s.m[1][0], m11 = s.m[1][1], m12 = s.m[1][2];
    const __m128i m20 = s.m[2][0], m21 = s.m[2][1], m22 = s.m[2][2];
    for (int y = 0; y < lines; y++) {
        const uint8_t *i0 = src[0] + ptrdiff_t(y) * src_stride[0];
        const uint8_t *i1 = src[1] + ptrdiff_t(y) * src_stride[1];
        const uint8_t *i2 = src[2] + ptrdiff_t(y) * src_stride[2];
        uint8_t *d = dst + ptrdiff_t(y) * dst_stride;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i p0 = load(i0 + x), p1 = load(i1 + x), p2 = load(i2 + x);
            store(d + 3 * x, pick3(p0, p1, p2, m00, m10, m20));
            store(d + 3 * x + 16, pick3(p0, p1, p2, m01, m11, m21));
            store(d + 3 * x + 32, pick3(p0, p1, p2, m02, m12, m22));
        }
        for (; x < width; x++) {
            d[3 * x + offset[0]] = i0[x];
            d[3 * x + offset[1]] = i1[x];
            d[3 * x + offset[2]] = i2[x];
        }
    }
}

void pxs_rgb_24_to_32_swap_ssse3(const uint8_t *src, uint8_t *dst, int len)
{
    const int n = len / 3;
    // Pixel q of four: bytes 3q + 2, 3q + 1, 3q, then an opaque byte.
    const __m128i mask = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    const __m128i alpha = _mm_set1_epi32(int32_t(0xff000000u));
    int p = 0;
    // A 16-byte load covers four pixels and the next 4 bytes: stop while
    // those bytes are still the caller's.
    for (; p + 6 <= n; p += 4)
        store(dst + 4 * p, _mm_or_si128(_mm_shuffle_epi8(load(src + 3 * p), mask), alpha));
    for (; p < n; p++) {
        const uint8_t *s = src + 3 * p;
        uint8_t *d = dst + 4 * p;
        const uint8_t r = s[2], g = s[1], b = s[0];
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = 255;
    }
}
