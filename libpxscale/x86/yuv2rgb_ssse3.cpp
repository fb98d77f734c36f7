// SSSE3 YUV-to-RGB converters: 16 pixels per step on 16-bit lanes, Q13
// coefficients from the context's SIMD lanes, no chroma interpolation
// (pixels 2k and 2k + 1 share chroma sample k). Each row converts exactly
// dst_w pixels: the last partial step goes through a small buffer, so
// nothing is read or written past the rows the caller handed over.
#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/yuv2rgb_x86.h"

namespace {

// Names give the component order, from the first byte or, for the 16-bit formats, from the highest
// bits. Gbrp writes three separate planes.
enum class Out { Rgb24, Bgr24, Rgba, Bgra, Rgb565, Rgb555, Gbrp };

constexpr int bytes_per_pixel(Out k)
{
    // For Gbrp this is the size within one plane, so the same offset arithmetic works for plane 0
    // of each format.
    return k == Out::Rgb24 || k == Out::Bgr24 ? 3
           : k == Out::Rgb565 || k == Out::Rgb555 ? 2
           : k == Out::Gbrp                       ? 1
                                                  : 4;
}

constexpr bool dithered(Out k)
{
    // These two formats drop low bits of each component, and the dither hides the resulting steps.
    return k == Out::Rgb565 || k == Out::Rgb555;
}

struct Coeffs {
    __m128i y_scale, v_to_r, u_to_b, v_to_g, u_to_g, y_offset, u_offset, v_offset;
};

__m128i lane(uint64_t v)
{
    // Takes the low 16 bits as a signed value and repeats it in the eight lanes.
    return _mm_set1_epi16(int16_t(uint16_t(v)));
}

Coeffs coeffs_of(const PXYuv2RgbTables &t)
{
    // The values are matched to the members by position, so this list must keep the order in which
    // Coeffs declares them.
    return {lane(t.simd_y_scale),  lane(t.simd_v_to_r),   lane(t.simd_u_to_b),
            lane(t.simd_v_to_g),   lane(t.simd_u_to_g),   lane(t.simd_y_offset),
            lane(t.simd_u_offset), lane(t.simd_v_offset)};
}

// Row dither patterns (byte k for pixels k, k + 8, ...), by row parity.
alignas(16) constexpr uint8_t kDither3[2][16] = {
    {2, 6, 2, 6, 2, 6, 2, 6, 2, 6, 2, 6, 2, 6, 2, 6},
    {4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0}};
// For green in rgb565, which loses two bits rather than three; hence values up to 3.
alignas(16) constexpr uint8_t kDither2[2][16] = {
    {3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1},
    {0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2}};

struct Dither {
    __m128i r, g, b;
};

template <Out K>
Dither dither_of_row(int y)
{
    const int p = y & 1;
    // The aligned load depends on the alignas(16) of the tables; each row is 16 bytes long, so the
    // second row is aligned too.
    auto ld = [](const uint8_t *q) { return _mm_load_si128(reinterpret_cast<const __m128i *>(q)); };
    // Red uses the row of the other parity than blue, so the two are not raised by the same amount
    // in a pixel. Green has its own finer table in rgb565, and in rgb555 shares blue's row.
    if constexpr (K == Out::Rgb565)
        return {ld(kDither3[p ^ 1]), ld(kDither2[p]), ld(kDither3[p])};
    else
        return {ld(kDither3[p ^ 1]), ld(kDither3[p]), ld(kDither3[p])};
}

// Masks that spread 16 bytes of three components over 48 bytes: output
// byte j of block `part` takes byte j / 3 of component j % 3.
struct Spread {
    // Each mask is 16 bytes, so aligning the whole array aligns every mask for ldm.
    alignas(16) uint8_t m[3][3][16];  // [part][component][byte]
};

constexpr Spread make_spread()
{
    Spread s{};
    for (int part = 0; part < 3; part++)
        for (int comp = 0; comp < 3; comp++)
            for (int i = 0; i < 16; i++) {
                const int j = 16 * part + i;
                // A mask byte with its top bit set makes the shuffle write 0, so for each output
                // byte one component supplies the value and the others give 0. Example: part 1, i
                // = 0 is output byte 16; 16 % 3 = 1 and 16 / 3 = 5, so it takes byte 5 of the
                // second component.
                s.m[part][comp][i] = j % 3 == comp ? uint8_t(j / 3) : uint8_t(0x80);
            }
    return s;
}
constexpr Spread kSpread = make_spread();

__m128i ldm(const uint8_t *m)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

void store_24(uint8_t *d, __m128i c0, __m128i c1, __m128i c2)
{
    for (int part = 0; part < 3; part++) {
        // The three shuffled components have no non-zero bytes in common places, so OR merges
        // them. The loop writes 48 bytes, 16 whole pixels, with c0 as the first byte of each
        // pixel.
        const __m128i v = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(c0, ldm(kSpread.m[part][0])),
                         _mm_shuffle_epi8(c1, ldm(kSpread.m[part][1]))),
            _mm_shuffle_epi8(c2, ldm(kSpread.m[part][2])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16 * part), v);
    }
}

void store_32(uint8_t *d, __m128i c0, __m128i c1, __m128i c2, __m128i c3)
{
    // Bytes are paired first and the pairs then joined, which gives c0 c1 c2 c3 per pixel. The lo
    // registers hold pixels 0-7 and the hi ones pixels 8-15, so the four stores come out in pixel
    // order, 64 bytes in total.
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 48), _mm_unpackhi_epi16(hi01, hi23));
}

// Words of one half (8 pixels) of a 16-bit output.
template <Out K>
__m128i pack_words(__m128i r, __m128i g, __m128i b)
{
    // The inputs are words of 0 .. 255. After the shift the mask removes the low bits that would
    // run into the next field: r = 255 becomes 0xFF00 and then 0xF800.
    if constexpr (K == Out::Rgb565) {
        r = _mm_and_si128(_mm_slli_epi16(r, 8), _mm_set1_epi16(int16_t(0xF800)));
        g = _mm_and_si128(_mm_slli_epi16(g, 3), _mm_set1_epi16(0x07E0));
    } else {
        r = _mm_and_si128(_mm_slli_epi16(r, 7), _mm_set1_epi16(0x7C00));
        g = _mm_and_si128(_mm_slli_epi16(g, 2), _mm_set1_epi16(0x03E0));
    }
    // Blue needs no mask, since its low bits fall off at the right and its high byte is 0.
    return _mm_or_si128(_mm_or_si128(r, g), _mm_srli_epi16(b, 3));
}

// Destination of one step: plane 0, and planes 1 and 2 for gbrp.
struct Dst {
    uint8_t *p0, *p1, *p2;
};

// 16 pixels from 16 Y (and A) samples and 8 U and V samples.
template <Out K, bool Alpha>
inline void step(const Coeffs &k, const Dither &dith, const uint8_t *sy, const uint8_t *su,
                 const uint8_t *sv, const uint8_t *sa, const Dst &d)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sy));
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(su));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sv));
    // Samples are scaled by 8 so that the high half of the product with a Q13 coefficient comes
    // out in levels: 100 x 8 = 800, and 800 x 8192 >> 16 = 100. The offset is subtracted after the
    // scaling and so must be in eighths as well.
    __m128i ylo = _mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(y, zero), 3), k.y_offset);
    __m128i yhi = _mm_sub_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(y, zero), 3), k.y_offset);
    const __m128i u = _mm_subs_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(u8, zero), 3), k.u_offset);
    const __m128i v = _mm_subs_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(v8, zero), 3), k.v_offset);
    ylo = _mm_mulhi_epi16(ylo, k.y_scale);
    yhi = _mm_mulhi_epi16(yhi, k.y_scale);
    const __m128i bt = _mm_mulhi_epi16(u, k.u_to_b);
    const __m128i rt = _mm_mulhi_epi16(v, k.v_to_r);
    // Green depends on both chroma components; the two products are added and not subtracted, so
    // the signs must already be in the coefficients.
    const __m128i gt = _mm_adds_epi16(_mm_mulhi_epi16(u, k.u_to_g), _mm_mulhi_epi16(v, k.v_to_g));
    // Chroma sample j serves pixels 2j and 2j + 1.
    auto colour = [&](__m128i t) {
        // Saturating adds keep an extreme sum from wrapping to the other sign, and the unsigned
        // pack then clamps to 0 .. 255.
        const __m128i lo = _mm_adds_epi16(ylo, _mm_unpacklo_epi16(t, t));
        const __m128i hi = _mm_adds_epi16(yhi, _mm_unpackhi_epi16(t, t));
        return _mm_packus_epi16(lo, hi);
    };
    __m128i r = colour(rt), g = colour(gt), b = colour(bt);

    if constexpr (K == Out::Rgb24) {
        store_24(d.p0, r, g, b);
    } else if constexpr (K == Out::Bgr24) {
        store_24(d.p0, b, g, r);
    } else if constexpr (K == Out::Rgba || K == Out::Bgra) {
        // sa is read just when Alpha is set, so the callers without alpha may pass null; their
        // pixels get 255.
        const __m128i a = Alpha ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(sa))
                                : _mm_set1_epi8(-1);
        if constexpr (K == Out::Rgba)
            store_32(d.p0, r, g, b, a);
        else
            store_32(d.p0, b, g, r, a);
    } else if constexpr (dithered(K)) {
        // The dither has to be added before pack_words cuts the low bits, and with saturation, so
        // that 255 stays 255.
        r = _mm_adds_epu8(r, dith.r);
        g = _mm_adds_epu8(g, dith.g);
        b = _mm_adds_epu8(b, dith.b);
        const __m128i lo = pack_words<K>(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero),
                                         _mm_unpacklo_epi8(b, zero));
        const __m128i hi = pack_words<K>(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero),
                                         _mm_unpackhi_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d.p0), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d.p0 + 16), hi);
    } else {
        // Plane order is green, blue, red.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d.p0), g);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d.p1), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d.p2), r);
    }
}

template <Out K, bool Alpha>
int convert(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
            int src_slice_h, uint8_t *const dst[], const int dst_stride[])
{
    constexpr int bpp = bytes_per_pixel(K);
    const int w = c->dst_w;
    // YUV422P has a chroma row for each luma row. Any other source format is read with one chroma
    // row for two luma rows, so rows 0 and 1 of the slice use chroma row 0.
    const int vshift = c->src_format == NX_PIX_FMT_YUV422P ? 0 : 1;
    const Coeffs k = coeffs_of(c->yuv2rgb);
    // For w = 37 this gives 32 pixels in whole steps and a rest of 5. A width of 0 or less leaves
    // both at 0, and no pixel is touched.
    const int whole = w > 0 ? w & ~15 : 0;
    const int rest = w > 0 ? w - whole : 0;
    for (int y = 0; y < src_slice_h; y++) {
        // The source pointers start at the slice, so they are indexed by y, while the destination
        // pointers start at the picture and use line. Widening to ptrdiff_t before multiplying
        // avoids overflow in int and works with negative strides.
        const uint8_t *sy = src[0] + ptrdiff_t(y) * src_stride[0];
        const uint8_t *su = src[1] + ptrdiff_t(y >> vshift) * src_stride[1];
        const uint8_t *sv = src[2] + ptrdiff_t(y >> vshift) * src_stride[2];
        const uint8_t *sa = Alpha ? src[3] + ptrdiff_t(y) * src_stride[3] : nullptr;
        const int line = src_slice_y + y;
        // p1 and p2 stay null except for gbrp, the one format that writes through them.
        Dst d{dst[0] + ptrdiff_t(line) * dst_stride[0], nullptr, nullptr};
        if constexpr (K == Out::Gbrp) {
            d.p1 = dst[1] + ptrdiff_t(line) * dst_stride[1];
            d.p2 = dst[2] + ptrdiff_t(line) * dst_stride[2];
        }
        Dither dith{};
        if constexpr (dithered(K))
            dith = dither_of_row<K>(y);
        for (int x = 0; x < whole; x += 16)
            step<K, Alpha>(k, dith, sy + x, su + x / 2, sv + x / 2, Alpha ? sa + x : nullptr,
                           {d.p0 + bpp * x, K == Out::Gbrp ? d.p1 + x : nullptr,
                            K == Out::Gbrp ? d.p2 + x : nullptr});
        if (!rest)
            continue;
        // The last partial step: its samples into a zeroed block, its
        // pixels out of one.
        alignas(16) uint8_t iy[16] = {}, iu[8] = {}, iv[8] = {}, ia[16] = {};
        // 64 bytes per plane hold the largest step, 16 pixels of four bytes.
        alignas(16) uint8_t out[3][64];
        memcpy(iy, sy + whole, size_t(rest));
        // Rounding up keeps the chroma of an odd last pixel: with rest = 5, three samples are
        // copied, and the third serves pixel 4 alone.
        memcpy(iu, su + whole / 2, size_t(rest + 1) / 2);
        memcpy(iv, sv + whole / 2, size_t(rest + 1) / 2);
        if constexpr (Alpha)
            memcpy(ia, sa + whole, size_t(rest));
        // step reads and writes a full 16 pixels here, but within the local blocks; just the first
        // rest pixels are copied to the row below.
        step<K, Alpha>(k, dith, iy, iu, iv, ia, {out[0], out[1], out[2]});
        memcpy(d.p0 + bpp * whole, out[0], size_t(bpp * rest));
        if constexpr (K == Out::Gbrp) {
            memcpy(d.p1 + whole, out[1], size_t(rest));
            memcpy(d.p2 + whole, out[2], size_t(rest));
        }
    }
    // Reports the rows of the slice as done, also when the width was 0.
    return src_slice_h;
}

}  // namespace

// Each use defines one exported converter with its format and alpha choice fixed at compile time.
// With alpha set to true, src[3] and src_stride[3] must be valid.
#define PXS_YUV2RGB_X86(name, kind, alpha)                                                    \
    int name(PXScaler *c, const uint8_t *const src[], const int src_stride[],                \
             int src_slice_y, int src_slice_h, uint8_t *const dst[], const int dst_stride[])  \
    {                                                                                         \
        return convert<Out::kind, alpha>(c, src, src_stride, src_slice_y, src_slice_h, dst,  \
                                         dst_stride);                                         \
    }
PXS_YUV2RGB_X86(pxs_yuv_to_rgb24_ssse3, Rgb24, false)
PXS_YUV2RGB_X86(pxs_yuv_to_bgr24_ssse3, Bgr24, false)
PXS_YUV2RGB_X86(pxs_yuv_to_rgba_ssse3, Rgba, false)
PXS_YUV2RGB_X86(pxs_yuv_to_bgra_ssse3, Bgra, false)
PXS_YUV2RGB_X86(pxs_yuva_to_rgba_ssse3, Rgba, true)
PXS_YUV2RGB_X86(pxs_yuva_to_bgra_ssse3, Bgra, true)
PXS_YUV2RGB_X86(pxs_yuv_to_rgb565_ssse3, Rgb565, false)
PXS_YUV2RGB_X86(pxs_yuv_to_rgb555_ssse3, Rgb555, false)
PXS_YUV2RGB_X86(pxs_yuv_to_gbrp_ssse3, Gbrp, false)
#undef PXS_YUV2RGB_X86
