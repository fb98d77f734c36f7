// The 16-bit, 32-bit and float x86 kernels, as templates over the block
// size B (pixels) and the component pattern, and the entries of the three
// AVX2 tables that hold them. Every kernel works on the block registers
// themselves (32 bytes each) and passes them on. Internal to the AVX2
// table file.
#pragma once

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "libpxscale/ops_chain.h"
#include "libpxscale/x86/ops_x86_table.h"

namespace {

// ------------------------------------------------------- register helpers

// The helpers below must disappear into their kernels: a call left behind
// would spill the block registers and cost the chain its tail calls.
#define X86_INLINE inline __attribute__((always_inline))
#define X86_LAMBDA_INLINE __attribute__((always_inline))

// A component's pair of registers: pixels of the block in order, the high
// register taking what the low one cannot hold.
X86_INLINE __m128i low128(XVec v)
{
    return _mm256_castsi256_si128(v);
}

X86_INLINE __m128i high128(XVec v)
{
    return _mm256_extracti128_si256(v, 1);
}

X86_INLINE XVec from128(__m128i v)
{
    return _mm256_castsi128_si256(v);
}

X86_INLINE __m256 as_ps(XVec v)
{
    return _mm256_castsi256_ps(v);
}

X86_INLINE XVec as_si(__m256 v)
{
    return _mm256_castps_si256(v);
}

// Calls f(i, low, high) for each component i of Comps, on the block
// registers themselves.
template <unsigned Comps, typename F>
X86_INLINE void for_comps(F &&f, XVec &x, XVec &y, XVec &z, XVec &w, XVec &xh, XVec &yh,
                          XVec &zh, XVec &wh)
{
    if constexpr ((Comps & 1u) != 0)
        f(0, x, xh);
    if constexpr ((Comps & 2u) != 0)
        f(1, y, yh);
    if constexpr ((Comps & 4u) != 0)
        f(2, z, zh);
    if constexpr ((Comps & 8u) != 0)
        f(3, w, wh);
}
#define X86_FOR_COMPS(Comps, ...) for_comps<Comps>(__VA_ARGS__, x, y, z, w, xh, yh, zh, wh)

// Passing on a block whose every component fits in 16 bytes: only the low
// halves go on, so the compiler clears the upper halves first and a
// following SSE4.1 kernel runs without mixing penalties. The next kernel,
// of either width, finds the same bytes in its low registers.
using X86Kernel128 = void (*)(PXX86State *, const PXOpImpl *, intptr_t, __m128i, __m128i,
                              __m128i, __m128i, __m128i, __m128i, __m128i, __m128i);
#define X86_PASS_LOW()                                                                         \
    pxs_x86_fn_cast<X86Kernel128>(step->cont)(s, step + 1, blk, low128(x), low128(y),          \
                                              low128(z), low128(w), low128(xh), low128(yh),    \
                                              low128(zh), low128(wh))

// Element-wise steps over the lanes of a 16- or 32-bit type.
template <typename T, bool Left, int N>
X86_INLINE XVec shift(XVec v)
{
    if constexpr (sizeof(T) == 2)
        return Left ? _mm256_slli_epi16(v, N) : _mm256_srli_epi16(v, N);
    else
        return Left ? _mm256_slli_epi32(v, N) : _mm256_srli_epi32(v, N);
}

template <typename T>
X86_INLINE XVec splat(uint32_t v)
{
    if constexpr (sizeof(T) == 2)
        return _mm256_set1_epi16(int16_t(uint16_t(v)));
    else
        return _mm256_set1_epi32(int32_t(v));
}

// 16 signed 32-bit values (low register: pixels 0-7) narrowed with
// saturation to 16 bits in pixel order. packus works per 128-bit lane;
// the permute puts the lanes' quarters back in order.
X86_INLINE XVec narrow_32_16(XVec lo, XVec hi)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

// The same to 8 bits for two components at once (a and b, 16 values
// each): a's bytes in the low half of the result, b's in the high half.
// The 16-bit values are read as signed by the second pack, as the packs
// always do. One component narrows as a pair with itself.
X86_INLINE XVec narrow_32_8(XVec alo, XVec ahi, XVec blo, XVec bhi)
{
    // Dwords: a 0-3, a 8-11, b 0-3, b 8-11 | a 4-7, a 12-15, b 4-7, b 12-15.
    const XVec q = _mm256_packus_epi16(_mm256_packus_epi32(alo, ahi),
                                       _mm256_packus_epi32(blo, bhi));
    return _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

constexpr int next_comp(unsigned comps, int from)
{
    for (int i = from; i < 4; i++) {
        if ((comps >> i) & 1u)
            return i;
    }
    return -1;
}

// The components of Comps from C on, 32-bit values narrowed to 8 bits in
// pairs: each in the low 16 bytes of its low register.
template <unsigned Comps, int C>
X86_INLINE void narrow_comps_8(XVec &x, XVec &y, XVec &z, XVec &w, XVec &xh, XVec &yh,
                               XVec &zh, XVec &wh)
{
    constexpr int a = next_comp(Comps, C);
    if constexpr (a >= 0) {
        constexpr int b = next_comp(Comps, a + 1);
        XVec &alo = vcomp<a>(x, y, z, w), &ahi = vcomp<a>(xh, yh, zh, wh);
        if constexpr (b < 0) {
            alo = narrow_32_8(alo, ahi, alo, ahi);
        } else {
            XVec &blo = vcomp<b>(x, y, z, w), &bhi = vcomp<b>(xh, yh, zh, wh);
            const XVec r = narrow_32_8(alo, ahi, blo, bhi);
            alo = r;
            blo = from128(high128(r));
            narrow_comps_8<Comps, b + 1>(x, y, z, w, xh, yh, zh, wh);
        }
    }
}

// ------------------------------------------------------- packed access

X86_INLINE XVec loadu(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

X86_INLINE void storeu(uint8_t *p, XVec v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

X86_INLINE XVec cload(const uint8_t *p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}

// Three interleaved components of E-byte elements, n = 16 / E of them in
// 16 bytes: 48 bytes hold n pixels, and element k of them is component
// k mod 3 of pixel k / 3. Slot j of the three 16-byte vectors s = 0..2
// holds element s * n + j; as n is no multiple of 3, each component finds
// exactly one source for each slot, so two blends gather a component in
// slot order and a byte shuffle puts its pixels in order. Writing runs the
// shuffle backwards and blends by the component each slot takes. Both
// 128-bit lanes work alike, on 48 bytes each.
template <int E>
struct Tri {
    alignas(32) uint8_t from1[3][32];    // component c: slots taken from source 1
    alignas(32) uint8_t from2[3][32];    // ... from source 2
    alignas(32) uint8_t gather[3][32];   // component c: slot order to pixel order
    alignas(32) uint8_t scatter[3][32];  // ... pixel order to slot order
    alignas(32) uint8_t take1[3][32];    // output s: slots of component 1
    alignas(32) uint8_t take2[3][32];    // ... of component 2
};

template <int E>
constexpr Tri<E> make_tri()
{
    constexpr int n = 16 / E;
    Tri<E> t{};
    for (int lane = 0; lane < 32; lane += 16) {
        for (int s = 0; s < 3; s++) {
            for (int j = 0; j < n; j++) {
                const int k = s * n + j, c = k % 3, p = k / 3;
                for (int b = 0; b < E; b++) {
                    const int slot = lane + j * E + b;
                    t.from1[c][slot] = s == 1 ? 0xFF : 0;
                    t.from2[c][slot] = s == 2 ? 0xFF : 0;
                    t.gather[c][lane + p * E + b] = uint8_t(j * E + b);
                    t.scatter[c][slot] = uint8_t(p * E + b);
                    t.take1[s][slot] = c == 1 ? 0xFF : 0;
                    t.take2[s][slot] = c == 2 ? 0xFF : 0;
                }
            }
        }
    }
    return t;
}

template <int E>
constexpr Tri<E> kTri = make_tri<E>();

// 96 bytes of three components to one register each (n pixels per lane:
// the low lane takes the first 48 bytes, the high lane the next 48).
template <int E>
X86_INLINE void read3(const uint8_t *in, XVec &cx, XVec &cy, XVec &cz)
{
    const XVec l0 = loadu(in), l1 = loadu(in + 32), l2 = loadu(in + 64);
    const XVec g0 = _mm256_permute2x128_si256(l0, l1, 0x30);
    const XVec g1 = _mm256_permute2x128_si256(l0, l2, 0x21);
    const XVec g2 = _mm256_permute2x128_si256(l1, l2, 0x30);
    const Tri<E> &t = kTri<E>;
    auto gather = [&](int c) X86_LAMBDA_INLINE {
        XVec v = _mm256_blendv_epi8(g0, g1, cload(t.from1[c]));
        v = _mm256_blendv_epi8(v, g2, cload(t.from2[c]));
        return _mm256_shuffle_epi8(v, cload(t.gather[c]));
    };
    cx = gather(0);
    cy = gather(1);
    cz = gather(2);
}

template <int E>
X86_INLINE void write3(uint8_t *out, XVec cx, XVec cy, XVec cz)
{
    const Tri<E> &t = kTri<E>;
    const XVec t0 = _mm256_shuffle_epi8(cx, cload(t.scatter[0]));
    const XVec t1 = _mm256_shuffle_epi8(cy, cload(t.scatter[1]));
    const XVec t2 = _mm256_shuffle_epi8(cz, cload(t.scatter[2]));
    auto scatter = [&](int s) X86_LAMBDA_INLINE {
        const XVec v = _mm256_blendv_epi8(t0, t1, cload(t.take1[s]));
        return _mm256_blendv_epi8(v, t2, cload(t.take2[s]));
    };
    const XVec g0 = scatter(0), g1 = scatter(1), g2 = scatter(2);
    storeu(out, _mm256_permute2x128_si256(g0, g1, 0x20));
    storeu(out + 32, _mm256_permute2x128_si256(g2, g0, 0x30));
    storeu(out + 64, _mm256_permute2x128_si256(g1, g2, 0x31));
}

// Elements of E bytes of p and q interleaved, from the low or the high
// half of each 128-bit lane.
template <int E, bool High>
X86_INLINE XVec unpack(XVec p, XVec q)
{
    if constexpr (E == 2)
        return High ? _mm256_unpackhi_epi16(p, q) : _mm256_unpacklo_epi16(p, q);
    else if constexpr (E == 4)
        return High ? _mm256_unpackhi_epi32(p, q) : _mm256_unpacklo_epi32(p, q);
    else
        return High ? _mm256_unpackhi_epi64(p, q) : _mm256_unpacklo_epi64(p, q);
}

// Two or four interleaved components, 32 bytes in and out of each
// register; E-byte elements. The 128-bit unpacks and packs work per lane,
// so the loads are first regrouped by lane.
template <int E>
X86_INLINE void read2(const uint8_t *in, XVec &cx, XVec &cy)
{
    const XVec l0 = loadu(in), l1 = loadu(in + 32);
    const XVec lo = _mm256_permute2x128_si256(l0, l1, 0x20);
    const XVec hi = _mm256_permute2x128_si256(l0, l1, 0x31);
    if constexpr (E == 2) {
        // 16 pixels: lo holds 0-3 | 8-11, hi 4-7 | 12-15.
        const XVec m = _mm256_set1_epi32(0xFFFF);
        cx = _mm256_packus_epi32(_mm256_and_si256(lo, m), _mm256_and_si256(hi, m));
        cy = _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
    } else {
        // 8 pixels: lo holds 0, 1 | 4, 5, hi 2, 3 | 6, 7.
        cx = as_si(_mm256_shuffle_ps(as_ps(lo), as_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
        cy = as_si(_mm256_shuffle_ps(as_ps(lo), as_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

template <int E>
X86_INLINE void write2(uint8_t *out, XVec cx, XVec cy)
{
    const XVec lo = unpack<E, false>(cx, cy), hi = unpack<E, true>(cx, cy);
    storeu(out, _mm256_permute2x128_si256(lo, hi, 0x20));
    storeu(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

template <int E>
X86_INLINE void read4(const uint8_t *in, XVec &cx, XVec &cy, XVec &cz, XVec &cw)
{
    const XVec l0 = loadu(in), l1 = loadu(in + 32), l2 = loadu(in + 64), l3 = loadu(in + 96);
    // Lanes regrouped so that the low lanes hold the first half of the
    // pixels and the high lanes the second.
    const XVec a = _mm256_permute2x128_si256(l0, l2, 0x20);
    const XVec b = _mm256_permute2x128_si256(l0, l2, 0x31);
    const XVec c = _mm256_permute2x128_si256(l1, l3, 0x20);
    const XVec d = _mm256_permute2x128_si256(l1, l3, 0x31);
    if constexpr (E == 2) {
        // a: pixels 0, 1 | 8, 9 (x y as one dword, z w as the next), b:
        // 2, 3 | 10, 11, c: 4, 5 | 12, 13, d: 6, 7 | 14, 15.
        const XVec xy_lo = as_si(_mm256_shuffle_ps(as_ps(a), as_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
        const XVec zw_lo = as_si(_mm256_shuffle_ps(as_ps(a), as_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
        const XVec xy_hi = as_si(_mm256_shuffle_ps(as_ps(c), as_ps(d), _MM_SHUFFLE(2, 0, 2, 0)));
        const XVec zw_hi = as_si(_mm256_shuffle_ps(as_ps(c), as_ps(d), _MM_SHUFFLE(3, 1, 3, 1)));
        const XVec m = _mm256_set1_epi32(0xFFFF);
        cx = _mm256_packus_epi32(_mm256_and_si256(xy_lo, m), _mm256_and_si256(xy_hi, m));
        cy = _mm256_packus_epi32(_mm256_srli_epi32(xy_lo, 16), _mm256_srli_epi32(xy_hi, 16));
        cz = _mm256_packus_epi32(_mm256_and_si256(zw_lo, m), _mm256_and_si256(zw_hi, m));
        cw = _mm256_packus_epi32(_mm256_srli_epi32(zw_lo, 16), _mm256_srli_epi32(zw_hi, 16));
    } else {
        // a: pixel 0 | 4, b: 1 | 5, c: 2 | 6, d: 3 | 7.
        const XVec xy_lo = _mm256_unpacklo_epi64(a, b), zw_lo = _mm256_unpackhi_epi64(a, b);
        const XVec xy_hi = _mm256_unpacklo_epi64(c, d), zw_hi = _mm256_unpackhi_epi64(c, d);
        auto even = [](XVec p, XVec q) X86_LAMBDA_INLINE {
            return as_si(_mm256_shuffle_ps(as_ps(p), as_ps(q), _MM_SHUFFLE(2, 0, 2, 0)));
        };
        auto odd = [](XVec p, XVec q) X86_LAMBDA_INLINE {
            return as_si(_mm256_shuffle_ps(as_ps(p), as_ps(q), _MM_SHUFFLE(3, 1, 3, 1)));
        };
        cx = even(xy_lo, xy_hi);
        cy = odd(xy_lo, xy_hi);
        cz = even(zw_lo, zw_hi);
        cw = odd(zw_lo, zw_hi);
    }
}

template <int E>
X86_INLINE void write4(uint8_t *out, XVec cx, XVec cy, XVec cz, XVec cw)
{
    // Pairs of components, then pairs of pairs: the pixel groups as read4
    // names them.
    const XVec xy_lo = unpack<E, false>(cx, cy), xy_hi = unpack<E, true>(cx, cy);
    const XVec zw_lo = unpack<E, false>(cz, cw), zw_hi = unpack<E, true>(cz, cw);
    const XVec a = unpack<2 * E, false>(xy_lo, zw_lo), b = unpack<2 * E, true>(xy_lo, zw_lo);
    const XVec c = unpack<2 * E, false>(xy_hi, zw_hi), d = unpack<2 * E, true>(xy_hi, zw_hi);
    storeu(out, _mm256_permute2x128_si256(a, b, 0x20));
    storeu(out + 32, _mm256_permute2x128_si256(c, d, 0x20));
    storeu(out + 64, _mm256_permute2x128_si256(a, b, 0x31));
    storeu(out + 96, _mm256_permute2x128_si256(c, d, 0x31));
}

// One group of 32 * K bytes of a packed line: K components, one register
// each. P is the line pointer (const for reading).
template <bool Write, int K, int E, typename P>
X86_INLINE void packed_group(P p, XVec &cx, XVec &cy, XVec &cz, XVec &cw)
{
    if constexpr (Write) {
        if constexpr (K == 2)
            write2<E>(p, cx, cy);
        else if constexpr (K == 3)
            write3<E>(p, cx, cy, cz);
        else
            write4<E>(p, cx, cy, cz, cw);
    } else {
        if constexpr (K == 2)
            read2<E>(p, cx, cy);
        else if constexpr (K == 3)
            read3<E>(p, cx, cy, cz);
        else
            read4<E>(p, cx, cy, cz, cw);
    }
}

// A block of a packed line of K components of type T: the low registers
// take the first group, the high ones the second where there is one.
template <bool Write, typename T, int K, int B, typename P>
X86_INLINE void packed_block(P p, XVec &x, XVec &y, XVec &z, XVec &w, XVec &xh, XVec &yh,
                             XVec &zh, XVec &wh)
{
    constexpr int E = int(sizeof(T)), group = 32 * K, bytes = K * E * B;
    packed_group<Write, K, E>(p, x, y, z, w);
    if constexpr (bytes > group)
        packed_group<Write, K, E>(p + group, xh, yh, zh, wh);
}

template <typename T, int K, int B>
void wide_read_packed(X86_KERNEL_ARGS)
{
    packed_block<false, T, K, B>(x86_src(s, 0, blk, K * int(sizeof(T)) * B), x, y, z, w, xh, yh,
                                 zh, wh);
    X86_PASS();
}

template <typename T, int K, int B>
void wide_write_packed(X86_KERNEL_ARGS)
{
    packed_block<true, T, K, B>(x86_dst(s, 0, blk, K * int(sizeof(T)) * B), x, y, z, w, xh, yh,
                                zh, wh);
    X86_END();
}

// ------------------------------------------------------- bit fields

// Fields from the most significant end; the top field is masked too, as
// the range analysis assumes. One or two registers per component.
template <typename T, int A, int Bb, int C, int D, int B>
void wide_unpack(X86_KERNEL_ARGS)
{
    constexpr int regs = int(sizeof(T)) * B / kVecBytes;
    auto one = [](XVec v, XVec &cx, XVec &cy, XVec &cz, XVec &cw) X86_LAMBDA_INLINE {
        cx = _mm256_and_si256(shift<T, false, Bb + C + D>(v), splat<T>((1u << A) - 1));
        cy = _mm256_and_si256(shift<T, false, C + D>(v), splat<T>((1u << Bb) - 1));
        cz = _mm256_and_si256(shift<T, false, D>(v), splat<T>((1u << C) - 1));
        if constexpr (D > 0)
            cw = _mm256_and_si256(v, splat<T>((1u << D) - 1));
    };
    one(x, x, y, z, w);
    if constexpr (regs > 1)
        one(xh, xh, yh, zh, wh);
    X86_PASS();
}

template <typename T, int A, int Bb, int C, int D, int B>
void wide_pack(X86_KERNEL_ARGS)
{
    constexpr int regs = int(sizeof(T)) * B / kVecBytes;
    auto one = [](XVec &cx, XVec cy, XVec cz, XVec cw) X86_LAMBDA_INLINE {
        XVec v = _mm256_or_si256(shift<T, true, Bb + C + D>(cx), shift<T, true, C + D>(cy));
        v = _mm256_or_si256(v, shift<T, true, D>(cz));
        if constexpr (D > 0)
            v = _mm256_or_si256(v, cw);
        cx = v;
    };
    one(x, y, z, w);
    if constexpr (regs > 1)
        one(xh, yh, zh, wh);
    X86_PASS();
}

// ------------------------------------------------------- integer steps

// Bytes of every transformed component through the private mask, each 16
// bytes alike: serves 16-bit and 32-bit elements.
template <unsigned Comps, int Bytes>
void wide_swap_bytes(X86_KERNEL_ARGS)
{
    const XVec mask = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i *>(step->priv.u8)));
    X86_FOR_COMPS(Comps, [&](int, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        lo = _mm256_shuffle_epi8(lo, mask);
        if constexpr (Bytes > kVecBytes)
            hi = _mm256_shuffle_epi8(hi, mask);
    });
    X86_PASS();
}

template <unsigned Comps, bool Left, int B>
void u16_shift(X86_KERNEL_ARGS)
{
    // A count of 16 or more gives 0.
    const __m128i n = _mm_cvtsi32_si128(step->priv.u16[0]);
    auto sh = [&](XVec v) X86_LAMBDA_INLINE {
        return Left ? _mm256_sll_epi16(v, n) : _mm256_srl_epi16(v, n);
    };
    X86_FOR_COMPS(Comps, [&](int, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        lo = sh(lo);
        if constexpr (2 * B > kVecBytes)
            hi = sh(hi);
    });
    X86_PASS();
}

// 1 becomes the type's maximum, everything else 0 (inputs are 0 or 1).
template <int B>
void u16_scale_65535(X86_KERNEL_ARGS)
{
    const XVec one = _mm256_set1_epi16(1);
    x = _mm256_cmpeq_epi16(x, one);
    if constexpr (2 * B > kVecBytes)
        xh = _mm256_cmpeq_epi16(xh, one);
    X86_PASS();
}

// One component from one type to another: widening (u8 and u16 by
// zero extension, x257 or x16843009 when expanding), or narrowing as the
// packs do, the input read as signed. Floats go to integers by truncation
// (NaN, infinities and values from 2^31 give -2^31, which the packs turn
// into 0).
template <typename From, typename To, bool Expand, int B>
X86_INLINE void convert_comp(XVec &lo, XVec &hi)
{
    constexpr int fs = int(sizeof(From)), ts = int(sizeof(To));
    if constexpr (fs == 1 && ts == 2) {
        if constexpr (B * 2 > kVecBytes)
            hi = _mm256_cvtepu8_epi16(high128(lo));
        lo = _mm256_cvtepu8_epi16(low128(lo));
        if constexpr (Expand) {
            lo = _mm256_or_si256(lo, _mm256_slli_epi16(lo, 8));
            if constexpr (B * 2 > kVecBytes)
                hi = _mm256_or_si256(hi, _mm256_slli_epi16(hi, 8));
        }
    } else if constexpr (fs == 2 && ts == 1) {
        if constexpr (B * 2 > kVecBytes)
            lo = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        else
            lo = from128(_mm_packus_epi16(low128(lo), high128(lo)));
    } else if constexpr (ts == 4) {
        static_assert(B * 4 == 2 * kVecBytes, "32-bit types run at one block size");
        if constexpr (fs == 1) {
            const __m128i v = low128(lo);
            hi = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(v, v));
            lo = _mm256_cvtepu8_epi32(v);
            if constexpr (Expand) {
                const XVec k = _mm256_set1_epi32(0x01010101);
                lo = _mm256_mullo_epi32(lo, k);
                hi = _mm256_mullo_epi32(hi, k);
            }
        } else {
            hi = _mm256_cvtepu16_epi32(high128(lo));
            lo = _mm256_cvtepu16_epi32(low128(lo));
        }
        if constexpr (std::is_same_v<To, float>) {
            lo = as_si(_mm256_cvtepi32_ps(lo));
            hi = as_si(_mm256_cvtepi32_ps(hi));
        }
    } else {
        static_assert(fs == 4 && B * 4 == 2 * kVecBytes, "unexpected conversion");
        if constexpr (std::is_same_v<From, float>) {
            lo = _mm256_cvttps_epi32(as_ps(lo));
            hi = _mm256_cvttps_epi32(as_ps(hi));
        }
        // To 8 bits the kernel narrows components in pairs.
        if constexpr (ts == 2)
            lo = narrow_32_16(lo, hi);
    }
}

template <typename From, typename To, bool Expand, unsigned Comps, int B>
void wide_convert(X86_KERNEL_ARGS)
{
    X86_FOR_COMPS(Comps, [](int, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        convert_comp<From, To, Expand, B>(lo, hi);
    });
    if constexpr (sizeof(From) == 4 && sizeof(To) == 1)
        narrow_comps_8<Comps, 0>(x, y, z, w, xh, yh, zh, wh);
    // A conversion changes every component in use, so a result of 16
    // bytes per component leaves nothing in the upper halves.
    if constexpr (int(sizeof(To)) * B <= 16)
        X86_PASS_LOW();
    else
        X86_PASS();
}

// ------------------------------------------------------- float steps

// f(v) on both registers of each component of Comps, as floats.
template <unsigned Comps, typename F>
X86_INLINE void each_f32(F &&f, XVec &x, XVec &y, XVec &z, XVec &w, XVec &xh, XVec &yh,
                         XVec &zh, XVec &wh)
{
    for_comps<Comps>(
        [&](int i, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
            lo = as_si(f(i, as_ps(lo)));
            hi = as_si(f(i, as_ps(hi)));
        },
        x, y, z, w, xh, yh, zh, wh);
}
#define X86_EACH_F32(Comps, ...) each_f32<Comps>(__VA_ARGS__, x, y, z, w, xh, yh, zh, wh)

template <unsigned Comps, bool Min, int B>
void f32_clamp(X86_KERNEL_ARGS)
{
    static_assert(B * 4 == 2 * kVecBytes, "floats run at one block size");
    // The element is the second operand: a NaN element is left as is.
    X86_EACH_F32(Comps, [&](int i, __m256 v) X86_LAMBDA_INLINE {
        const __m256 bound = _mm256_broadcast_ss(&step->priv.f32[i]);
        return Min ? _mm256_min_ps(bound, v) : _mm256_max_ps(bound, v);
    });
    X86_PASS();
}

template <unsigned Comps, int B>
void f32_scale(X86_KERNEL_ARGS)
{
    static_assert(B * 4 == 2 * kVecBytes, "floats run at one block size");
    const __m256 f = _mm256_broadcast_ss(&step->priv.f32[0]);
    X86_EACH_F32(Comps, [&](int, __m256 v) X86_LAMBDA_INLINE { return _mm256_mul_ps(v, f); });
    X86_PASS();
}

template <unsigned Comps, int B>
void f32_dither_one(X86_KERNEL_ARGS)
{
    static_assert(B * 4 == 2 * kVecBytes, "floats run at one block size");
    const __m256 d = _mm256_broadcast_ss(&step->priv.f32[0]);
    X86_EACH_F32(Comps, [&](int, __m256 v) X86_LAMBDA_INLINE { return _mm256_add_ps(v, d); });
    X86_PASS();
}

// Row (y mod N) plus the component's row offset in bytes: the wrap rows
// after the matrix make that row (y + offset) mod N. A block starts at a
// multiple of 16 columns, so a matrix of 16 columns or more gives it one
// run of its row, and a narrower row repeats across the block.
template <int SizeLog2, int B>
void f32_dither(X86_KERNEL_ARGS)
{
    static_assert(B == 16 && B * 4 == 2 * kVecBytes, "floats run at one block size");
    constexpr int n = 1 << SizeLog2;
    const float *table = static_cast<const float *>(step->priv.ptr);
    const float *base = table + (s->y & (n - 1)) * n + (((s->bx + blk) * B) & (n - 1));
    X86_FOR_COMPS(kXYZW, [&](int i, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        const int16_t off = int16_t(step->priv.u16[4 + i]);
        if (off < 0)
            return;
        const float *r = base + off / 4;
        __m256 d0, d1;
        if constexpr (n >= 16) {
            d0 = _mm256_loadu_ps(r);
            d1 = _mm256_loadu_ps(r + 8);
        } else if constexpr (n == 8) {
            d0 = d1 = _mm256_loadu_ps(r);
        } else if constexpr (n == 4) {
            d0 = d1 = _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(r));
        } else {
            double two;
            memcpy(&two, r, sizeof(two));
            d0 = d1 = _mm256_castpd_ps(_mm256_set1_pd(two));
        }
        lo = as_si(_mm256_add_ps(as_ps(lo), d0));
        hi = as_si(_mm256_add_ps(as_ps(hi), d1));
    });
    X86_PASS();
}

// Offset first, then the products in column order, each rounded on its own
// (the portable kernel's sums in the same order: the first two terms
// commute exactly). Eight pixels a vector.
template <uint32_t Mask, int R, int C>
X86_INLINE void linear_term(__m256 &acc, bool &first, const float *m, const __m256 v[4])
{
    if constexpr (mask_has(Mask, R, C)) {
        const __m256 t = _mm256_mul_ps(_mm256_broadcast_ss(&m[5 * R + C]), v[C]);
        acc = first ? t : _mm256_add_ps(acc, t);
        first = false;
    }
}

template <uint32_t Mask, int R>
X86_INLINE __m256 wide_linear_row(const float *m, const __m256 v[4])
{
    if constexpr (!row_used(Mask, R)) {
        return v[R];
    } else {
        __m256 acc = _mm256_setzero_ps();
        bool first = true;
        if constexpr (mask_has(Mask, R, 4)) {
            acc = _mm256_broadcast_ss(&m[5 * R + 4]);
            first = false;
        }
        linear_term<Mask, R, 0>(acc, first, m, v);
        linear_term<Mask, R, 1>(acc, first, m, v);
        linear_term<Mask, R, 2>(acc, first, m, v);
        linear_term<Mask, R, 3>(acc, first, m, v);
        return acc;
    }
}

template <uint32_t Mask>
X86_INLINE void linear_half(const float *m, XVec &x, XVec &y, XVec &z, XVec &w)
{
    const __m256 v[4] = {as_ps(x), as_ps(y), as_ps(z), as_ps(w)};
    const __m256 r0 = wide_linear_row<Mask, 0>(m, v);
    const __m256 r1 = wide_linear_row<Mask, 1>(m, v);
    const __m256 r2 = wide_linear_row<Mask, 2>(m, v);
    const __m256 r3 = wide_linear_row<Mask, 3>(m, v);
    x = as_si(r0);
    y = as_si(r1);
    z = as_si(r2);
    w = as_si(r3);
}

template <uint32_t Mask, int B>
void f32_linear(X86_KERNEL_ARGS)
{
    static_assert(B * 4 == 2 * kVecBytes, "floats run at one block size");
    const float *m = static_cast<const float *>(step->priv.ptr);
    linear_half<Mask>(m, x, y, z, w);
    // Reload the factors for the high half rather than keep them: held
    // across both halves they outnumber the free registers and spill. The
    // pointer then depends on the low half's results.
    __asm__("" : "+r"(m) : "x"(x), "x"(y), "x"(z), "x"(w));
    linear_half<Mask>(m, xh, yh, zh, wh);
    X86_PASS();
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

// ======================================================= rounding narrow
// 16-bit values to 8 bits as min((v + r) >> k, 255), in place of a run of
// float steps that the chain compile proved equal to it for every 16-bit
// input; it places these kernels itself (no op of a list is this shape).
// Blocks of 32 pixels; priv.u16[0] holds k (1 to 8), priv.u16[1] r.

namespace {

template <unsigned Comps>
void u16_round_narrow(X86_KERNEL_ARGS)
{
    const XVec r = _mm256_set1_epi16(int16_t(step->priv.u16[1]));
    const __m128i k = _mm_cvtsi32_si128(step->priv.u16[0]);
    X86_FOR_COMPS(Comps, [&](int, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        // A sum that saturates at 65535 still shifts to 255 or more, as the
        // true sum would (k <= 8); after a shift of at least 1 the pack
        // reads every value as positive.
        const XVec a = _mm256_srl_epi16(_mm256_adds_epu16(lo, r), k);
        const XVec b = _mm256_srl_epi16(_mm256_adds_epu16(hi, r), k);
        lo = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    });
    X86_PASS();
}

// The kernels by component pattern, in table order.
void x86_round_narrow_fill(PXOpKernel (&out)[4])
{
    int i = 0;
    for_patterns([&](auto c) { out[i++] = as_op_kernel(u16_round_narrow<c.value>); });
}

}  // namespace

// ======================================================= fused float runs
// Runs of float steps that the chain compile replaces by one kernel each,
// doing the same float operations in the same order (so the same results,
// with -ffp-contract=off): a dispatch per step costs more than the step.
// Blocks of 16 pixels; the chain compile places these kernels itself.

namespace {

// 8- or 16-bit values to float, times priv.f32[0].
template <typename From, unsigned Comps>
void int_to_float_scaled(X86_KERNEL_ARGS)
{
    const __m256 f = _mm256_broadcast_ss(&step->priv.f32[0]);
    X86_FOR_COMPS(Comps, [&](int, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        convert_comp<From, float, false, 16>(lo, hi);
        lo = as_si(_mm256_mul_ps(as_ps(lo), f));
        hi = as_si(_mm256_mul_ps(as_ps(hi), f));
    });
    X86_PASS();
}

// A READ of planes 0 to N - 1 of 8- or 16-bit values, then as
// int_to_float_scaled on components 0 to N - 1: the widening loads take
// the planes' bytes directly, with no read step before them.
template <typename From, int N>
void read_int_to_float_scaled(X86_KERNEL_ARGS)
{
    constexpr int B = 16 * int(sizeof(From));  // a plane's bytes per block
    const __m256 f = _mm256_broadcast_ss(&step->priv.f32[0]);
    const auto widen = [](const uint8_t *p) X86_LAMBDA_INLINE {
        if constexpr (sizeof(From) == 1)
            return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        else
            return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    };
    X86_FOR_COMPS((1u << N) - 1, [&](int i, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        const uint8_t *p = x86_src(s, i, blk, B);
        lo = as_si(_mm256_mul_ps(_mm256_cvtepi32_ps(widen(p)), f));
        hi = as_si(_mm256_mul_ps(_mm256_cvtepi32_ps(widen(p + B / 2)), f));
    });
    X86_PASS();
}

// Floats times k[0], plus k[1], then MAX by k[2 + i] and MIN by k[6 + i]
// for component i (MIN first unless MaxFirst), truncated to 16 bits; k is
// priv.ptr. The bounds are the second operands, as in the portable kernels
// (v < b ? v : b): a NaN element gives the bound. The compile places the
// kernel only where the clamps keep every value within -1 and 65536, so
// the truncation needs no saturation of its own.
template <bool MaxFirst, unsigned Comps>
void float_clamp_to_u16(X86_KERNEL_ARGS)
{
    const float *k = static_cast<const float *>(step->priv.ptr);
    const __m256 f = _mm256_broadcast_ss(&k[0]);
    const __m256 d = _mm256_broadcast_ss(&k[1]);
    X86_FOR_COMPS(Comps, [&](int i, XVec &lo, XVec &hi) X86_LAMBDA_INLINE {
        const __m256 a = _mm256_broadcast_ss(&k[2 + i]);
        const __m256 b = _mm256_broadcast_ss(&k[6 + i]);
        auto run = [&](XVec r) X86_LAMBDA_INLINE {
            __m256 v = _mm256_add_ps(_mm256_mul_ps(as_ps(r), f), d);
            if constexpr (MaxFirst)
                v = _mm256_min_ps(_mm256_max_ps(v, a), b);
            else
                v = _mm256_max_ps(_mm256_min_ps(v, b), a);
            return _mm256_cvttps_epi32(v);
        };
        lo = narrow_32_16(run(lo), run(hi));
    });
    X86_PASS();
}

// The kernels by component pattern, in table order: from u8 and u16; MIN
// first and MAX first. With the read, the patterns a planar read fills
// (x; x, y, z; all); none for x, w.
void x86_float_runs_fill(PXOpKernel (&in)[2][4], PXOpKernel (&read_in)[2][4],
                         PXOpKernel (&out)[2][4])
{
    int i = 0;
    for_patterns([&](auto c) {
        in[0][i] = as_op_kernel(int_to_float_scaled<uint8_t, c.value>);
        in[1][i] = as_op_kernel(int_to_float_scaled<uint16_t, c.value>);
        out[0][i] = as_op_kernel(float_clamp_to_u16<false, c.value>);
        out[1][i] = as_op_kernel(float_clamp_to_u16<true, c.value>);
        i++;
    });
    read_in[0][0] = as_op_kernel(read_int_to_float_scaled<uint8_t, 1>);
    read_in[1][0] = as_op_kernel(read_int_to_float_scaled<uint16_t, 1>);
    read_in[0][2] = as_op_kernel(read_int_to_float_scaled<uint8_t, 3>);
    read_in[1][2] = as_op_kernel(read_int_to_float_scaled<uint16_t, 3>);
    read_in[0][3] = as_op_kernel(read_int_to_float_scaled<uint8_t, 4>);
    read_in[1][3] = as_op_kernel(read_int_to_float_scaled<uint16_t, 4>);
}

}  // namespace
