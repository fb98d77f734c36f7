// SSE2 members of the packed-pixel table (the MMXEXT class, written on SSE
// registers: no MMX state is left behind): packed RGB depth and layout
// changes, YUV packing and unpacking, the 2x plane upscaler, byte
// interleaving and splitting. Whole groups run in vectors; what is left of
// a run or a row goes through the portable version, so every byte read or
// written lies inside what the caller handed over.
#include <cstring>

#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/packed_kernels.h"
#include "libpxscale/x86/packed_x86.h"

namespace {

using PortableRun = void (*)(const uint8_t *, uint8_t *, int);

__m128i set32(uint32_t v)
{
    return _mm_set1_epi32(int32_t(v));
}

// Four 3-byte pixels in 32-bit lanes from a 16-byte load (the caller
// makes sure that 16 bytes are there); byte 3 of each lane is not defined.
__m128i load_px24x4(const uint8_t *s)
{
    const __m128i v = ld16(s);
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(v, _mm_srli_si128(v, 3)),
                              _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9)));
}

// The low three bytes of four 32-bit lanes as 12 bytes.
void store_px24x4(uint8_t *d, __m128i v)
{
    v = _mm_and_si128(v, set32(0x00FFFFFF));
    // Each 64-bit lane: its even pixel, then its odd one 3 bytes on.
    const __m128i q = _mm_or_si128(_mm_and_si128(v, _mm_set_epi32(0, -1, 0, -1)),
                                   _mm_srli_epi64(_mm_andnot_si128(_mm_set_epi32(0, -1, 0, -1), v), 8));
    const __m128i lo6 = _mm_set_epi32(0, 0, 0xFFFF, -1);
    const __m128i out = _mm_or_si128(_mm_and_si128(q, lo6),
                                     _mm_andnot_si128(lo6, _mm_srli_si128(q, 2)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), out);
    const uint32_t last = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
    memcpy(d + 8, &last, 4);
}

// Eight 32-bit values (below 2^16) as eight 16-bit words.
__m128i pack_words(__m128i a, __m128i b)
{
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// RGB bytes of four pixels (32-bit lanes) to 5-6-5 (G6) or 5-5-5 fields;
// Swap takes the low field from byte 2. Each field is the top bits of its
// byte, moved into place by one shift of the whole lane and masked.
template <bool G6, bool Swap>
__m128i fields_of(__m128i p)
{
    const __m128i lo = Swap ? _mm_and_si128(_mm_srli_epi32(p, 19), set32(0x1F))
                            : _mm_and_si128(_mm_srli_epi32(p, 3), set32(0x1F));
    const __m128i mid = G6 ? _mm_and_si128(_mm_srli_epi32(p, 5), set32(0x7E0))
                           : _mm_and_si128(_mm_srli_epi32(p, 6), set32(0x3E0));
    const __m128i top = Swap ? _mm_and_si128(_mm_slli_epi32(p, G6 ? 8 : 7), set32(G6 ? 0xF800 : 0x7C00))
                             : _mm_and_si128(_mm_srli_epi32(p, G6 ? 8 : 9), set32(G6 ? 0xF800 : 0x7C00));
    return _mm_or_si128(_mm_or_si128(lo, mid), top);
}

// The same fields for unswapped 4-byte pixels: bytes 0 and 2, masked to
// their top five bits, land in place by one multiply-add of the 16-bit
// halves; the middle field is masked in, then the whole lane shifts down.
template <bool G6>
__m128i fields_madd(__m128i p)
{
    const __m128i rb = _mm_madd_epi16(_mm_and_si128(p, set32(0x00F800F8)),
                                      set32(G6 ? 0x20000004 : 0x20000008));
    const __m128i g = _mm_and_si128(p, set32(G6 ? 0xFC00 : 0xF800));
    return G6 ? _mm_srli_epi32(_mm_or_si128(rb, g), 5) : _mm_srli_epi32(_mm_or_si128(rb, g), 6);
}

// Words (low half of 32-bit lanes) to RGB bytes with bit replication; byte
// 3 is 255 for four-byte output.
template <bool G6, bool Alpha>
__m128i bytes_of(__m128i w)
{
    const __m128i f31 = set32(31);
    const __m128i f0 = _mm_and_si128(w, f31);
    const __m128i f1 = _mm_and_si128(_mm_srli_epi32(w, 5), set32(G6 ? 63 : 31));
    const __m128i f2 = _mm_and_si128(_mm_srli_epi32(w, G6 ? 11 : 10), f31);
    auto x5 = [](__m128i f) { return _mm_or_si128(_mm_slli_epi32(f, 3), _mm_srli_epi32(f, 2)); };
    const __m128i e1 = G6 ? _mm_or_si128(_mm_slli_epi32(f1, 2), _mm_srli_epi32(f1, 4)) : x5(f1);
    __m128i p = _mm_or_si128(_mm_or_si128(x5(f0), _mm_slli_epi32(e1, 8)),
                             _mm_slli_epi32(x5(f2), 16));
    if (Alpha)
        p = _mm_or_si128(p, set32(0xFF000000));
    return p;
}

// 3- or 4-byte pixels (S) to 16-bit words, four per group.
template <int S, bool G6, bool Swap>
void pack_run(const uint8_t *src, uint8_t *dst, int len, PortableRun rest)
{
    int done = 0;
    // (3-byte pixels: the second load reads 4 bytes past its group.)
    for (; len - done >= 8 * S + (S == 3 ? 4 : 0); done += 8 * S, dst += 16) {
        const uint8_t *s = src + done;
        const __m128i a = S == 4 ? ld16(s) : load_px24x4(s);
        const __m128i b = S == 4 ? ld16(s + 16) : load_px24x4(s + 12);
        if constexpr (S == 4 && !Swap)
            st16(dst, pack_words(fields_madd<G6>(a), fields_madd<G6>(b)));
        else
            st16(dst, pack_words(fields_of<G6, Swap>(a), fields_of<G6, Swap>(b)));
    }
    rest(src + done, dst, len - done);
}

// 16-bit words to 3- or 4-byte pixels (D), eight per group.
template <int D, bool G6>
void unpack_run(const uint8_t *src, uint8_t *dst, int len, PortableRun rest)
{
    int done = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; len - done >= 16; done += 16, dst += 8 * D) {
        const __m128i w = ld16(src + done);
        const __m128i a = bytes_of<G6, D == 4>(_mm_unpacklo_epi16(w, zero));
        const __m128i b = bytes_of<G6, D == 4>(_mm_unpackhi_epi16(w, zero));
        if (D == 4) {
            st16(dst, a);
            st16(dst + 16, b);
        } else {
            store_px24x4(dst, a);
            store_px24x4(dst + 12, b);
        }
    }
    rest(src + done, dst, len - done);
}

}  // namespace

void pxs_packed_24_to_32_mmxext(const uint8_t *src, uint8_t *dst, int len)
{
    int done = 0;
    for (; len - done >= 16; done += 12, dst += 16)
        st16(dst, _mm_or_si128(load_px24x4(src + done), set32(0xFF000000)));
    rgb_24_to_32(src + done, dst, len - done);
}

void pxs_packed_32_to_24_mmxext(const uint8_t *src, uint8_t *dst, int len)
{
    int done = 0;
    for (; len - done >= 16; done += 16, dst += 12)
        store_px24x4(dst, ld16(src + done));
    rgb_32_to_24(src + done, dst, len - done);
}

void pxs_packed_15_to_16_mmxext(const uint8_t *src, uint8_t *dst, int len)
{
    int done = 0;
    for (; len - done >= 16; done += 16) {
        const __m128i v = ld16(src + done);
        st16(dst + done, _mm_add_epi16(v, _mm_and_si128(v, _mm_set1_epi16(int16_t(0xFFE0)))));
    }
    rgb_15_to_16(src + done, dst + done, len - done);
}

void pxs_packed_16_to_15_mmxext(const uint8_t *src, uint8_t *dst, int len)
{
    int done = 0;
    for (; len - done >= 16; done += 16) {
        const __m128i v = ld16(src + done);
        st16(dst + done, _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi16(0x7FE0)),
                                      _mm_and_si128(v, _mm_set1_epi16(0x1F))));
    }
    rgb_16_to_15(src + done, dst + done, len - done);
}

#define PXS_PACK(name, s, g6, swap, portable)                                                 \
    void name(const uint8_t *src, uint8_t *dst, int len)                                      \
    {                                                                                         \
        pack_run<s, g6, swap>(src, dst, len, portable);                                       \
    }
PXS_PACK(pxs_packed_32_to_16_mmxext, 4, true, false, rgb_32_to_16)
PXS_PACK(pxs_packed_32_to_16_swapped_mmxext, 4, true, true, rgb_32_to_16_swap)
PXS_PACK(pxs_packed_32_to_15_mmxext, 4, false, false, rgb_32_to_15)
PXS_PACK(pxs_packed_32_to_15_swapped_mmxext, 4, false, true, rgb_32_to_15_swap)
PXS_PACK(pxs_packed_24_to_16_mmxext, 3, true, false, rgb_24_to_16)
PXS_PACK(pxs_packed_24_to_16_swapped_mmxext, 3, true, true, rgb_24_to_16_swap)
PXS_PACK(pxs_packed_24_to_15_mmxext, 3, false, false, rgb_24_to_15)
PXS_PACK(pxs_packed_24_to_15_swapped_mmxext, 3, false, true, rgb_24_to_15_swap)
#undef PXS_PACK

#define PXS_UNPACK(name, d, g6, portable)                                                     \
    void name(const uint8_t *src, uint8_t *dst, int len)                                      \
    {                                                                                         \
        unpack_run<d, g6>(src, dst, len, portable);                                           \
    }
PXS_UNPACK(pxs_packed_15_to_24_mmxext, 3, false, rgb_15_to_24)
PXS_UNPACK(pxs_packed_16_to_24_mmxext, 3, true, rgb_16_to_24)
PXS_UNPACK(pxs_packed_15_to_32_mmxext, 4, false, rgb_15_to_32)
PXS_UNPACK(pxs_packed_16_to_32_mmxext, 4, true, rgb_16_to_32)
#undef PXS_UNPACK

// ------------------------------------------------------ YUV packing

namespace {

using ToPackedFn = void (*)(const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *, int,
                            int, int, int, int, int);

// Planar rows to packed 4:2:2, 16 pixels per step; the rest of a row (and
// an odd last pixel) by the portable version, one row at a time.
template <bool Uyvy, int VShift>
void to_packed(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int w, int h,
               int ls, int us, int vs, int ds, ToPackedFn rest)
{
    if (w < 1)
        return;
    const int whole = w & ~15;
    for (int row = 0; row < h; row++) {
        const uint8_t *sy = y + ptrdiff_t(row) * ls;
        const uint8_t *su = u + ptrdiff_t(row >> VShift) * us;
        const uint8_t *sv = v + ptrdiff_t(row >> VShift) * vs;
        uint8_t *d = dst + ptrdiff_t(row) * ds;
        for (int x = 0; x < whole; x += 16) {
            const __m128i ly = ld16(sy + x);
            const __m128i uv = _mm_unpacklo_epi8(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(su + x / 2)),
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sv + x / 2)));
            st16(d + 2 * x, Uyvy ? _mm_unpacklo_epi8(uv, ly) : _mm_unpacklo_epi8(ly, uv));
            st16(d + 2 * x + 16, Uyvy ? _mm_unpackhi_epi8(uv, ly) : _mm_unpackhi_epi8(ly, uv));
        }
        if (whole < w)
            rest(sy + whole, su + whole / 2, sv + whole / 2, d + 2 * whole, w - whole, 1, ls, us,
                 vs, ds);
    }
}

// Packed 4:2:2 rows to planar 4:2:0, two rows at a time: luma of both,
// and their chroma mean, rounding up in whole steps of 8 positions, down
// for the positions after them. An odd last row gives its own chroma, as
// the portable version does.
template <bool Uyvy>
void to_420p(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w, int h, int ls,
             int us, int vs, int ss)
{
    if (w <= 0)
        return;
    const int cw = (w + 1) / 2, cwhole = cw & ~7, lwhole = w & ~15;
    const int uo = Uyvy ? 0 : 1, vo = Uyvy ? 2 : 3, yo = Uyvy ? 1 : 0;
    auto luma = [](__m128i a, __m128i b) { return Uyvy ? odd_bytes(a, b) : even_bytes(a, b); };
    auto chroma = [](__m128i a, __m128i b) { return Uyvy ? even_bytes(a, b) : odd_bytes(a, b); };
    const __m128i zero = _mm_setzero_si128();
    auto store_chroma = [&](uint8_t *du, uint8_t *dv, __m128i c) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(du), even_bytes(c, zero));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dv), odd_bytes(c, zero));
    };
    for (int row = 0; row < h; row += 2) {
        // An odd last row pairs with itself for its chroma.
        const bool two = row + 1 < h;
        const uint8_t *a = src + ptrdiff_t(row) * ss, *b = two ? a + ss : a;
        uint8_t *ya = y + ptrdiff_t(row) * ls, *yb = ya + ls;
        uint8_t *du = u + ptrdiff_t(row >> 1) * us, *dv = v + ptrdiff_t(row >> 1) * vs;
        for (int x = 0; x < lwhole; x += 16) {
            const __m128i a0 = ld16(a + 2 * x), a1 = ld16(a + 2 * x + 16);
            const __m128i b0 = ld16(b + 2 * x), b1 = ld16(b + 2 * x + 16);
            st16(ya + x, luma(a0, a1));
            if (two)
                st16(yb + x, luma(b0, b1));
            store_chroma(du + x / 2, dv + x / 2, _mm_avg_epu8(chroma(a0, a1), chroma(b0, b1)));
        }
        for (int x = lwhole; x < w; x++) {
            const int at = 4 * (x >> 1) + ((x & 1) ? 2 : 0) + yo;
            ya[x] = a[at];
            if (two)
                yb[x] = b[at];
        }
        // Chroma positions past the luma steps: one more whole step at
        // most, then the rest one by one.
        int k = lwhole / 2;
        for (; k < cwhole; k += 8)
            store_chroma(du + k, dv + k,
                         _mm_avg_epu8(chroma(ld16(a + 4 * k), ld16(a + 4 * k + 16)),
                                      chroma(ld16(b + 4 * k), ld16(b + 4 * k + 16))));
        for (; k < cw; k++) {
            du[k] = uint8_t((a[4 * k + uo] + b[4 * k + uo]) >> 1);
            dv[k] = uint8_t((a[4 * k + vo] + b[4 * k + vo]) >> 1);
        }
    }
}

// ------------------------------------------------------ 2x upscaler

inline uint8_t blend(int n, int d)
{
    return uint8_t((3 * n + d) >> 2);
}

// A destination row doubled from one source row (rows 0 and 2h - 1).
void edge_row(const uint8_t *s, uint8_t *d, int w, bool last)
{
    d[0] = s[0];
    for (int c = 0; c < w - 1; c++) {
        d[2 * c + 1] = blend(s[c], s[c + 1]);
        d[2 * c + 2] = blend(s[c + 1], s[c]);
    }
    if (last)
        d[2 * w - 1] = s[w - 1];
}

// Destination row p (nearer a) from source rows a and b, columns from
// 2c0 + 1 on, exactly.
void middle_row_exact(const uint8_t *a, const uint8_t *b, uint8_t *p, int w, int c0, bool last)
{
    for (int c = c0; c < w - 1; c++) {
        p[2 * c + 1] = blend(a[c], b[c + 1]);
        p[2 * c + 2] = blend(a[c + 1], b[c]);
    }
    if (last)
        p[2 * w - 1] = blend(a[w - 1], b[w - 1]);
}

// Eight samples at k, their left neighbours (sample 0 its own) and their
// right ones (the one after the eighth only when it lies inside the row;
// the column that would use it is rewritten exactly).
struct Around {
    __m128i at, left, right;
};

Around around(const uint8_t *s, int k, int w)
{
    auto l8 = [](const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); };
    const __m128i at = l8(s + k);
    const __m128i left =
        k ? l8(s + k - 1)
          : _mm_or_si128(_mm_slli_si128(at, 1), _mm_and_si128(at, _mm_cvtsi32_si128(0xFF)));
    const __m128i right = k + 9 <= w ? l8(s + k + 1) : _mm_srli_si128(at, 1);
    return {at, left, right};
}

// g(n, d): the 3:1 blend by two rounding-up means.
inline __m128i blend_up(__m128i n, __m128i d)
{
    return _mm_avg_epu8(_mm_avg_epu8(d, n), n);
}

}  // namespace

#define PXS_TO_PACKED(name, uyvy, vshift, portable)                                           \
    void name(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int w, int h, \
              int ls, int us, int vs, int ds)                                                 \
    {                                                                                         \
        to_packed<uyvy, vshift>(y, u, v, dst, w, h, ls, us, vs, ds, portable);                \
    }
PXS_TO_PACKED(pxs_yuv420p_to_yuyv422_mmxext, false, 1, pxs_yuv420p_to_yuyv422_c)
PXS_TO_PACKED(pxs_yuv420p_to_uyvy422_mmxext, true, 1, pxs_yuv420p_to_uyvy422_c)
PXS_TO_PACKED(pxs_yuv422p_to_yuyv422_mmxext, false, 0, pxs_yuv422p_to_yuyv422_c)
PXS_TO_PACKED(pxs_yuv422p_to_uyvy422_mmxext, true, 0, pxs_yuv422p_to_uyvy422_c)
#undef PXS_TO_PACKED

void pxs_yuyv422_to_yuv420p_mmxext(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                   int h, int ls, int us, int vs, int ss)
{
    to_420p<false>(y, u, v, src, w, h, ls, us, vs, ss);
}

void pxs_uyvy422_to_yuv420p_mmxext(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                   int h, int ls, int us, int vs, int ss)
{
    to_420p<true>(y, u, v, src, w, h, ls, us, vs, ss);
}

void pxs_yuyv422_to_yuv422p_mmxext(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                   int h, int ls, int us, int vs, int ss)
{
    packed_to_422p_128<false>(y, u, v, src, w, h, ls, us, vs, ss);
}

void pxs_uyvy422_to_yuv422p_sse2(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                 int h, int ls, int us, int vs, int ss)
{
    packed_to_422p_128<true>(y, u, v, src, w, h, ls, us, vs, ss);
}

void pxs_deinterleave_plane_sse2(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h,
                                 int ss, int as, int bs)
{
    deinterleave_128(src, a, b, w, h, ss, as, bs);
}

void pxs_interleave_planes_sse2(const uint8_t *a, const uint8_t *b, uint8_t *dst, int w, int h,
                                int as, int bs, int ds)
{
    if (w <= 0)
        return;
    const int whole = w & ~15;
    for (int row = 0; row < h; row++) {
        const uint8_t *sa = a + ptrdiff_t(row) * as, *sb = b + ptrdiff_t(row) * bs;
        uint8_t *d = dst + ptrdiff_t(row) * ds;
        for (int x = 0; x < whole; x += 16) {
            const __m128i va = ld16(sa + x), vb = ld16(sb + x);
            st16(d + 2 * x, _mm_unpacklo_epi8(va, vb));
            st16(d + 2 * x + 16, _mm_unpackhi_epi8(va, vb));
        }
        if (whole < w)
            pxs_interleave_bytes_c(sa + whole, sb + whole, d + 2 * whole, w - whole, 1, as, bs,
                                   ds);
    }
}

// Rows 0 and 2h - 1 exact; each middle row pair blended by rounding-up
// means in columns 0 .. 2m - 2 (m = w rounded down to 16), exact from
// column 2m - 1 on.
void pxs_plane_upscale_2x_mmxext(const uint8_t *src, uint8_t *dst, int w, int h, int src_stride,
                                 int dst_stride, int dst_width)
{
    if (w <= 0 || h <= 0 || dst_width < 2 * w - 1)
        return;
    const bool last = dst_width >= 2 * w;
    const int m = w & ~15;
    edge_row(src, dst, w, last);
    for (int i = 1; i < h; i++) {
        const uint8_t *a = src + ptrdiff_t(i - 1) * src_stride;
        const uint8_t *b = a + src_stride;
        uint8_t *p = dst + ptrdiff_t(2 * i - 1) * dst_stride;
        uint8_t *q = p + dst_stride;
        if (!m) {
            p[0] = blend(a[0], b[0]);
            q[0] = blend(b[0], a[0]);
        }
        for (int k = 0; k < m; k += 8) {
            const Around ra = around(a, k, w), rb = around(b, k, w);
            // Row p: column 2j from (a[j], b[j - 1]), 2j + 1 from (a[j], b[j + 1]);
            // row q the same with a and b exchanged.
            const __m128i pv = _mm_unpacklo_epi8(blend_up(ra.at, rb.left), blend_up(ra.at, rb.right));
            const __m128i qv = _mm_unpacklo_epi8(blend_up(rb.at, ra.left), blend_up(rb.at, ra.right));
            if (k + 8 < m) {
                st16(p + 2 * k, pv);
                st16(q + 2 * k, qv);
            } else {  // column 2m - 1 is the exact loop's
                alignas(16) uint8_t t[2][16];
                _mm_store_si128(reinterpret_cast<__m128i *>(t[0]), pv);
                _mm_store_si128(reinterpret_cast<__m128i *>(t[1]), qv);
                memcpy(p + 2 * k, t[0], 15);
                memcpy(q + 2 * k, t[1], 15);
            }
        }
        const int c0 = m ? m - 1 : 0;
        middle_row_exact(a, b, p, w, c0, last);
        middle_row_exact(b, a, q, w, c0, last);
    }
    edge_row(src + ptrdiff_t(h - 1) * src_stride, dst + ptrdiff_t(2 * h - 1) * dst_stride, w, last);
}
