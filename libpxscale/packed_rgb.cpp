// Portable packed RGB primitives: byte reorders, word packing and
// unpacking with bit replication, word-to-word layouts, 16-bit samples
// and ten-bit fields.  Each converts length / (source pixel size) pixels.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/packed_pixel.h"

namespace {

// Negative, so it cannot collide with a real source index of 0 to 3.
constexpr int kAlpha = -1;  // destination byte or sample filled opaque

// Destination byte i = source byte I[i] (kAlpha: 255).  Each byte is
// picked by a constant, so the loop compiles to plain moves.
template <int I>
inline uint8_t pick(const uint8_t *s)
{
    // The inner test keeps the constant index from being negative in the branch that kAlpha does
    // not take.
    return I == kAlpha ? 255 : s[I < 0 ? 0 : I];
}

// S and D are the source and destination pixel sizes in bytes. All four picks are evaluated even
// when D is 3, so the unused I3 must still name a byte inside the source pixel: with S = 3 an
// index of 3 would read past the last pixel. Working in one buffer holds for D <= S only; going
// from 3 to 4 bytes, pixel 0 would overwrite byte 3, the start of pixel 1.
template <int S, int D, int I0, int I1, int I2, int I3>
void reorder(const uint8_t *src, uint8_t *dst, int len)
{
    // Division drops an incomplete trailing pixel: 10 bytes at S = 3 convert 3 pixels. A length of
    // 0 does nothing.
    const int n = len / S;
    for (int p = 0; p < n; p++) {
        const uint8_t *s = src + ptrdiff_t(S) * p;
        // The offset is widened before multiplying because D may exceed S, so it can pass the int
        // range although len itself fits.
        uint8_t *d = dst + ptrdiff_t(D) * p;
        const uint8_t px[4] = {pick<I0>(s), pick<I1>(s), pick<I2>(s), pick<I3>(s)};
        for (int i = 0; i < D; i++)
            d[i] = px[i];  // after all reads: the buffers may be the same
    }
}

// Bytes into a 5-6-5 (G6) or 5-5-5 word; Swap takes F0 from B2.
template <int S, bool G6, bool Swap>
void pack_word(const uint8_t *src, uint8_t *dst, int len)
{
    const int n = len / S;
    for (int p = 0; p < n; p++, src += S) {
        const unsigned f0 = (Swap ? src[2] : src[0]) >> 3;
        const unsigned f2 = (Swap ? src[0] : src[2]) >> 3;
        // Bytes 255, 128, 0 without Swap give 31 | (32 << 5) | 0 = 0x041F with G6, and 31 | (16 <<
        // 5) | 0 = 0x021F without it. Bit 15 of a 5-5-5 word stays 0.
        const unsigned w = G6 ? (f0 | (unsigned(src[1] >> 2) << 5) | (f2 << 11))
                              : (f0 | (unsigned(src[1] >> 3) << 5) | (f2 << 10));
        nx_wn16(dst + 2 * p, uint16_t(w));
    }
}

// Repeats the top bits in the freed low ones so that the full range is reached: 31 gives 248 | 7 =
// 255, 16 gives 128 | 4 = 132, and 0 stays 0.
inline unsigned w5(unsigned f)
{
    return (f << 3) | (f >> 2);
}

// Same for six bits, where two are missing: 63 gives 252 | 3 = 255 and 32 gives 128 | 2 = 130.
inline unsigned w6(unsigned f)
{
    return (f << 2) | (f >> 4);
}

// D is the destination pixel size, 3 or 4. The output is longer than the input and written front
// to back, so the buffers must not be the same.
template <int D, bool G6, bool Swap>
void unpack_word(const uint8_t *src, uint8_t *dst, int len)
{
    const int n = len / 2;
    for (int p = 0; p < n; p++, dst += D) {
        const unsigned w = nx_rn16(src + 2 * p);
        const unsigned f0 = w5(w & 31);
        // The word 0x041F with G6 has fields 31, 32 and 0, which widen to 255, 130 and 0; Swap
        // stores them as 0, 130, 255.
        const unsigned f1 = G6 ? w6((w >> 5) & 63) : w5((w >> 5) & 31);
        // The 5-6-5 top field ends at bit 15 and needs no mask; in 5-5-5 the mask removes the
        // unused bit 15.
        const unsigned f2 = G6 ? w5(w >> 11) : w5((w >> 10) & 31);
        dst[0] = uint8_t(Swap ? f2 : f0);
        dst[1] = uint8_t(f1);
        dst[2] = uint8_t(Swap ? f0 : f2);
        if (D == 4)
            dst[3] = 255;
    }
}

// Word-to-word: each word through f.
template <unsigned (*F)(unsigned)>
void map_words(const uint8_t *src, uint8_t *dst, int len)
{
    // Each result goes back to the position its word came from, so one buffer can serve as source
    // and destination.
    const int n = len / 2;
    for (int p = 0; p < n; p++)
        nx_wn16(dst + 2 * p, uint16_t(F(nx_rn16(src + 2 * p))));
}

// Adding bits 5 to 14 a second time doubles them, which moves the upper two fields up by one and
// leaves the low field alone. The widened middle field gets a 0 as its lowest bit, not a repeated
// one: 31 becomes 62, so 0x7FFF gives 0xFFDF. Bit 15 is masked off.
unsigned w15_to_16(unsigned w)
{
    return (w & 0x7FFF) + (w & 0x7FE0);
}
// Shifts the upper two fields down by one and masks away the lowest bit of the six-bit field, so
// it restores what w15_to_16 produced: 0xFFDF gives 0x7FFF.
unsigned w16_to_15(unsigned w)
{
    return (w & 0x001F) | ((w >> 1) & 0x7FE0);
}
// As w15_to_16, with the outer fields exchanged: 0x001F becomes 0xF800.
unsigned w15_to_16_swap(unsigned w)
{
    return ((w >> 10) & 31) | (((w >> 5) & 31) << 6) | ((w & 31) << 11);
}
// Shifting the middle field by 6 drops its lowest bit; the top field moves to the bottom, so
// 0xF800 becomes 0x001F.
unsigned w16_to_15_swap(unsigned w)
{
    return (w >> 11) | (((w >> 6) & 31) << 5) | ((w & 31) << 10);
}
// The middle field is already in place and is only masked; applying the function twice gives the
// word back.
unsigned w16_swap(unsigned w)
{
    return (w >> 11) | (w & 0x07E0) | ((w & 31) << 11);
}
// Bit 15 is cleared, so two passes restore the lower 15 bits only.
unsigned w15_swap(unsigned w)
{
    return ((w >> 10) & 31) | (w & 0x03E0) | ((w & 31) << 10);
}
// Each four-bit field gains its own top bit as the new lowest one: 15 becomes 31 and 8 becomes 17.
// Bits 12 to 15 are dropped.
unsigned w12_to_15(unsigned w)
{
    auto wid = [](unsigned f) { return (f << 1) | (f >> 3); };
    return wid(w & 15) | (wid((w >> 4) & 15) << 5) | (wid((w >> 8) & 15) << 10);
}
// Exchanges the outer nibbles: 0x0ABC becomes 0x0CBA. The top nibble is cleared.
unsigned w12_swap(unsigned w)
{
    return ((w >> 8) & 15) | (w & 0xF0) | ((w & 15) << 8);
}

// The swap is relative to what nx_wn16 would store by itself, so BSwap callers get the opposite
// byte order to their input.
inline void put16(uint8_t *p, unsigned v, bool bswap)
{
    nx_wn16(p, bswap ? __builtin_bswap16(uint16_t(v)) : uint16_t(v));
}

// 16-bit samples between three- and four-sample pixels.
template <int SN, int DN, bool Swap, bool BSwap>
void samples16(const uint8_t *src, uint8_t *dst, int len)
{
    const int n = len / (2 * SN);
    for (int p = 0; p < n; p++, src += 2 * SN, dst += 2 * DN) {
        // All three samples are read before the first write, as a swap in one buffer requires. A
        // fourth source sample is skipped by the step of 2 * SN and never read.
        const unsigned s0 = nx_rn16(src), s1 = nx_rn16(src + 2), s2 = nx_rn16(src + 4);
        put16(dst, Swap ? s2 : s0, BSwap);
        put16(dst + 2, s1, BSwap);
        put16(dst + 4, Swap ? s0 : s2, BSwap);
        // Opaque alpha is the same in either byte order, hence no swap for it.
        if (DN == 4)
            put16(dst + 6, 0xFFFF, false);
    }
}

// Splits a 32-bit word into three ten-bit fields and ignores its top two bits.
template <int DN, bool Swap, bool BSwap>
void ten_bit(const uint8_t *src, uint8_t *dst, int len)
{
    const int n = len / 4;
    // Widens to 16 bits by repeating the top six: 1023 gives 65472 | 63 = 65535, 512 gives 32768 |
    // 32 = 32800.
    auto w10 = [](unsigned f) { return (f << 6) | (f >> 4); };
    for (int p = 0; p < n; p++, dst += 2 * DN) {
        const uint32_t w = nx_rn32(src + 4 * p);
        const unsigned f0 = w10(w & 1023), f1 = w10((w >> 10) & 1023), f2 = w10((w >> 20) & 1023);
        // The roles of Swap are the reverse of those in samples16 and unpack_word: without it the
        // highest field comes first in memory. A word of 0x3FF thus yields samples 0, 0, 65535
        // unswapped.
        put16(dst, Swap ? f0 : f2, BSwap);
        put16(dst + 2, f1, BSwap);
        put16(dst + 4, Swap ? f2 : f0, BSwap);
        if (DN == 4)
            put16(dst + 6, 0xFFFF, false);
    }
}

}  // namespace

// The template argument list contains commas, which split it into several macro arguments;
// __VA_ARGS__ joins them again.
#define PXS_RGB_PRIMITIVE(name, ...)                                  \
    void name(const uint8_t *src, uint8_t *dst, int len)              \
    {                                                                 \
        __VA_ARGS__(src, dst, len);                                   \
    }

// The arguments are source size, destination size and four source indices. The final 0 is a
// placeholder for the three-byte destinations: it is picked but not stored.
PXS_RGB_PRIMITIVE(reorder24_210, reorder<3, 3, 2, 1, 0, 0>)
PXS_RGB_PRIMITIVE(reorder32_0321, reorder<4, 4, 0, 3, 2, 1>)
PXS_RGB_PRIMITIVE(reorder32_2103, reorder<4, 4, 2, 1, 0, 3>)
PXS_RGB_PRIMITIVE(reorder32_1230, reorder<4, 4, 1, 2, 3, 0>)
PXS_RGB_PRIMITIVE(reorder32_3012, reorder<4, 4, 3, 0, 1, 2>)
PXS_RGB_PRIMITIVE(reorder32_3210, reorder<4, 4, 3, 2, 1, 0>)
PXS_RGB_PRIMITIVE(reorder32_3102, reorder<4, 4, 3, 1, 0, 2>)
PXS_RGB_PRIMITIVE(reorder32_2013, reorder<4, 4, 2, 0, 1, 3>)
PXS_RGB_PRIMITIVE(reorder32_2130, reorder<4, 4, 2, 1, 3, 0>)
PXS_RGB_PRIMITIVE(reorder32_1203, reorder<4, 4, 1, 2, 0, 3>)
PXS_RGB_PRIMITIVE(rgb_24_to_32, reorder<3, 4, 0, 1, 2, kAlpha>)
PXS_RGB_PRIMITIVE(rgb_24_to_32_swap, reorder<3, 4, 2, 1, 0, kAlpha>)
PXS_RGB_PRIMITIVE(rgb_32_to_24, reorder<4, 3, 0, 1, 2, 0>)
PXS_RGB_PRIMITIVE(rgb_32_to_24_swap, reorder<4, 3, 2, 1, 0, 0>)
PXS_RGB_PRIMITIVE(rgb_24_to_16, pack_word<3, true, false>)
PXS_RGB_PRIMITIVE(rgb_24_to_16_swap, pack_word<3, true, true>)
PXS_RGB_PRIMITIVE(rgb_24_to_15, pack_word<3, false, false>)
PXS_RGB_PRIMITIVE(rgb_24_to_15_swap, pack_word<3, false, true>)
PXS_RGB_PRIMITIVE(rgb_32_to_16, pack_word<4, true, false>)
PXS_RGB_PRIMITIVE(rgb_32_to_16_swap, pack_word<4, true, true>)
PXS_RGB_PRIMITIVE(rgb_32_to_15, pack_word<4, false, false>)
PXS_RGB_PRIMITIVE(rgb_32_to_15_swap, pack_word<4, false, true>)
PXS_RGB_PRIMITIVE(rgb_15_to_24, unpack_word<3, false, false>)
PXS_RGB_PRIMITIVE(rgb_15_to_24_swap, unpack_word<3, false, true>)
PXS_RGB_PRIMITIVE(rgb_16_to_24, unpack_word<3, true, false>)
PXS_RGB_PRIMITIVE(rgb_16_to_24_swap, unpack_word<3, true, true>)
PXS_RGB_PRIMITIVE(rgb_15_to_32, unpack_word<4, false, false>)
PXS_RGB_PRIMITIVE(rgb_15_to_32_swap, unpack_word<4, false, true>)
PXS_RGB_PRIMITIVE(rgb_16_to_32, unpack_word<4, true, false>)
PXS_RGB_PRIMITIVE(rgb_16_to_32_swap, unpack_word<4, true, true>)
PXS_RGB_PRIMITIVE(rgb_15_to_16, map_words<w15_to_16>)
PXS_RGB_PRIMITIVE(rgb_16_to_15, map_words<w16_to_15>)
PXS_RGB_PRIMITIVE(rgb_15_to_16_swap, map_words<w15_to_16_swap>)
PXS_RGB_PRIMITIVE(rgb_16_to_15_swap, map_words<w16_to_15_swap>)
PXS_RGB_PRIMITIVE(rgb_16_swap, map_words<w16_swap>)
PXS_RGB_PRIMITIVE(rgb_15_swap, map_words<w15_swap>)
PXS_RGB_PRIMITIVE(rgb_12_to_15, map_words<w12_to_15>)
PXS_RGB_PRIMITIVE(rgb_12_swap, map_words<w12_swap>)
PXS_RGB_PRIMITIVE(rgb_48_swap, samples16<3, 3, true, false>)
PXS_RGB_PRIMITIVE(rgb_48_swap_bswap, samples16<3, 3, true, true>)
PXS_RGB_PRIMITIVE(rgb_64_to_48, samples16<4, 3, false, false>)
PXS_RGB_PRIMITIVE(rgb_64_to_48_bswap, samples16<4, 3, false, true>)
PXS_RGB_PRIMITIVE(rgb_64_to_48_swap, samples16<4, 3, true, false>)
PXS_RGB_PRIMITIVE(rgb_64_to_48_swap_bswap, samples16<4, 3, true, true>)
PXS_RGB_PRIMITIVE(rgb_48_to_64, samples16<3, 4, false, false>)
PXS_RGB_PRIMITIVE(rgb_48_to_64_bswap, samples16<3, 4, false, true>)
PXS_RGB_PRIMITIVE(rgb_48_to_64_swap, samples16<3, 4, true, false>)
PXS_RGB_PRIMITIVE(rgb_48_to_64_swap_bswap, samples16<3, 4, true, true>)
PXS_RGB_PRIMITIVE(rgb_30_to_48, ten_bit<3, false, false>)
PXS_RGB_PRIMITIVE(rgb_30_to_48_bswap, ten_bit<3, false, true>)
PXS_RGB_PRIMITIVE(rgb_30_to_64, ten_bit<4, false, false>)
PXS_RGB_PRIMITIVE(rgb_30_to_64_bswap, ten_bit<4, false, true>)
PXS_RGB_PRIMITIVE(rgb_30_to_48_swap, ten_bit<3, true, false>)
PXS_RGB_PRIMITIVE(rgb_30_to_48_swap_bswap, ten_bit<3, true, true>)
PXS_RGB_PRIMITIVE(rgb_30_to_64_swap, ten_bit<4, true, false>)
PXS_RGB_PRIMITIVE(rgb_30_to_64_swap_bswap, ten_bit<4, true, true>)
#undef PXS_RGB_PRIMITIVE

void pxs_fill_packed_rgb_portable(PXPackedPixelFuncs *t)
{
    // Left of each assignment is the table member, right of it the global function of the same
    // name, so a mismatched pair would still compile.
    t->reorder32_1203 = reorder32_1203;
    t->reorder32_2130 = reorder32_2130;
    t->reorder32_2013 = reorder32_2013;
    t->reorder32_3102 = reorder32_3102;
    t->reorder32_3210 = reorder32_3210;
    t->reorder32_3012 = reorder32_3012;
    t->reorder32_1230 = reorder32_1230;
    t->reorder32_2103 = reorder32_2103;
    t->reorder32_0321 = reorder32_0321;
    t->rgb_15_to_32 = rgb_15_to_32;
    t->rgb_15_to_16 = rgb_15_to_16;
    t->rgb_16_to_15 = rgb_16_to_15;
    t->rgb_16_to_32 = rgb_16_to_32;
    t->rgb_24_to_15_swap = rgb_24_to_15_swap;
    t->rgb_24_to_16_swap = rgb_24_to_16_swap;
    t->rgb_32_to_15 = rgb_32_to_15;
    t->rgb_32_to_16 = rgb_32_to_16;
    t->rgb_15_to_24 = rgb_15_to_24;
    t->rgb_16_to_24 = rgb_16_to_24;
    t->rgb_24_to_15 = rgb_24_to_15;
    t->rgb_24_to_16 = rgb_24_to_16;
    t->reorder24_210 = reorder24_210;
    t->rgb_24_to_32 = rgb_24_to_32;
    t->rgb_32_to_15_swap = rgb_32_to_15_swap;
    t->rgb_32_to_16_swap = rgb_32_to_16_swap;
    t->rgb_32_to_24 = rgb_32_to_24;
}
