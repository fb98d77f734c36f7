// The 8-bit x86 kernels, as templates over the block's bytes per component
// (B: 16, 32 or 64), and the 62 entries the four 8-bit tables share.
// Included by the SSE4.1 and AVX2 table files, each instantiating its own
// copies (anonymous namespace, so no copy leaks between ISA levels). Every
// kernel works on the block registers: a component of B bytes is one
// register, or a low and a high one when B exceeds the vector width, and
// each step does to the high registers what it does to the low ones.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/ops_x86_table.h"

namespace {

// The helpers below are parts of kernels: a call would leave the chain.
#define U8_PART [[gnu::always_inline]] inline

// ------------------------------------------------------ planar read, write

template <int B>
U8_PART void load_comp(const uint8_t *p, XVec &lo, XVec &hi)
{
    // 32 blocks (2 KB) ahead: three or four planes read side by side left
    // the hardware prefetcher behind on float sources (a prefetch never
    // faults, so running past the plane's end is harmless).
    if constexpr (B == 64)
        _mm_prefetch(reinterpret_cast<const char *>(p) + 32 * B, _MM_HINT_T0);
    lo = vloadu(p);
    if constexpr (kHigh<B>)
        hi = vloadu(p + kVecBytes);
}

// Streamed only where a block fills a whole 64-byte line of each plane:
// line halves left to be joined across blocks made it slower.
template <int B>
U8_PART void store_comp(bool stream, uint8_t *p, XVec lo, XVec hi)
{
    if constexpr (B == 64 && kVecBytes == 32) {
        if (stream) {
            vstream(p, lo);
            vstream(p + kVecBytes, hi);
            return;
        }
    }
    vstoreu(p, lo);
    if constexpr (kHigh<B>)
        vstoreu(p + kVecBytes, hi);
}

template <int N, int B>
void u8_read_planar(X86_KERNEL_ARGS)
{
    load_comp<B>(x86_src(s, 0, blk, B), x, xh);
    if constexpr (N > 1)
        load_comp<B>(x86_src(s, 1, blk, B), y, yh);
    if constexpr (N > 2)
        load_comp<B>(x86_src(s, 2, blk, B), z, zh);
    if constexpr (N > 3)
        load_comp<B>(x86_src(s, 3, blk, B), w, wh);
    X86_PASS();
}

// The pointers are taken before the stores, which may alias them.
template <int N, int B>
void u8_write_planar(X86_KERNEL_ARGS)
{
    uint8_t *const o0 = x86_dst(s, 0, blk, B);
    [[maybe_unused]] uint8_t *const o1 = N > 1 ? x86_dst(s, 1, blk, B) : nullptr;
    [[maybe_unused]] uint8_t *const o2 = N > 2 ? x86_dst(s, 2, blk, B) : nullptr;
    [[maybe_unused]] uint8_t *const o3 = N > 3 ? x86_dst(s, 3, blk, B) : nullptr;
    const bool stream = s->stream;
    store_comp<B>(stream, o0, x, xh);
    if constexpr (N > 1)
        store_comp<B>(stream, o1, y, yh);
    if constexpr (N > 2)
        store_comp<B>(stream, o2, z, zh);
    if constexpr (N > 3)
        store_comp<B>(stream, o3, w, wh);
    X86_END();
}

// ------------------------------------------------------ packed 2 components

// One register's pixels from 2 * kVecBytes bytes: the even bytes of every
// piece to its first half, the odd ones to its second, then the halves of
// consecutive pieces gathered.
U8_PART void read_pairs(const uint8_t *p, XVec &a, XVec &b)
{
    const XVec split = vconst({{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}});
    const XVec v0 = vshuf8(vloadu(p), split);
    const XVec v1 = vshuf8(vloadu(p + kVecBytes), split);
    a = vunpacklo64(v0, v1);
    b = vunpackhi64(v0, v1);
#if PXS_X86_VEC_BYTES == 32
    // The unpacks worked per lane: quarters 0 2 1 3 in pixel order.
    a = _mm256_permute4x64_epi64(a, 0xD8);
    b = _mm256_permute4x64_epi64(b, 0xD8);
#endif
}

U8_PART void write_pairs(uint8_t *p, XVec a, XVec b)
{
    const XVec lo = vunpacklo8(a, b), hi = vunpackhi8(a, b);
#if PXS_X86_VEC_BYTES == 32
    // lo holds pixels 0-7 and 16-23, hi 8-15 and 24-31.
    vstoreu(p, _mm256_permute2x128_si256(lo, hi, 0x20));
    vstoreu(p + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
#else
    vstoreu(p, lo);
    vstoreu(p + 16, hi);
#endif
}

template <int B>
void u8_read_packed2(X86_KERNEL_ARGS)
{
    const uint8_t *src = x86_src(s, 0, blk, 2 * B);
    read_pairs(src, x, y);
    if constexpr (kHigh<B>)
        read_pairs(src + 2 * kVecBytes, xh, yh);
    X86_PASS();
}

template <int B>
void u8_write_packed2(X86_KERNEL_ARGS)
{
    uint8_t *dst = x86_dst(s, 0, blk, 2 * B);
    write_pairs(dst, x, y);
    if constexpr (kHigh<B>)
        write_pairs(dst + 2 * kVecBytes, xh, yh);
    X86_END();
}

// ------------------------------------------------------ packed 3 and 4

// Packed 3 or 4 components move in pieces of 4 pixels (N * 4 bytes, a
// 16-byte access each). With 32-byte registers a register holds pieces k
// and k + 4 in its two lanes, so that the in-lane transpose leaves each
// component's pixels in order. Three components: the pieces overlap by 4
// bytes, except that the block's last piece is taken from 4 bytes earlier,
// so that no access reaches past the block's bytes (the line's end
// included).
template <int N>
U8_PART XVec load_pieces(const uint8_t *p, [[maybe_unused]] int hi_shift)
{
#if PXS_X86_VEC_BYTES == 32
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + N * 16 - hi_shift));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
#else
    return vloadu(p - hi_shift);
#endif
}

// Three components: the piece's bytes start at shift.
U8_PART VLane gather_mask(int n, int shift)
{
    const int8_t s = int8_t(shift);
    if (n == 3)
        return {{int8_t(0 + s), int8_t(3 + s), int8_t(6 + s), int8_t(9 + s), int8_t(1 + s),
                 int8_t(4 + s), int8_t(7 + s), int8_t(10 + s), int8_t(2 + s), int8_t(5 + s),
                 int8_t(8 + s), int8_t(11 + s), -1, -1, -1, -1}};
    return {{0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}};
}

// One register per component from kVecBytes pixels at p; Last: the block's
// last pixels (three components: the tail rule above).
template <int N, bool Last>
U8_PART void read_pieces(const uint8_t *p, XVec &a, XVec &b, XVec &c, XVec &d)
{
    constexpr int P = N * 4;
    constexpr int tail = N == 3 && Last ? 4 : 0;
    const XVec gather = vconst(gather_mask(N, 0));
    // The block's last piece: in the second lane of 32-byte registers, in
    // the only lane of 16-byte ones.
    const XVec v3 = vshuf8(load_pieces<N>(p + 3 * P, tail),
                           vconst(kVecBytes == 32 ? gather_mask(N, 0) : gather_mask(N, tail),
                                  gather_mask(N, tail)));
    const XVec v0 = vshuf8(load_pieces<N>(p, 0), gather);
    const XVec v1 = vshuf8(load_pieces<N>(p + P, 0), gather);
    const XVec v2 = vshuf8(load_pieces<N>(p + 2 * P, 0), gather);
    const XVec t0 = vunpacklo32(v0, v1);  // x0 x1 y0 y1
    const XVec t1 = vunpacklo32(v2, v3);  // x2 x3 y2 y3
    const XVec t2 = vunpackhi32(v0, v1);  // z0 z1 w0 w1
    const XVec t3 = vunpackhi32(v2, v3);  // z2 z3 w2 w3
    a = vunpacklo64(t0, t1);
    b = vunpackhi64(t0, t1);
    c = vunpacklo64(t2, t3);
    if constexpr (N == 4)
        d = vunpackhi64(t2, t3);
}

template <int N, int B>
void u8_read_packed34(X86_KERNEL_ARGS)
{
    const uint8_t *src = x86_src(s, 0, blk, N * B);
    read_pieces<N, !kHigh<B>>(src, x, y, z, w);
    if constexpr (kHigh<B>)
        read_pieces<N, true>(src + N * kVecBytes, xh, yh, zh, wh);
    X86_PASS();
}

U8_PART void store16(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Three components, shifted: the piece's bytes start at 4.
U8_PART VLane scatter_mask(int n, bool shifted)
{
    if (n == 4)
        return {{0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}};
    if (shifted)
        return {{-1, -1, -1, -1, 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}};
    return {{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1}};
}

// The inverse of read_pieces. Three components: each piece is stored as 12
// bytes and 4 zero bytes that the next piece overwrites; the block's last
// piece goes 4 bytes earlier, behind the last 4 bytes of the one before,
// so nothing lands past the block's bytes.
template <int N, bool Last>
U8_PART void write_pieces(uint8_t *p, XVec a, XVec b, XVec c, XVec d)
{
    constexpr int P = N * 4;
    constexpr bool tail = N == 3 && Last;
    const XVec scatter = vconst(scatter_mask(N, false));
    const XVec t0 = vunpacklo32(a, b);  // x0 y0 x1 y1
    const XVec t1 = vunpackhi32(a, b);  // x2 y2 x3 y3
    const XVec t2 = vunpacklo32(c, d);  // z0 w0 z1 w1
    const XVec t3 = vunpackhi32(c, d);  // z2 w2 z3 w3
    const XVec q0 = vshuf8(vunpacklo64(t0, t2), scatter);
    const XVec q1 = vshuf8(vunpackhi64(t0, t2), scatter);
    const XVec q2 = vshuf8(vunpacklo64(t1, t3), scatter);
#if PXS_X86_VEC_BYTES == 32
    const XVec q3 =
        vshuf8(vunpackhi64(t1, t3), vconst(scatter_mask(N, false), scatter_mask(N, tail)));
    if constexpr (N == 4) {
        vstoreu(p, _mm256_permute2x128_si256(q0, q1, 0x20));
        vstoreu(p + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
        vstoreu(p + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
        vstoreu(p + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
    } else {
        store16(p, _mm256_castsi256_si128(q0));
        store16(p + P, _mm256_castsi256_si128(q1));
        store16(p + 2 * P, _mm256_castsi256_si128(q2));
        store16(p + 3 * P, _mm256_castsi256_si128(q3));
        store16(p + 4 * P, _mm256_extracti128_si256(q0, 1));
        store16(p + 5 * P, _mm256_extracti128_si256(q1, 1));
        store16(p + 6 * P, _mm256_extracti128_si256(q2, 1));
        if constexpr (tail)
            store16(p + 7 * P - 4,
                    _mm256_extracti128_si256(_mm256_or_si256(_mm256_srli_si256(q2, 8), q3), 1));
        else
            store16(p + 7 * P, _mm256_extracti128_si256(q3, 1));
    }
#else
    const XVec q3 = vshuf8(vunpackhi64(t1, t3), vconst(scatter_mask(N, tail)));
    store16(p, q0);
    store16(p + P, q1);
    store16(p + 2 * P, q2);
    if constexpr (tail)
        store16(p + 3 * P - 4, _mm_or_si128(_mm_srli_si128(q2, 8), q3));
    else
        store16(p + 3 * P, q3);
#endif
}

template <int N, int B>
void u8_write_packed34(X86_KERNEL_ARGS)
{
    uint8_t *dst = x86_dst(s, 0, blk, N * B);
    write_pieces<N, !kHigh<B>>(dst, x, y, z, w);
    if constexpr (kHigh<B>)
        write_pieces<N, true>(dst + N * kVecBytes, xh, yh, zh, wh);
    X86_END();
}

// ------------------------------------------------------ 4-bit and 1-bit

// kVecBytes pixels from kVecBytes / 2 bytes: high nibble first.
U8_PART XVec read_nibbles(const uint8_t *p)
{
#if PXS_X86_VEC_BYTES == 32
    // Bytes 0-7 to the first lane, 8-15 to the second.
    const XVec v = _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))), 0x50);
#else
    const XVec v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
#endif
    const XVec low4 = vset8(0x0F);
    return vunpacklo8(vand(vsrl16<4>(v), low4), vand(v, low4));
}

// kVecBytes pixels from exactly kVecBytes / 8 bytes, most significant bit
// first: each byte spread over 8, then one bit kept per byte.
U8_PART XVec read_bits(const uint8_t *p)
{
#if PXS_X86_VEC_BYTES == 32
    uint32_t four;
    memcpy(&four, p, 4);
    const XVec v = _mm256_set1_epi32(int(four));
#else
    uint16_t two;
    memcpy(&two, p, 2);
    const XVec v = _mm_cvtsi32_si128(two);
#endif
    // Bytes 0 and 1 to the first lane, 2 and 3 to the second.
    const XVec select = vconst({{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
                               {{2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3}});
    const XVec bits = vconst({{-0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1, -0x80, 0x40, 0x20, 0x10, 8,
                                4, 2, 1}});
    return vmin8(vand(vshuf8(v, select), bits), vset8(1));
}

// One component of D pixels per byte: kVecBytes / D bytes per register.
template <int D, XVec (*Read)(const uint8_t *), int B>
void u8_read_sub(X86_KERNEL_ARGS)
{
    const uint8_t *src = x86_src(s, 0, blk, B / D);
    x = Read(src);
    if constexpr (kHigh<B>)
        xh = Read(src + kVecBytes / D);
    X86_PASS();
}

// Each byte's lowest bit to its top, the bytes of every 8 reversed, then
// one bit per byte.
U8_PART void write_bits(uint8_t *p, XVec v)
{
    const XVec reverse = vconst({{7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8}});
    const uint32_t m = uint32_t(vmovemask8(vshuf8(vsll16<7>(v), reverse)));
#if PXS_X86_VEC_BYTES == 32
    memcpy(p, &m, 4);
#else
    const uint16_t two = uint16_t(m);
    memcpy(p, &two, 2);
#endif
}

template <int B>
void u8_write_bits(X86_KERNEL_ARGS)
{
    uint8_t *dst = x86_dst(s, 0, blk, B / 8);
    write_bits(dst, x);
    if constexpr (kHigh<B>)
        write_bits(dst + kVecBytes / 8, xh);
    X86_END();
}

// ------------------------------------------------------------ arithmetic

// x * 255 for x in {0, 1}: serves only ops whose input stays there.
template <int B>
void u8_scale_255(X86_KERNEL_ARGS)
{
    const XVec one = vset8(1);
    x = vcmpeq8(x, one);
    if constexpr (kHigh<B>)
        xh = vcmpeq8(xh, one);
    X86_PASS();
}

// The shifts work on 16-bit lanes; fields that fit keep within their byte.
template <int Bb, int C>
U8_PART XVec pack3(XVec a, XVec b, XVec c)
{
    return vor(vor(vsll16<Bb + C>(a), vsll16<C>(b)), c);
}

template <int A, int Bb, int C, int B>
void u8_pack(X86_KERNEL_ARGS)
{
    x = pack3<Bb, C>(x, y, z);
    if constexpr (kHigh<B>)
        xh = pack3<Bb, C>(xh, yh, zh);
    X86_PASS();
}

template <int A, int Bb, int C>
U8_PART void unpack3(XVec v, XVec &a, XVec &b, XVec &c)
{
    a = vand(vsrl16<Bb + C>(v), vset8(int8_t((1 << A) - 1)));
    b = vand(vsrl16<C>(v), vset8(int8_t((1 << Bb) - 1)));
    c = vand(v, vset8(int8_t((1 << C) - 1)));
}

template <int A, int Bb, int C, int B>
void u8_unpack(X86_KERNEL_ARGS)
{
    unpack3<A, Bb, C>(x, x, y, z);
    if constexpr (kHigh<B>)
        unpack3<A, Bb, C>(xh, xh, yh, zh);
    X86_PASS();
}

// ------------------------------------------------------- swizzle, clear

// The four registers of one half of the block, rearranged.
template <int I0, int I1, int I2, int I3>
U8_PART void swizzle4(XVec &x, XVec &y, XVec &z, XVec &w)
{
    const XVec old[4] = {x, y, z, w};
    x = old[I0];
    y = old[I1];
    z = old[I2];
    w = old[I3];
}

template <int I0, int I1, int I2, int I3, int B>
void u8_swizzle(X86_KERNEL_ARGS)
{
    swizzle4<I0, I1, I2, I3>(x, y, z, w);
    if constexpr (kHigh<B>)
        swizzle4<I0, I1, I2, I3>(xh, yh, zh, wh);
    X86_PASS();
}

template <int Comp, int Value, int B>
void u8_clear_fixed(X86_KERNEL_ARGS)
{
    const XVec v = vset8(int8_t(Value));
    vcomp<Comp>(x, y, z, w) = v;
    if constexpr (kHigh<B>)
        vcomp<Comp>(xh, yh, zh, wh) = v;
    X86_PASS();
}

template <int C, unsigned Comps, int B>
U8_PART void clear_comp(const PXOpPriv &priv, XVec &lo, XVec &hi)
{
    if constexpr ((Comps & (1u << C)) != 0) {
        lo = vset32(priv.u32[C]);
        if constexpr (kHigh<B>)
            hi = lo;
    }
}

template <unsigned Comps, int B>
void u8_clear(X86_KERNEL_ARGS)
{
    clear_comp<0, Comps, B>(step->priv, x, xh);
    clear_comp<1, Comps, B>(step->priv, y, yh);
    clear_comp<2, Comps, B>(step->priv, z, zh);
    clear_comp<3, Comps, B>(step->priv, w, wh);
    X86_PASS();
}

// ------------------------------------------------------------ the table

PXOpTableEntry x86_u8_pack(PXOpKind kind, int a, int b, int c, X86Kernel func)
{
    PXOpTableEntry e = x86_entry(kind, PXS_PIXEL_U8, 0, func);
    e.pack = PXPackOp{{uint8_t(a), uint8_t(b), uint8_t(c), 0}};
    return e;
}

template <int I0, int I1, int I2, int I3, int B, std::size_t N>
void x86_u8_add_swizzle(X86Entries<N> &t)
{
    PXOpTableEntry e = x86_entry(PXS_OP_SWIZZLE, PXS_PIXEL_U8, 0, u8_swizzle<I0, I1, I2, I3, B>);
    e.swizzle = PXSwizzleOp{{I0, I1, I2, I3}};
    t.add(e);
}

template <int Comp, int Value, int B, std::size_t N>
void x86_u8_add_fixed_clear(X86Entries<N> &t)
{
    PXOpTableEntry e =
        x86_entry(PXS_OP_CLEAR, PXS_PIXEL_U8, 1u << Comp, u8_clear_fixed<Comp, Value, B>);
    e.clear_value = Value ? -1 : 0;
    t.add(e);
}

template <unsigned Comps, int B, std::size_t N>
void x86_u8_add_clear(X86Entries<N> &t)
{
    t.add(x86_flexible(PXS_OP_CLEAR, PXS_PIXEL_U8, Comps, u8_clear<Comps, B>,
                       pxs_ops_x86_setup_clear));
}

constexpr std::size_t kX86U8Entries = 62;

template <int B>
X86Entries<kX86U8Entries> x86_u8_entries()
{
    X86Entries<kX86U8Entries> t;
    t.add(x86_rw(PXS_OP_READ, 1, 0, false, u8_read_planar<1, B>));
    t.add(x86_rw(PXS_OP_READ, 2, 0, false, u8_read_planar<2, B>));
    t.add(x86_rw(PXS_OP_READ, 3, 0, false, u8_read_planar<3, B>));
    t.add(x86_rw(PXS_OP_READ, 4, 0, false, u8_read_planar<4, B>));
    t.add(x86_rw(PXS_OP_WRITE, 1, 0, false, u8_write_planar<1, B>));
    t.add(x86_rw(PXS_OP_WRITE, 2, 0, false, u8_write_planar<2, B>));
    t.add(x86_rw(PXS_OP_WRITE, 3, 0, false, u8_write_planar<3, B>));
    t.add(x86_rw(PXS_OP_WRITE, 4, 0, false, u8_write_planar<4, B>));
    t.add(x86_rw(PXS_OP_READ, 2, 0, true, u8_read_packed2<B>));
    t.add(x86_rw(PXS_OP_READ, 3, 0, true, u8_read_packed34<3, B>));
    t.add(x86_rw(PXS_OP_READ, 4, 0, true, u8_read_packed34<4, B>));
    t.add(x86_rw(PXS_OP_WRITE, 2, 0, true, u8_write_packed2<B>));
    t.add(x86_rw(PXS_OP_WRITE, 3, 0, true, u8_write_packed34<3, B>));
    t.add(x86_rw(PXS_OP_WRITE, 4, 0, true, u8_write_packed34<4, B>));
    t.add(x86_rw(PXS_OP_READ, 1, 1, false, u8_read_sub<2, read_nibbles, B>));
    t.add(x86_rw(PXS_OP_READ, 1, 3, false, u8_read_sub<8, read_bits, B>));
    t.add(x86_rw(PXS_OP_WRITE, 1, 3, false, u8_write_bits<B>));
    {
        PXOpTableEntry e = x86_entry(PXS_OP_SCALE, PXS_PIXEL_U8, kY | kZ | kW, u8_scale_255<B>);
        e.scale_q = NXRational{255, 1};
        t.add(e);
    }
    t.add(x86_u8_pack(PXS_OP_PACK, 1, 2, 1, u8_pack<1, 2, 1, B>));
    t.add(x86_u8_pack(PXS_OP_PACK, 3, 3, 2, u8_pack<3, 3, 2, B>));
    t.add(x86_u8_pack(PXS_OP_PACK, 2, 3, 3, u8_pack<2, 3, 3, B>));
    t.add(x86_u8_pack(PXS_OP_UNPACK, 1, 2, 1, u8_unpack<1, 2, 1, B>));
    t.add(x86_u8_pack(PXS_OP_UNPACK, 3, 3, 2, u8_unpack<3, 3, 2, B>));
    t.add(x86_u8_pack(PXS_OP_UNPACK, 2, 3, 3, u8_unpack<2, 3, 3, B>));
    x86_u8_add_swizzle<3, 0, 1, 2, B>(t);
    x86_u8_add_swizzle<3, 0, 2, 1, B>(t);
    x86_u8_add_swizzle<2, 1, 0, 3, B>(t);
    x86_u8_add_swizzle<3, 2, 1, 0, B>(t);
    x86_u8_add_swizzle<3, 1, 0, 2, B>(t);
    x86_u8_add_swizzle<3, 2, 0, 1, B>(t);
    x86_u8_add_swizzle<1, 2, 0, 3, B>(t);
    x86_u8_add_swizzle<1, 0, 2, 3, B>(t);
    x86_u8_add_swizzle<2, 0, 1, 3, B>(t);
    x86_u8_add_swizzle<2, 3, 1, 0, B>(t);
    x86_u8_add_swizzle<2, 1, 3, 0, B>(t);
    x86_u8_add_swizzle<1, 2, 3, 0, B>(t);
    x86_u8_add_swizzle<1, 3, 2, 0, B>(t);
    x86_u8_add_swizzle<0, 2, 1, 3, B>(t);
    x86_u8_add_swizzle<0, 2, 3, 1, B>(t);
    x86_u8_add_swizzle<0, 3, 1, 2, B>(t);
    x86_u8_add_swizzle<3, 1, 2, 0, B>(t);
    x86_u8_add_swizzle<0, 3, 2, 1, B>(t);
    x86_u8_add_swizzle<0, 0, 0, 3, B>(t);
    x86_u8_add_swizzle<0, 0, 0, 1, B>(t);
    x86_u8_add_swizzle<3, 0, 0, 0, B>(t);
    x86_u8_add_swizzle<1, 0, 0, 0, B>(t);
    x86_u8_add_fixed_clear<0, 0xFF, B>(t);
    x86_u8_add_fixed_clear<1, 0xFF, B>(t);
    x86_u8_add_fixed_clear<3, 0xFF, B>(t);
    x86_u8_add_fixed_clear<0, 0, B>(t);
    x86_u8_add_fixed_clear<1, 0, B>(t);
    x86_u8_add_fixed_clear<3, 0, B>(t);
    x86_u8_add_clear<kW, B>(t);
    x86_u8_add_clear<kX, B>(t);
    x86_u8_add_clear<kX | kY, B>(t);
    x86_u8_add_clear<kY | kZ, B>(t);
    x86_u8_add_clear<kZ | kW, B>(t);
    x86_u8_add_clear<kX | kZ, B>(t);
    x86_u8_add_clear<kY | kW, B>(t);
    x86_u8_add_clear<kY | kZ | kW, B>(t);
    x86_u8_add_clear<kX | kZ | kW, B>(t);
    x86_u8_add_clear<kX | kY | kW, B>(t);
    return t;
}

}  // namespace

// One table of the 62 8-bit entries for a block of B bytes. Its pointer
// list is empty until the fill function runs (once, and only on a CPU with
// the table's flags: nothing of this file may run elsewhere, not even when
// the library loads).
#define PXS_X86_U8_TABLE(name, flags, B)                                               \
    namespace {                                                                        \
    const PXOpTableEntry *name##_ptrs[kX86U8Entries + 1];                              \
    void name##_fill()                                                                 \
    {                                                                                  \
        static const auto list = x86_u8_entries<B>();                                  \
        x86_fill_pointers(name##_ptrs, list);                                          \
    }                                                                                  \
    }                                                                                  \
    const PXOpTable name = {flags, B, name##_ptrs}
