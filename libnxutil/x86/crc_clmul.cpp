// CRC by folding with carry-less multiplication (PCLMULQDQ), for generic
// polynomials aligned to 32 bits. Normal-order data is byte-reversed into
// 128-bit polynomials (bit k = x^k); reflected data is used as loaded
// (bit k = x^(127-k)), where every product comes out in a 96-bit window
// that the reflected constants (x^(n-32), reflected in 33 bits) account
// for. The two orders share the folding steps and differ only in how the
// byte shuffles and final reduction line the bits up.
#include <immintrin.h>

#include <cstring>

#include "libnxutil/crc.h"

namespace {

alignas(16) const uint8_t byte_reverse[16] = {15, 14, 13, 12, 11, 10, 9, 8,
                                              7, 6, 5, 4, 3, 2, 1, 0};
// Shuffle windows: a load at offset s moves bytes by s places, filling 0.
const uint8_t shift_table[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};
const uint8_t mask_table[48] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

inline __m128i load_const(const NXCRC *ctx, int index)
{
    // Constants index and index + 1 (64 bits each) as one register.
    return _mm_loadu_si128((const __m128i *)(ctx + 1 + 2 * index));
}

// Byte k of the result is byte k + s of v (zero past the end).
inline __m128i bytes_down(__m128i v, int s)
{
    return _mm_shuffle_epi8(v, _mm_loadu_si128((const __m128i *)(shift_table + 16 + s)));
}

// Byte k of the result is byte k - s of v (zero below s).
inline __m128i bytes_up(__m128i v, int s)
{
    return _mm_shuffle_epi8(v, _mm_loadu_si128((const __m128i *)(shift_table + 16 - s)));
}

// The high qword of v times the first constant of k, plus its low qword
// times the second.
inline __m128i fold(__m128i v, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x01), _mm_clmulepi64_si128(v, k, 0x10));
}

template <bool Reflected> struct Kernel {
    static __m128i load(const uint8_t *p)
    {
        const __m128i v = _mm_loadu_si128((const __m128i *)p);
        return Reflected ? v : _mm_shuffle_epi8(v, _mm_load_si128((const __m128i *)byte_reverse));
    }

    static __m128i load_first(const uint8_t *p, uint32_t crc)
    {
        __m128i v = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), _mm_cvtsi32_si128((int)crc));
        return Reflected ? v : _mm_shuffle_epi8(v, _mm_load_si128((const __m128i *)byte_reverse));
    }

    // Barrett reduction of a polynomial of degree < 64 to the register.
    static uint32_t barrett(const NXCRC *ctx, __m128i s)
    {
        const __m128i mu_p = load_const(ctx, 6);
        if (!Reflected) {
            const __m128i t1 = _mm_clmulepi64_si128(_mm_srli_epi64(s, 32), mu_p, 0x00);
            const __m128i t2 = _mm_clmulepi64_si128(_mm_srli_epi64(t1, 32), mu_p, 0x10);
            return __builtin_bswap32((uint32_t)_mm_cvtsi128_si32(_mm_xor_si128(s, t2)));
        }
        // s: bits 32..95 hold the polynomial, highest degree first.
        const __m128i hi_mask = _mm_set_epi32(0, 0, -1, 0);
        const __m128i t1 = _mm_clmulepi64_si128(s, mu_p, 0x00);
        const __m128i t2 = _mm_clmulepi64_si128(_mm_and_si128(t1, hi_mask), mu_p, 0x10);
        return (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(s, t2), 8));
    }

    // The register for a 128-bit polynomial a at the end of the data:
    // a * x^32 mod P.
    static uint32_t finish(const NXCRC *ctx, __m128i a)
    {
        const __m128i k = load_const(ctx, 4);
        if (!Reflected) {
            // high half * (x^96 mod P) + low half * x^32, then the top 32 bits
            // of that 96-bit value * (x^64 mod P).
            const __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11),
                                            _mm_slli_si128(_mm_move_epi64(a), 4));
            const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(r, 8), k, 0x00),
                                            _mm_move_epi64(r));
            return barrett(ctx, s);
        }
        const __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_srli_si128(a, 8));
        const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(_mm_slli_epi64(r, 32), k, 0x10),
                                        _mm_and_si128(r, _mm_set_epi32(-1, -1, -1, 0)));
        return barrett(ctx, s);
    }

    static uint32_t run(const NXCRC *ctx, uint32_t crc, const uint8_t *buf, size_t len)
    {
        if (!len)
            return crc;
        if (len < 16) {
            alignas(16) uint8_t block[16] = {};
            if (len <= 4) {
                // crc * x^(8 len) + data * x^32 has degree < 64: reduce directly.
                const size_t pos = Reflected ? 8 - len : 12 - len;
                memcpy(block + pos, buf, len);
                uint32_t head;
                memcpy(&head, block + pos, 4);
                head ^= crc;
                memcpy(block + pos, &head, 4);
                return barrett(ctx, load(block));
            }
            memcpy(block + 16 - len, buf, len);
            uint32_t head;
            memcpy(&head, block + 16 - len, 4);
            head ^= crc;
            memcpy(block + 16 - len, &head, 4);
            return finish(ctx, load(block));
        }

        const uint8_t *p = buf;
        const uint8_t *end = buf + len;
        __m128i a;
        if (len >= 64) {
            const __m128i k4 = load_const(ctx, 0);
            __m128i x0 = load_first(p, crc);
            __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
            for (p += 64; end - p >= 64; p += 64) {
                x0 = _mm_xor_si128(fold(x0, k4), load(p));
                x1 = _mm_xor_si128(fold(x1, k4), load(p + 16));
                x2 = _mm_xor_si128(fold(x2, k4), load(p + 32));
                x3 = _mm_xor_si128(fold(x3, k4), load(p + 48));
            }
            const __m128i k1 = load_const(ctx, 2);
            x1 = _mm_xor_si128(fold(x0, k1), x1);
            x2 = _mm_xor_si128(fold(x1, k1), x2);
            a = _mm_xor_si128(fold(x2, k1), x3);
        } else {
            a = load_first(p, crc);
            p += 16;
        }

        const __m128i k1 = load_const(ctx, 2);
        for (; end - p >= 16; p += 16)
            a = _mm_xor_si128(fold(a, k1), load(p));

        const int r = (int)(end - p);
        if (r) {
            // a * x^(8r) + tail: the part of a that moves past 128 bits is
            // folded, the rest shifts along and takes the tail beside it.
            const __m128i last = load(end - 16);
            __m128i spill, kept, tail;
            if (!Reflected) {
                spill = bytes_down(a, 16 - r);
                kept = bytes_up(a, r);
                tail = _mm_and_si128(last, _mm_loadu_si128((const __m128i *)(mask_table + 16 - r)));
            } else {
                spill = bytes_up(a, 16 - r);
                kept = bytes_down(a, r);
                tail = _mm_andnot_si128(_mm_loadu_si128((const __m128i *)(mask_table + r)), last);
            }
            a = _mm_xor_si128(fold(spill, k1), _mm_or_si128(kept, tail));
        }
        return finish(ctx, a);
    }
};

} // namespace

uint32_t kr_crc_clmul_be(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length)
{
    return Kernel<false>::run(ctx, crc, buffer, length);
}

uint32_t kr_crc_clmul_le(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length)
{
    return Kernel<true>::run(ctx, crc, buffer, length);
}
