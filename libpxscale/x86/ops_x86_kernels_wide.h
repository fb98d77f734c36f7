// The 16-bit, 32-bit and float x86 kernels, as templates over the block
// size B (pixels) and the component pattern, and the entries of the three
// AVX2 tables that hold them. Internal to the AVX2 table file.
#pragma once

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "libpxscale/ops_chain.h"
#include "libpxscale/x86/ops_x86_table.h"

namespace {

template <typename T>
T *comp(X86Spill *b, int i)
{
    return reinterpret_cast<T *>(b->c[i]);
}

// ------------------------------------------------------- packed access

template <typename T, int K, int B>
void wide_read_packed(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    T v[K * B];
    memcpy(v, b->in[0], sizeof(v));
    for (int i = 0; i < K; i++) {
        T *c = comp<T>(b, i);
        for (int p = 0; p < B; p++)
            c[p] = v[p * K + i];
    }
    b->in[0] += sizeof(v);
    X86_NEXT_SPILLED(b);
}

template <typename T, int K, int B>
void wide_write_packed(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    T v[K * B];
    for (int i = 0; i < K; i++) {
        const T *c = comp<T>(b, i);
        for (int p = 0; p < B; p++)
            v[p * K + i] = c[p];
    }
    memcpy(b->out[0], v, sizeof(v));
    b->out[0] += sizeof(v);
    X86_END();
}

// ------------------------------------------------------- bit fields

// Fields from the most significant end; the top field is masked too, as
// the range analysis assumes.
template <typename T, int A, int Bb, int C, int D, int B>
void wide_unpack(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    T *cx = comp<T>(b, 0), *cy = comp<T>(b, 1), *cz = comp<T>(b, 2), *cw = comp<T>(b, 3);
    for (int p = 0; p < B; p++) {
        const uint32_t v = cx[p];
        cx[p] = T((v >> (Bb + C + D)) & ((1u << A) - 1));
        cy[p] = T((v >> (C + D)) & ((1u << Bb) - 1));
        cz[p] = T((v >> D) & ((1u << C) - 1));
        if constexpr (D > 0)
            cw[p] = T(v & ((1u << D) - 1));
    }
    X86_NEXT_SPILLED(b);
}

template <typename T, int A, int Bb, int C, int D, int B>
void wide_pack(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    T *cx = comp<T>(b, 0), *cy = comp<T>(b, 1), *cz = comp<T>(b, 2), *cw = comp<T>(b, 3);
    for (int p = 0; p < B; p++) {
        uint32_t v = (uint32_t(cx[p]) << (Bb + C + D)) | (uint32_t(cy[p]) << (C + D)) |
                     (uint32_t(cz[p]) << D);
        if constexpr (D > 0)
            v |= cw[p];
        cx[p] = T(v);
    }
    X86_NEXT_SPILLED(b);
}

// ------------------------------------------------------- integer steps

// Bytes of every transformed component through the private mask, each 16
// bytes alike: serves 16-bit and 32-bit elements.
template <unsigned Comps, int Bytes>
void wide_swap_bytes(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(step->priv.u8));
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        for (int g = 0; g < Bytes; g += 16) {
            __m128i *p = reinterpret_cast<__m128i *>(b->c[i] + g);
            _mm_store_si128(p, _mm_shuffle_epi8(_mm_load_si128(p), mask));
        }
    }
    X86_NEXT_SPILLED(b);
}

template <unsigned Comps, bool Left, int B>
void u16_shift(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m128i n = _mm_cvtsi32_si128(step->priv.u16[0]);
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        for (int g = 0; g < 2 * B; g += 16) {
            __m128i *p = reinterpret_cast<__m128i *>(b->c[i] + g);
            const __m128i v = _mm_load_si128(p);
            // A count of 16 or more gives 0.
            _mm_store_si128(p, Left ? _mm_sll_epi16(v, n) : _mm_srl_epi16(v, n));
        }
    }
    X86_NEXT_SPILLED(b);
}

// 1 becomes the type's maximum, everything else 0 (inputs are 0 or 1).
template <int B>
void u16_scale_65535(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    uint16_t *cx = comp<uint16_t>(b, 0);
    for (int p = 0; p < B; p++)
        cx[p] = cx[p] == 1 ? 0xFFFF : 0;
    X86_NEXT_SPILLED(b);
}

// Saturating narrowing as the packs do it: the input read as signed.
inline uint16_t sat_u16(uint32_t v)
{
    const int32_t s = int32_t(v);
    return s < 0 ? 0 : s > 65535 ? 65535 : uint16_t(s);
}

inline uint8_t sat_u8(uint16_t v)
{
    const int16_t s = int16_t(v);
    return s < 0 ? 0 : s > 255 ? 255 : uint8_t(s);
}

// Integer to integer: widening, or narrowing as the packs do.
template <typename From, typename To, bool Expand>
To wide_convert_value(From v)
{
    if constexpr (sizeof(To) > sizeof(From)) {
        if constexpr (Expand && sizeof(To) == 2)
            return To(uint32_t(v) * 257u);
        else if constexpr (Expand)
            return To(uint32_t(v) * 16843009u);
        else
            return To(v);
    } else if constexpr (sizeof(From) == 2) {
        return sat_u8(v);  // u16 to u8
    } else if constexpr (sizeof(To) == 2) {
        return sat_u16(v);  // u32 to u16
    } else {
        return sat_u8(sat_u16(v));  // u32 to u8
    }
}

// Eight floats to signed 32 bits by truncation (NaN and out-of-range give
// -2^31), then the saturating packs: 16 bits read as signed 32, 8 bits read
// as signed 16.
template <typename To>
void float_to_int8x(const float *in, To *out)
{
    const __m256i i = _mm256_cvttps_epi32(_mm256_loadu_ps(in));
    const __m128i u16 =
        _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    if constexpr (sizeof(To) == 2)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), u16);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(u16, u16));
}

template <typename From>
void int_to_float8x(const From *in, float *out)
{
    __m256i i;
    if constexpr (sizeof(From) == 1)
        i = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in)));
    else
        i = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(i));
}

template <typename From, typename To, bool Expand, unsigned Comps, int B>
void wide_convert(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        From in[B];
        memcpy(in, b->c[i], sizeof(in));
        To *out = comp<To>(b, i);
        if constexpr (std::is_same_v<From, float>) {
            for (int p = 0; p < B; p += 8)
                float_to_int8x<To>(in + p, out + p);
        } else if constexpr (std::is_same_v<To, float>) {
            for (int p = 0; p < B; p += 8)
                int_to_float8x<From>(in + p, out + p);
        } else {
            for (int p = 0; p < B; p++)
                out[p] = wide_convert_value<From, To, Expand>(in[p]);
        }
    }
    X86_NEXT_SPILLED(b);
}

// ------------------------------------------------------- float steps

template <unsigned Comps, bool Min, int B>
void f32_clamp(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        const __m256 bound = _mm256_set1_ps(step->priv.f32[i]);
        float *c = comp<float>(b, i);
        // The element is the second operand: a NaN element is left as is.
        for (int p = 0; p < B; p += 8) {
            const __m256 v = _mm256_loadu_ps(c + p);
            _mm256_storeu_ps(c + p, Min ? _mm256_min_ps(bound, v) : _mm256_max_ps(bound, v));
        }
    }
    X86_NEXT_SPILLED(b);
}

template <unsigned Comps, int B>
void f32_scale(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m256 f = _mm256_set1_ps(step->priv.f32[0]);
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        float *c = comp<float>(b, i);
        for (int p = 0; p < B; p += 8)
            _mm256_storeu_ps(c + p, _mm256_mul_ps(_mm256_loadu_ps(c + p), f));
    }
    X86_NEXT_SPILLED(b);
}

template <unsigned Comps, int B>
void f32_dither_one(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const __m256 v = _mm256_set1_ps(step->priv.f32[0]);
    for (int i = 0; i < 4; i++) {
        if (!(Comps & (1u << i)))
            continue;
        float *c = comp<float>(b, i);
        for (int p = 0; p < B; p += 8)
            _mm256_storeu_ps(c + p, _mm256_add_ps(_mm256_loadu_ps(c + p), v));
    }
    X86_NEXT_SPILLED(b);
}

// Row (y mod N) plus the component's row offset: the wrap rows after the
// matrix make that row (y + offset) mod N.
template <int SizeLog2, int B>
void f32_dither(X86_KERNEL_ARGS)
{
    constexpr int n = 1 << SizeLog2;
    X86_SPILL(b);
    const float *table = static_cast<const float *>(step->priv.ptr);
    const int row = b->y & (n - 1);
    const int col = (b->bx * B) & (n - 1);
    for (int i = 0; i < 4; i++) {
        const int16_t off = int16_t(step->priv.u16[4 + i]);
        if (off < 0)
            continue;
        const float *r = table + row * n + off / 4;
        float *c = comp<float>(b, i);
        for (int p = 0; p < B; p++)
            c[p] = c[p] + r[(col + p) & (n - 1)];
    }
    X86_NEXT_SPILLED(b);
}

// Offset first, then the products in column order, each rounded on its own
// (the portable kernel's sums in the same order: the first two terms
// commute exactly). Eight pixels a vector.
template <uint32_t Mask, int R, int C>
void linear_term(__m256 &acc, bool &first, const float *m, const __m256 v[4])
{
    if constexpr (mask_has(Mask, R, C)) {
        const __m256 t = _mm256_mul_ps(_mm256_set1_ps(m[5 * R + C]), v[C]);
        acc = first ? t : _mm256_add_ps(acc, t);
        first = false;
    }
}

template <uint32_t Mask, int R>
__m256 wide_linear_row(const float *m, const __m256 v[4])
{
    if constexpr (!row_used(Mask, R)) {
        return v[R];
    } else {
        __m256 acc = _mm256_setzero_ps();
        bool first = true;
        if constexpr (mask_has(Mask, R, 4)) {
            acc = _mm256_set1_ps(m[5 * R + 4]);
            first = false;
        }
        linear_term<Mask, R, 0>(acc, first, m, v);
        linear_term<Mask, R, 1>(acc, first, m, v);
        linear_term<Mask, R, 2>(acc, first, m, v);
        linear_term<Mask, R, 3>(acc, first, m, v);
        return acc;
    }
}

template <uint32_t Mask, int B>
void f32_linear(X86_KERNEL_ARGS)
{
    X86_SPILL(b);
    const float *m = static_cast<const float *>(step->priv.ptr);
    float *c[4] = {comp<float>(b, 0), comp<float>(b, 1), comp<float>(b, 2), comp<float>(b, 3)};
    for (int p = 0; p < B; p += 8) {
        const __m256 v[4] = {_mm256_loadu_ps(c[0] + p), _mm256_loadu_ps(c[1] + p),
                             _mm256_loadu_ps(c[2] + p), _mm256_loadu_ps(c[3] + p)};
        const __m256 r0 = wide_linear_row<Mask, 0>(m, v);
        const __m256 r1 = wide_linear_row<Mask, 1>(m, v);
        const __m256 r2 = wide_linear_row<Mask, 2>(m, v);
        const __m256 r3 = wide_linear_row<Mask, 3>(m, v);
        _mm256_storeu_ps(c[0] + p, r0);
        _mm256_storeu_ps(c[1] + p, r1);
        _mm256_storeu_ps(c[2] + p, r2);
        _mm256_storeu_ps(c[3] + p, r3);
    }
    X86_NEXT_SPILLED(b);
}

// ------------------------------------------------------- the entries

PXOpTableEntry wide_rw(PXOpKind kind, PXPixelType type, int elems, X86Kernel func)
{
    PXOpTableEntry e = x86_entry(kind, type, 0, func);
    e.rw = PXReadWriteOp{uint8_t(elems), 0, true};
    return e;
}

PXOpTableEntry wide_pack_entry(PXOpKind kind, PXPixelType type, int a, int b, int c,
                                         int d, X86Kernel func)
{
    PXOpTableEntry e = x86_entry(kind, type, 0, func);
    e.pack = PXPackOp{{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}};
    return e;
}

template <typename From, typename To, bool Expand, int B, std::size_t N>
void add_wide_convert(X86Entries<N> &t, PXPixelType from, PXPixelType to)
{
    for_patterns([&](auto c) {
        PXOpTableEntry e = x86_entry(PXS_OP_CONVERT, from, kXYZW & ~c.value,
                                     wide_convert<From, To, Expand, c.value, B>);
        e.convert = PXConvertOp{to, Expand};
        t.add(e);
    });
}

template <int SwapBytes, std::size_t N>
void add_wide_swaps(X86Entries<N> &t, PXPixelType type)
{
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_SWAP_BYTES, type, kXYZW & ~c.value,
                           wide_swap_bytes<c.value, SwapBytes>, pxs_ops_x86_setup_swap_bytes));
    });
}

constexpr std::size_t kX86U16Entries = 37;
constexpr std::size_t kX86U32Entries = 88;

template <int B>
X86Entries<kX86U16Entries> x86_u16_entries()
{
    X86Entries<kX86U16Entries> t;
    const PXPixelType u8 = PXS_PIXEL_U8, u16 = PXS_PIXEL_U16;
    t.add(wide_rw(PXS_OP_READ, u16, 2, wide_read_packed<uint16_t, 2, B>));
    t.add(wide_rw(PXS_OP_READ, u16, 3, wide_read_packed<uint16_t, 3, B>));
    t.add(wide_rw(PXS_OP_READ, u16, 4, wide_read_packed<uint16_t, 4, B>));
    t.add(wide_rw(PXS_OP_WRITE, u16, 2, wide_write_packed<uint16_t, 2, B>));
    t.add(wide_rw(PXS_OP_WRITE, u16, 3, wide_write_packed<uint16_t, 3, B>));
    t.add(wide_rw(PXS_OP_WRITE, u16, 4, wide_write_packed<uint16_t, 4, B>));
    t.add(wide_pack_entry(PXS_OP_PACK, u16, 4, 4, 4, 0, wide_pack<uint16_t, 4, 4, 4, 0, B>));
    t.add(wide_pack_entry(PXS_OP_PACK, u16, 5, 5, 5, 0, wide_pack<uint16_t, 5, 5, 5, 0, B>));
    t.add(wide_pack_entry(PXS_OP_PACK, u16, 5, 6, 5, 0, wide_pack<uint16_t, 5, 6, 5, 0, B>));
    t.add(wide_pack_entry(PXS_OP_UNPACK, u16, 4, 4, 4, 0, wide_unpack<uint16_t, 4, 4, 4, 0, B>));
    t.add(wide_pack_entry(PXS_OP_UNPACK, u16, 5, 5, 5, 0, wide_unpack<uint16_t, 5, 5, 5, 0, B>));
    t.add(wide_pack_entry(PXS_OP_UNPACK, u16, 5, 6, 5, 0, wide_unpack<uint16_t, 5, 6, 5, 0, B>));
    {
        PXOpTableEntry e = x86_entry(PXS_OP_SCALE, u16, kY | kZ | kW, u16_scale_65535<B>);
        e.scale_q = NXRational{65535, 1};
        t.add(e);
    }
    add_wide_swaps<2 * B>(t, u16);
    add_wide_convert<uint8_t, uint16_t, false, B>(t, u8, u16);
    add_wide_convert<uint16_t, uint8_t, false, B>(t, u16, u8);
    add_wide_convert<uint8_t, uint16_t, true, B>(t, u8, u16);
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_LSHIFT, u16, kXYZW & ~c.value, u16_shift<c.value, true, B>,
                           pxs_ops_x86_setup_shift));
    });
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_RSHIFT, u16, kXYZW & ~c.value, u16_shift<c.value, false, B>,
                           pxs_ops_x86_setup_shift));
    });
    return t;
}

template <uint32_t Mask, std::size_t N>
void add_linear(X86Entries<N> &t)
{
    PXOpTableEntry e = x86_entry(PXS_OP_LINEAR, PXS_PIXEL_F32, 0, f32_linear<Mask, 16>);
    e.linear_mask = Mask;
    e.setup = pxs_ops_x86_setup_linear;
    e.free = pxs_ops_x86_free;
    t.add(e);
}

template <int SizeLog2, std::size_t N>
void add_dither(X86Entries<N> &t)
{
    PXOpTableEntry e = x86_entry(PXS_OP_DITHER, PXS_PIXEL_F32, 0, f32_dither<SizeLog2, 16>);
    e.dither_size = SizeLog2;
    e.setup = pxs_ops_x86_setup_dither;
    e.free = pxs_ops_x86_free;
    t.add(e);
}

X86Entries<kX86U32Entries> x86_u32_entries()
{
    constexpr int B = 16;
    X86Entries<kX86U32Entries> t;
    const PXPixelType u8 = PXS_PIXEL_U8, u16 = PXS_PIXEL_U16, u32 = PXS_PIXEL_U32,
                      f32 = PXS_PIXEL_F32;
    t.add(wide_rw(PXS_OP_READ, u32, 2, wide_read_packed<uint32_t, 2, B>));
    t.add(wide_rw(PXS_OP_READ, u32, 3, wide_read_packed<uint32_t, 3, B>));
    t.add(wide_rw(PXS_OP_READ, u32, 4, wide_read_packed<uint32_t, 4, B>));
    t.add(wide_rw(PXS_OP_WRITE, u32, 2, wide_write_packed<uint32_t, 2, B>));
    t.add(wide_rw(PXS_OP_WRITE, u32, 3, wide_write_packed<uint32_t, 3, B>));
    t.add(wide_rw(PXS_OP_WRITE, u32, 4, wide_write_packed<uint32_t, 4, B>));
    t.add(wide_pack_entry(PXS_OP_PACK, u32, 10, 10, 10, 2,
                          wide_pack<uint32_t, 10, 10, 10, 2, B>));
    t.add(wide_pack_entry(PXS_OP_PACK, u32, 2, 10, 10, 10,
                          wide_pack<uint32_t, 2, 10, 10, 10, B>));
    t.add(wide_pack_entry(PXS_OP_UNPACK, u32, 10, 10, 10, 2,
                          wide_unpack<uint32_t, 10, 10, 10, 2, B>));
    t.add(wide_pack_entry(PXS_OP_UNPACK, u32, 2, 10, 10, 10,
                          wide_unpack<uint32_t, 2, 10, 10, 10, B>));
    add_wide_swaps<4 * B>(t, u32);
    add_wide_convert<uint8_t, uint32_t, false, B>(t, u8, u32);
    add_wide_convert<uint32_t, uint8_t, false, B>(t, u32, u8);
    add_wide_convert<uint16_t, uint32_t, false, B>(t, u16, u32);
    add_wide_convert<uint32_t, uint16_t, false, B>(t, u32, u16);
    add_wide_convert<uint8_t, float, false, B>(t, u8, f32);
    add_wide_convert<float, uint8_t, false, B>(t, f32, u8);
    add_wide_convert<uint16_t, float, false, B>(t, u16, f32);
    add_wide_convert<float, uint16_t, false, B>(t, f32, u16);
    add_wide_convert<uint8_t, uint32_t, true, B>(t, u8, u32);
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_MIN, f32, kXYZW & ~c.value, f32_clamp<c.value, true, B>,
                           pxs_ops_setup_q4));
    });
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_MAX, f32, kXYZW & ~c.value, f32_clamp<c.value, false, B>,
                           pxs_ops_setup_q4));
    });
    for_patterns([&](auto c) {
        t.add(x86_flexible(PXS_OP_SCALE, f32, kXYZW & ~c.value, f32_scale<c.value, B>,
                           pxs_ops_setup_q));
    });
    for_patterns([&](auto c) {
        PXOpTableEntry e = x86_entry(PXS_OP_DITHER, f32, kXYZW & ~c.value,
                                     f32_dither_one<c.value, B>);
        e.dither_size = 0;
        e.setup = pxs_ops_x86_setup_dither;
        t.add(e);
    });
    add_dither<1>(t);
    add_dither<2>(t);
    add_dither<3>(t);
    add_dither<4>(t);
    add_dither<5>(t);
    add_dither<6>(t);
    add_dither<7>(t);
    add_dither<8>(t);
    add_linear<0x11>(t);
    add_linear<0xc0000>(t);
    add_linear<0xc0011>(t);
    add_linear<0x7>(t);
    add_linear<0x1f>(t);
    add_linear<0xc001f>(t);
    add_linear<0x1041>(t);
    add_linear<0x41041>(t);
    add_linear<0x5251>(t);
    add_linear<0x1ce7>(t);
    add_linear<0x5ef7>(t);
    add_linear<0xc5ef7>(t);
    add_linear<0x7bdef>(t);
    add_linear<0xfffff>(t);
    return t;
}

}  // namespace
