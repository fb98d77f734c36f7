// The 8-bit x86 kernels, as templates over the block's bytes per component
// (B: 16, 32 or 64), and the 62 entries the four 8-bit tables share.
// Included by the SSE4.1 and AVX2 table files, each instantiating its own
// copies (anonymous namespace, so no copy leaks between ISA levels).
#pragma once

#include <immintrin.h>

#include <cstring>

#include "libpxscale/x86/ops_x86_table.h"

namespace {

inline __m128i ld(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

inline void st(void *p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

inline __m128i bytes16(int8_t a0, int8_t a1, int8_t a2, int8_t a3, int8_t a4, int8_t a5,
                       int8_t a6, int8_t a7, int8_t a8, int8_t a9, int8_t a10, int8_t a11,
                       int8_t a12, int8_t a13, int8_t a14, int8_t a15)
{
    return _mm_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

// ------------------------------------------------------------ read, write

template <int N, int B>
void u8_read_planar(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int c = 0; c < N; c++) {
        memcpy(b->c[c], b->in[c], B);
        b->in[c] += B;
    }
    X86_NEXT_SPILLED(b);
}

template <int N, int B>
void u8_write_planar(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int c = 0; c < N; c++) {
        memcpy(b->out[c], b->c[c], B);
        b->out[c] += B;
    }
    X86_END();
}

template <int B>
void u8_read_packed2(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i split = bytes16(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const uint8_t *src = b->in[0];
    for (int g = 0; g < B; g += 16) {
        const __m128i a = _mm_shuffle_epi8(ld(src + 2 * g), split);
        const __m128i c = _mm_shuffle_epi8(ld(src + 2 * g + 16), split);
        st(b->c[0] + g, _mm_unpacklo_epi64(a, c));
        st(b->c[1] + g, _mm_unpackhi_epi64(a, c));
    }
    b->in[0] += 2 * B;
    X86_NEXT_SPILLED(b);
}

template <int B>
void u8_write_packed2(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    uint8_t *dst = b->out[0];
    for (int g = 0; g < B; g += 16) {
        const __m128i vx = ld(b->c[0] + g), vy = ld(b->c[1] + g);
        st(dst + 2 * g, _mm_unpacklo_epi8(vx, vy));
        st(dst + 2 * g + 16, _mm_unpackhi_epi8(vx, vy));
    }
    b->out[0] += 2 * B;
    X86_END();
}

// Three components: a piece at every 12 bytes, each reaching 4 bytes into
// the next pixel (the over-read of 4 after the block's last piece, except
// at the end of a line).
template <int N, int B>
void u8_read_packed34(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i gather = N == 3 ? bytes16(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1)
                                  : bytes16(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const uint8_t *src = b->in[0];
    for (int g = 0; g < B; g += 16) {
        const uint8_t *s = src + N * g;
        const __m128i p0 = _mm_shuffle_epi8(ld(s), gather);
        const __m128i p1 = _mm_shuffle_epi8(ld(s + N * 4), gather);
        const __m128i p2 = _mm_shuffle_epi8(ld(s + N * 8), gather);
        __m128i p3;
        if (N == 3 && b->last && g + 16 == B) {
            // The block ends its line: no byte past it is read.
            alignas(16) uint8_t tmp[16] = {};
            memcpy(tmp, s + 36, 12);
            p3 = _mm_shuffle_epi8(ld(tmp), gather);
        } else {
            p3 = _mm_shuffle_epi8(ld(s + N * 12), gather);
        }
        const __m128i t0 = _mm_unpacklo_epi32(p0, p1);  // x0 x1 y0 y1
        const __m128i t1 = _mm_unpacklo_epi32(p2, p3);  // x2 x3 y2 y3
        const __m128i t2 = _mm_unpackhi_epi32(p0, p1);  // z0 z1 w0 w1
        const __m128i t3 = _mm_unpackhi_epi32(p2, p3);  // z2 z3 w2 w3
        st(b->c[0] + g, _mm_unpacklo_epi64(t0, t1));
        st(b->c[1] + g, _mm_unpackhi_epi64(t0, t1));
        st(b->c[2] + g, _mm_unpacklo_epi64(t2, t3));
        if constexpr (N == 4)
            st(b->c[3] + g, _mm_unpackhi_epi64(t2, t3));
    }
    b->in[0] += N * B;
    X86_NEXT_SPILLED(b);
}

// Three components: each 16-byte store carries 12 bytes and 4 zero bytes
// that the next store overwrites (the over-write of 4 after the last,
// except at the end of a line).
template <int N, int B>
void u8_write_packed34(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i scatter = N == 3
                                ? bytes16(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1)
                                : bytes16(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    uint8_t *dst = b->out[0];
    for (int g = 0; g < B; g += 16) {
        const __m128i vx = ld(b->c[0] + g), vy = ld(b->c[1] + g), vz = ld(b->c[2] + g);
        const __m128i vw = N == 4 ? ld(b->c[3] + g) : _mm_setzero_si128();
        const __m128i t0 = _mm_unpacklo_epi32(vx, vy);  // x0 y0 x1 y1
        const __m128i t1 = _mm_unpackhi_epi32(vx, vy);  // x2 y2 x3 y3
        const __m128i t2 = _mm_unpacklo_epi32(vz, vw);  // z0 w0 z1 w1
        const __m128i t3 = _mm_unpackhi_epi32(vz, vw);  // z2 w2 z3 w3
        uint8_t *d = dst + N * g;
        st(d, _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t2), scatter));
        st(d + N * 4, _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t2), scatter));
        st(d + N * 8, _mm_shuffle_epi8(_mm_unpacklo_epi64(t1, t3), scatter));
        const __m128i p3 = _mm_shuffle_epi8(_mm_unpackhi_epi64(t1, t3), scatter);
        if (N == 3 && b->last && g + 16 == B) {
            // The block ends its line: no byte past it is written.
            alignas(16) uint8_t tmp[16];
            st(tmp, p3);
            memcpy(d + 36, tmp, 12);
        } else {
            st(d + N * 12, p3);
        }
    }
    b->out[0] += N * B;
    X86_END();
}

template <int B>
void u8_read_nibbles(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i low4 = _mm_set1_epi8(0x0F);
    for (int g = 0; g < B; g += 16) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b->in[0] + g / 2));
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
        st(b->c[0] + g, _mm_unpacklo_epi8(hi, _mm_and_si128(v, low4)));
    }
    b->in[0] += B / 2;
    X86_NEXT_SPILLED(b);
}

// Two bytes give 16 pixels; nothing past the B / 8 bytes is read.
template <int B>
void u8_read_bits(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i select = bytes16(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bits = _mm_setr_epi8(char(0x80), 0x40, 0x20, 0x10, 8, 4, 2, 1, char(0x80),
                                       0x40, 0x20, 0x10, 8, 4, 2, 1);
    const __m128i one = _mm_set1_epi8(1);
    for (int g = 0; g < B; g += 16) {
        uint16_t two;
        memcpy(&two, b->in[0] + g / 8, 2);
        const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(two), select);
        const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(v, bits), bits);
        st(b->c[0] + g, _mm_and_si128(set, one));
    }
    b->in[0] += B / 8;
    X86_NEXT_SPILLED(b);
}

template <int B>
void u8_write_bits(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i reverse = bytes16(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (int g = 0; g < B; g += 16) {
        // Each byte's lowest bit to its top, reversed, then one bit a byte.
        const __m128i v = _mm_shuffle_epi8(_mm_slli_epi16(ld(b->c[0] + g), 7), reverse);
        const uint16_t two = uint16_t(_mm_movemask_epi8(v));
        memcpy(b->out[0] + g / 8, &two, 2);
    }
    b->out[0] += B / 8;
    X86_END();
}

// ------------------------------------------------------------ arithmetic

// x * 255 for x in {0, 1}: serves only ops whose input stays there.
template <int B>
void u8_scale_255(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i one = _mm_set1_epi8(1);
    for (int g = 0; g < B; g += 16)
        st(b->c[0] + g, _mm_cmpeq_epi8(ld(b->c[0] + g), one));
    X86_NEXT_SPILLED(b);
}

// The shifts work on 16-bit lanes; fields that fit keep within their byte.
template <int A, int Bb, int C, int B>
void u8_pack(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int g = 0; g < B; g += 16) {
        const __m128i vx = _mm_slli_epi16(ld(b->c[0] + g), Bb + C);
        const __m128i vy = _mm_slli_epi16(ld(b->c[1] + g), C);
        st(b->c[0] + g, _mm_or_si128(_mm_or_si128(vx, vy), ld(b->c[2] + g)));
    }
    X86_NEXT_SPILLED(b);
}

template <int A, int Bb, int C, int B>
void u8_unpack(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i mx = _mm_set1_epi8(char((1 << A) - 1));
    const __m128i my = _mm_set1_epi8(char((1 << Bb) - 1));
    const __m128i mz = _mm_set1_epi8(char((1 << C) - 1));
    for (int g = 0; g < B; g += 16) {
        const __m128i v = ld(b->c[0] + g);
        st(b->c[0] + g, _mm_and_si128(_mm_srli_epi16(v, Bb + C), mx));
        st(b->c[1] + g, _mm_and_si128(_mm_srli_epi16(v, C), my));
        st(b->c[2] + g, _mm_and_si128(v, mz));
    }
    X86_NEXT_SPILLED(b);
}

// ------------------------------------------------------- swizzle, clear

template <int I0, int I1, int I2, int I3, int B>
void u8_swizzle(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    alignas(64) uint8_t old[4][B];
    memcpy(old, b->c[0], B);
    memcpy(old[1], b->c[1], B);
    memcpy(old[2], b->c[2], B);
    memcpy(old[3], b->c[3], B);
    memcpy(b->c[0], old[I0], B);
    memcpy(b->c[1], old[I1], B);
    memcpy(b->c[2], old[I2], B);
    memcpy(b->c[3], old[I3], B);
    X86_NEXT_SPILLED(b);
}

template <int Comp, int Value, int B>
void u8_clear_fixed(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    memset(b->c[Comp], Value, B);
    X86_NEXT_SPILLED(b);
}

template <unsigned Comps, int B>
void u8_clear(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int c = 0; c < 4; c++) {
        if (!(Comps & (1u << c)))
            continue;
        const __m128i v = _mm_set1_epi32(int(step->priv.u32[c]));
        for (int g = 0; g < B; g += 16)
            st(b->c[c] + g, v);
    }
    X86_NEXT_SPILLED(b);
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
    t.add(x86_rw(PXS_OP_READ, 1, 1, false, u8_read_nibbles<B>));
    t.add(x86_rw(PXS_OP_READ, 1, 3, false, u8_read_bits<B>));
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

// One table of the 62 8-bit entries for a block of B bytes (built when the
// library loads: the entries hold the kernels converted to PXOpKernel).
#define PXS_X86_U8_TABLE(name, flags, B)                                               \
    namespace {                                                                        \
    const auto name##_list = x86_u8_entries<B>();                                      \
    const auto name##_ptrs = entry_pointers(name##_list.e);                            \
    }                                                                                  \
    const PXOpTable name = {flags, B, name##_ptrs.p}
