// The x86 H.264 intra predictors, one template per mode family over the
// sample depth (8 or 10), the block size and the instruction-set class.
// Every family works in 16-bit lanes (32-bit for the 10-bit plane ramp),
// so the exact portable formulas hold without the byte-lane tricks. Each
// kernel reads only the neighbours its mode uses and stores unaligned.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "libnxcodec/h264/h264dsp_depth.h"

namespace {

// Instruction-set class of an instantiation: Ssse3 builds shifted edge
// vectors by byte alignment and broadcasts by byte shuffle.
enum class PredIsa { Sse2, Ssse3 };

template <int Depth>
using PredPixel = typename H264Depth<Depth>::Pixel;

// ---------------------------------------------------------------- lanes

// Lanes K..K+7 of the 16 lanes [lo, hi] (0 <= K <= 8).
template <int K, PredIsa Isa>
inline __m128i pred_lanes(__m128i lo, __m128i hi)
{
    if constexpr (K == 0) {
        return lo;
    } else if constexpr (K == 8) {
        return hi;
    } else if constexpr (Isa == PredIsa::Ssse3) {
        return _mm_alignr_epi8(hi, lo, 2 * K);
    } else {
        return _mm_or_si128(_mm_srli_si128(lo, 2 * K), _mm_slli_si128(hi, 16 - 2 * K));
    }
}

// Lanes K..K+7 of three registers (0 <= K <= 16).
template <int K, PredIsa Isa>
inline __m128i pred_lanes3(__m128i a, __m128i b, __m128i c)
{
    if constexpr (K <= 8)
        return pred_lanes<K, Isa>(a, b);
    else
        return pred_lanes<K - 8, Isa>(b, c);
}

// (a + 2b + c + 2) >> 2 and (a + b + 1) >> 1 on lanes of at most 1023.
inline __m128i pred_f3(__m128i a, __m128i b, __m128i c)
{
    const __m128i s = _mm_add_epi16(_mm_add_epi16(a, c), _mm_add_epi16(b, b));
    return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(2)), 2);
}

inline __m128i pred_avg(__m128i a, __m128i b)
{
    return _mm_avg_epu16(a, b);
}

inline int pred_hsum(__m128i v)
{
    __m128i s = _mm_madd_epi16(v, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

inline __m128i pred_reverse(__m128i v)
{
    v = _mm_shuffle_epi32(v, 0x4E);
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
}

// Keeps lanes below m of a and lanes from m of b.
inline __m128i pred_blend_prefix(__m128i a, __m128i b, int m)
{
    alignas(16) static const int16_t kMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                  0,  0,  0,  0,  0,  0,  0,  0};
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kMask + 8 - m));
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// ----------------------------------------------------- loads and stores

// N (4 or 8) samples at p into 16-bit lanes.
template <int Depth, int N>
inline __m128i pred_load(const PredPixel<Depth> *p)
{
    if constexpr (Depth == 8) {
        __m128i v;
        if constexpr (N == 4) {
            int32_t w;
            std::memcpy(&w, p, 4);
            v = _mm_cvtsi32_si128(w);
        } else {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        }
        return _mm_unpacklo_epi8(v, _mm_setzero_si128());
    } else if constexpr (N == 4) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
}

// The low N lanes (at most 8) as samples at p.
template <int Depth, int N>
inline void pred_store(PredPixel<Depth> *p, __m128i v)
{
    if constexpr (Depth == 8) {
        v = _mm_packus_epi16(v, v);
        if constexpr (N == 4) {
            const int32_t w = _mm_cvtsi128_si32(v);
            std::memcpy(p, &w, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        }
    } else if constexpr (N == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }
}

// W x H samples of one value, in whole rows (unrolled: the stores are
// the whole of the work, and a loop around them costs about as much).
template <int Depth, int W, int H>
inline void pred_fill(PredPixel<Depth> *dst, ptrdiff_t s, int value)
{
    if constexpr (Depth == 8 && W >= 8) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
#pragma GCC unroll 16
        for (int y = 0; y < H; y++, dst += s) {
            if constexpr (W == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
        }
    } else {
        const __m128i v = _mm_set1_epi16(static_cast<int16_t>(value));
#pragma GCC unroll 16
        for (int y = 0; y < H; y++, dst += s)
            for (int x = 0; x < W; x += 8)
                pred_store<Depth, (W < 8 ? W : 8)>(dst + x, v);
    }
}

// One sample in every lane; the SSSE3 class broadcasts by byte shuffle.
template <PredIsa Isa>
inline __m128i pred_splat(int v)
{
    if constexpr (Isa == PredIsa::Ssse3)
        return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_set1_epi16(0x0100));
    else
        return _mm_set1_epi16(static_cast<int16_t>(v));
}

template <typename Pixel>
struct PredView {
    Pixel *dst;
    ptrdiff_t s;  // in samples
    PredView(uint8_t *d, ptrdiff_t stride) : dst(h264_as<Pixel>(d)), s(h264_step<Pixel>(stride)) {}
    int left(int y) const { return dst[y * s - 1]; }
    const Pixel *top() const { return dst - s; }
};

// --------------------------------------------------- directional modes

// Modes 3..8 of an N x N block from its edge vectors. For modes 4, 5 and 6
// the edge e is L[N-1]..L[0], TL, T[0].. (E0, E1, E2 hold lanes 0..23);
// for 3 and 7 it is T[0..2N-1]; for 8 it is L[0..N-1] followed by copies of
// L[N-1]. Rows come from lane windows of the filtered and averaged edges.
template <int Depth, int N, int Mode, PredIsa Isa>
inline void pred_dir_rows(PredPixel<Depth> *dst, ptrdiff_t s, __m128i E0, __m128i E1, __m128i E2)
{
    const auto rows = [&]<int... Y>(std::integer_sequence<int, Y...>, auto row) {
        (row(std::integral_constant<int, Y>()), ...);
    };
    const auto seq = std::make_integer_sequence<int, N>();
    if constexpr (Mode == 3 || Mode == 7 || Mode == 8) {
        // Left-aligned: fl[i] = F(e[i], e[i+1], e[i+2]), a[i] = A(e[i], e[i+1]).
        const __m128i n0 = pred_lanes<1, Isa>(E0, E1), n1 = pred_lanes<1, Isa>(E1, E2);
        const __m128i m0 = pred_lanes<2, Isa>(E0, E1), m1 = pred_lanes<2, Isa>(E1, E2);
        const __m128i fl0 = pred_f3(E0, n0, m0), fl1 = pred_f3(E1, n1, m1);
        if constexpr (Mode == 3) {
            rows(seq, [&](auto y) { pred_store<Depth, N>(dst + y * s, pred_lanes<y, Isa>(fl0, fl1)); });
        } else if constexpr (Mode == 7) {
            const __m128i a0 = pred_avg(E0, n0), a1 = pred_avg(E1, n1);
            rows(seq, [&](auto y) {
                constexpr int m = y >> 1;
                const __m128i v = y & 1 ? pred_lanes<m, Isa>(fl0, fl1) : pred_lanes<m, Isa>(a0, a1);
                pred_store<Depth, N>(dst + y * s, v);
            });
        } else {
            const __m128i a0 = pred_avg(E0, n0);
            const __m128i u0 = _mm_unpacklo_epi16(a0, fl0), u1 = _mm_unpackhi_epi16(a0, fl0);
            rows(seq, [&](auto y) {
                pred_store<Depth, N>(dst + y * s, pred_lanes3<2 * y, Isa>(u0, u1, E1));
            });
        }
    } else {
        // Centred: f[i] = F(e[i-1], e[i], e[i+1]) for i = 1..15.
        const __m128i f0 = pred_f3(_mm_slli_si128(E0, 2), E0, pred_lanes<1, Isa>(E0, E1));
        const __m128i f1 = pred_f3(pred_lanes<7, Isa>(E0, E1), E1, pred_lanes<1, Isa>(E1, E2));
        if constexpr (Mode == 4) {
            rows(seq, [&](auto y) {
                pred_store<Depth, N>(dst + y * s, pred_lanes<N - y, Isa>(f0, f1));
            });
        } else if constexpr (Mode == 5) {
            const __m128i a0 = pred_avg(E0, pred_lanes<1, Isa>(E0, E1));
            const __m128i a1 = pred_avg(E1, pred_lanes<1, Isa>(E1, E2));
            // Even and odd positions of f, for the left part of later rows.
            const __m128i lo16 = _mm_set1_epi32(0xFFFF);
            const __m128i d0 = _mm_packs_epi32(_mm_and_si128(f0, lo16), _mm_and_si128(f1, lo16));
            const __m128i d1 = _mm_packs_epi32(_mm_srli_epi32(f0, 16), _mm_srli_epi32(f1, 16));
            rows(seq, [&](auto y) {
                constexpr int m = y >> 1;
                __m128i v = y & 1 ? pred_lanes<N - m, Isa>(f0, f1) : pred_lanes<N - m, Isa>(a0, a1);
                if constexpr (m > 0) {
                    const __m128i d = _mm_srli_si128(y & 1 ? d0 : d1, 2 * (N / 2 - m));
                    v = pred_blend_prefix(d, v, m);
                }
                pred_store<Depth, N>(dst + y * s, v);
            });
        } else {
            static_assert(Mode == 6, "directional mode");
            const __m128i a0 = pred_avg(E0, pred_lanes<1, Isa>(E0, E1));
            const __m128i a1 = pred_avg(E1, pred_lanes<1, Isa>(E1, E2));
            const __m128i g0 = pred_lanes<1, Isa>(f0, f1), g1 = _mm_srli_si128(f1, 2);
            // w[2i] = a[i], w[2i+1] = f[i+1].
            const __m128i w0 = _mm_unpacklo_epi16(a0, g0), w1 = _mm_unpackhi_epi16(a0, g0);
            const __m128i w2 = _mm_unpacklo_epi16(a1, g1);
            rows(seq, [&](auto y) {
                __m128i v = pred_lanes3<2 * (N - 1 - y), Isa>(w0, w1, w2);
                if constexpr (2 * y + 2 < N)
                    v = pred_blend_prefix(v, pred_lanes<N - 1 - 2 * y, Isa>(f0, f1), 2 * y + 2);
                pred_store<Depth, N>(dst + y * s, v);
            });
        }
    }
}

// The left column L[0..N-1] in lanes.
template <int Depth, int N>
inline __m128i pred_left_column(const PredView<PredPixel<Depth>> &b)
{
    static_assert(N == 8, "4x4 blocks gather their edge as quads");
    return _mm_setr_epi16(b.left(0), b.left(1), b.left(2), b.left(3), b.left(4), b.left(5),
                          b.left(6), b.left(7));
}

// ---------------------------------------------------------- 4x4 blocks

// A 4x4 member is a few dozen instructions, so the edge is gathered with
// as few vector operations as possible: the left column by scalar loads
// (each comes straight from the store of the block on the left) packed
// into an integer, the row above by one load, and the rows of the result
// taken from one register by shifts and stored four samples at a time.

// Four samples as one integer, sample 0 in the low bits.
template <int Depth>
using PredQuad = std::conditional_t<(Depth > 8), uint64_t, uint32_t>;

template <int Depth>
inline PredQuad<Depth> pred_quad(int s0, int s1, int s2, int s3)
{
    using Q = PredQuad<Depth>;
    constexpr int kBits = 8 * sizeof(PredPixel<Depth>);
    return Q(s0) | Q(s1) << kBits | Q(s2) << 2 * kBits | Q(s3) << 3 * kBits;
}

template <int Depth>
inline PredQuad<Depth> pred_load_quad(const PredPixel<Depth> *p)
{
    PredQuad<Depth> q;
    std::memcpy(&q, p, sizeof(q));
    return q;
}

template <int Depth>
inline void pred_store_quad(PredPixel<Depth> *p, PredQuad<Depth> q)
{
    std::memcpy(p, &q, sizeof(q));
}

// One sample in each of the four.
template <int Depth>
inline PredQuad<Depth> pred_quad_splat(int v)
{
    if constexpr (Depth == 8)
        return uint32_t(v) * 0x01010101u;
    else
        return uint64_t(v) * 0x0001000100010001u;
}

// Quads lo and hi in 16-bit lanes 0..3 and 4..7.
template <int Depth>
inline __m128i pred_quads_to_lanes(PredQuad<Depth> lo, PredQuad<Depth> hi)
{
    if constexpr (Depth == 8) {
        const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(uint64_t(lo) | uint64_t(hi) << 32));
        return _mm_unpacklo_epi8(v, _mm_setzero_si128());
    } else {
        return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(lo)),
                                  _mm_cvtsi64_si128(static_cast<long long>(hi)));
    }
}

// Lanes K..K+3 of v as four 16-bit samples at p.
template <int K>
inline void pred_store_lanes4(uint16_t *p, __m128i v)
{
    // The high half by movhps, which takes any alignment.
    if constexpr (K == 4)
        _mm_storeh_pi(reinterpret_cast<__m64 *>(p), _mm_castsi128_ps(v));
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), K == 0 ? v : _mm_srli_si128(v, 2 * K));
}

// Row y of an 8-bit 4x4 block from bytes K[y]..K[y]+3 of v. Each row is
// stored straight from the vector unit: a round trip through a general
// register adds to the time until the block on the right can read it.
template <int... K>
inline void pred_rows4_bytes(uint8_t *dst, ptrdiff_t s, __m128i v)
{
    static_assert(sizeof...(K) <= 4, "rows of a 4x4 block");
    int y = 0;
    ((pred_store_quad<8>(dst + y++ * s, uint32_t(_mm_cvtsi128_si32(K == 0 ? v : _mm_srli_si128(v, K))))), ...);
}

// Row y of a 4x4 block from lanes K[y]..K[y]+3 of v (K[y] <= 4).
template <int Depth, int... K>
inline void pred_rows4(PredPixel<Depth> *dst, ptrdiff_t s, __m128i v)
{
    static_assert(sizeof...(K) <= 4, "rows of a 4x4 block");
    if constexpr (Depth == 8) {
        pred_rows4_bytes<K...>(dst, s, _mm_packus_epi16(v, v));
    } else {
        int y = 0;
        ((pred_store_lanes4<K>(dst + y++ * s, v)), ...);
    }
}

// Rows 0..3 of a 4x4 block alternating between a and b: rows 0 and 1 from
// lanes K0.. of a and b, rows 2 and 3 from lanes K1.. (K0, K1 <= 4).
template <int Depth, int K0, int K1>
inline void pred_rows4_pair(PredPixel<Depth> *dst, ptrdiff_t s, __m128i a, __m128i b)
{
    if constexpr (Depth == 8) {
        pred_rows4_bytes<K0, 8 + K0, K1, 8 + K1>(dst, s, _mm_packus_epi16(a, b));
    } else {
        pred_rows4<Depth, K0>(dst, s, a);
        pred_rows4<Depth, K0>(dst + s, s, b);
        pred_rows4<Depth, K1>(dst + 2 * s, s, a);
        pred_rows4<Depth, K1>(dst + 3 * s, s, b);
    }
}

// 4x4 modes 2..8 (DC and directional).
template <int Depth, int Mode, PredIsa Isa>
void pred4x4(uint8_t *d, const uint8_t *above_right, int stride)
{
    using Pixel = PredPixel<Depth>;
    const PredView<Pixel> b(d, stride);
    const Pixel *top = b.top();
    Pixel *dst = b.dst;
    const ptrdiff_t s = b.s;
    if constexpr (Mode == 2) {
        const PredQuad<Depth> t = pred_load_quad<Depth>(top);
        int sum = (b.left(0) + b.left(1)) + (b.left(2) + b.left(3)) + 4;
        if constexpr (Depth == 8) {
            sum += _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(t)), _mm_setzero_si128()));
        } else {
            const uint64_t pairs = (t & 0x0000FFFF0000FFFFu) + ((t >> 16) & 0x0000FFFF0000FFFFu);
            sum += static_cast<int>((pairs + (pairs >> 32)) & 0xFFFFFFFFu);
        }
        const PredQuad<Depth> row = pred_quad_splat<Depth>(sum >> 3);
#pragma GCC unroll 4
        for (int y = 0; y < 4; y++)
            pred_store_quad<Depth>(dst + y * s, row);
    } else if constexpr (Mode == 3 || Mode == 7) {
        // T[0..7], T[4..7] only through the top-right pointer.
        const __m128i e = pred_quads_to_lanes<Depth>(pred_load_quad<Depth>(top),
                                                      pred_load_quad<Depth>(h264_as<Pixel>(above_right)));
        const __m128i n = _mm_srli_si128(e, 2);
        if constexpr (Mode == 3) {
            // T[2..7] and T[7] twice: the last sample is F(T6, T7, T7).
            const __m128i m = _mm_shufflehi_epi16(_mm_srli_si128(e, 4), 0x54);
            pred_rows4<Depth, 0, 1, 2, 3>(dst, s, pred_f3(e, n, m));
        } else {
            const __m128i a = pred_avg(e, n), f = pred_f3(e, n, _mm_srli_si128(e, 4));
            pred_rows4_pair<Depth, 0, 1>(dst, s, a, f);
        }
    } else if constexpr (Mode == 4) {
        // Lanes L2, L1, L0, TL, T0..T3 and L3 before them: lane j of the
        // filtered edge is the sample on diagonal x - y = j - 3.
        const __m128i e = pred_quads_to_lanes<Depth>(pred_quad<Depth>(b.left(2), b.left(1), b.left(0), top[-1]),
                                                      pred_load_quad<Depth>(top));
        const __m128i prev = _mm_insert_epi16(_mm_slli_si128(e, 2), b.left(3), 0);
        pred_rows4<Depth, 3, 2, 1, 0>(dst, s, pred_f3(prev, e, _mm_srli_si128(e, 2)));
    } else if constexpr (Mode == 8) {
        // L0..L3 then L3 four times: w = A(L0,L1), F(L0,L1,L2), A(L1,L2),
        // F(L1,L2,L3), A(L2,L3), F(L2,L3,L3), L3, L3 and row y = w[2y..].
        const int l3 = b.left(3);
        const PredQuad<Depth> l = pred_quad<Depth>(b.left(0), b.left(1), b.left(2), l3);
        __m128i e, last;
        if constexpr (Depth == 8) {
            e = pred_quads_to_lanes<Depth>(l, pred_quad_splat<Depth>(l3));
        } else {
            // The broadcast in the vector unit: a 64-bit multiply here
            // becomes a chain of shifts and adds.
            e = _mm_cvtsi64_si128(static_cast<long long>(l));
            last = _mm_shufflelo_epi16(e, 0xFF);
            e = _mm_unpacklo_epi64(e, last);
        }
        const __m128i n = _mm_srli_si128(e, 2);
        const __m128i w = _mm_unpacklo_epi16(pred_avg(e, n), pred_f3(e, n, _mm_srli_si128(e, 4)));
        pred_rows4<Depth, 0, 2, 4>(dst, s, w);
        if constexpr (Depth == 8)
            pred_store_quad<Depth>(dst + 3 * s, pred_quad_splat<Depth>(l3));
        else
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + 3 * s), last);
    } else if constexpr (Mode == 5) {
        // The lanes of diagonal down-right (L3 unused). With a[j] = A(e[j],
        // e[j+1]) and f[j] = F(e[j-1], e[j], e[j+1]), rows 0 and 2 are
        // a[3..6] and f[2], a[3..5]; rows 1 and 3 are f[3..6] and f[1],
        // f[3..5]: a with f[2] in lane 2 and f with f[1] in lane 2 hold
        // each pair as lanes 3..6 and 2..5.
        const __m128i e = pred_quads_to_lanes<Depth>(pred_quad<Depth>(b.left(2), b.left(1), b.left(0), top[-1]),
                                                      pred_load_quad<Depth>(top));
        const __m128i n = _mm_srli_si128(e, 2);
        const __m128i a = pred_avg(e, n), f = pred_f3(_mm_slli_si128(e, 2), e, n);
        const __m128i lane2 = _mm_setr_epi16(0, 0, -1, 0, 0, 0, 0, 0);
        const __m128i g = _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, f), lane2));
        const __m128i h = _mm_xor_si128(f, _mm_and_si128(_mm_xor_si128(f, _mm_slli_si128(f, 2)), lane2));
        pred_rows4_pair<Depth, 3, 2>(dst, s, g, h);
    } else {
        static_assert(Mode == 6, "4x4 mode");
        // Lanes L3, L2, L1, L0, TL, T0..T2 (TL apart: one load of T[0..3]
        // comes whole from the store of the block above). With a and f as
        // for vertical-right, w = a[0], f[1], a[1], f[2], .. a[3], f[4] and
        // row y is w[6-2y..], the top row ending in f[5], f[6].
        const PredQuad<Depth> t = pred_load_quad<Depth>(top);
        const PredQuad<Depth> qt = PredQuad<Depth>(top[-1]) | PredQuad<Depth>(t << (8 * sizeof(Pixel)));
        const __m128i e = pred_quads_to_lanes<Depth>(pred_quad<Depth>(b.left(3), b.left(2), b.left(1), b.left(0)), qt);
        const __m128i n = _mm_srli_si128(e, 2);
        const __m128i a = pred_avg(e, n), f = pred_f3(_mm_slli_si128(e, 2), e, n);
        const __m128i w = _mm_unpacklo_epi16(a, _mm_srli_si128(f, 2));
        const __m128i f56 = _mm_srli_si128(f, 10);
        if constexpr (Depth == 8) {
            pred_rows4_bytes<6, 4, 2, 0>(dst, s, _mm_packus_epi16(w, f56));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), pred_lanes<6, Isa>(w, f56));
            pred_rows4<Depth, 4, 2, 0>(dst + s, s, w);
        }
    }
}

// ------------------------------------------------------- 8x8 filtered

// Filtered neighbours of an 8x8 block as the portable predictor forms them:
// a clear top-left flag puts T[0] and L[0] in place of TL in T'[0] and
// L'[0], also in the three corner modes, while TL' always takes the stored
// TL. Corrupt streams that use those modes without the corner thus give
// the same picture on every CPU.
template <int Depth, int Mode>
struct PredEdges8 {
    __m128i t_lo, t_hi, l;  // T'[0..7], T'[8..15], L'[0..7]
    int corner;             // TL'
};

template <int Depth, int Mode>
inline PredEdges8<Depth, Mode> pred_filter8(const PredView<PredPixel<Depth>> &b, bool tl_avail,
                                            bool tr_avail)
{
    using Pixel = PredPixel<Depth>;
    constexpr bool kTop = Mode != 1 && Mode != 8;
    constexpr bool kLeft = Mode == 1 || Mode == 2 || Mode == 4 || Mode == 5 || Mode == 6 || Mode == 8;
    constexpr bool kRight = Mode == 3 || Mode == 7;
    constexpr bool kCorner = Mode == 4 || Mode == 5 || Mode == 6;
    PredEdges8<Depth, Mode> e{};
    const Pixel *top = b.top();
    const int q = kCorner || tl_avail ? top[-1] : 0;
    if constexpr (kTop) {
        const __m128i t = pred_load<Depth, 8>(top);
        const int t7 = top[7];
        // Mode 6 never looks past T'[6], so T[8] stays unread there.
        const int t8 = tr_avail && Mode != 6 ? top[8] : t7;
        const __m128i prev = _mm_insert_epi16(_mm_slli_si128(t, 2), tl_avail ? q : top[0], 0);
        const __m128i next = _mm_insert_epi16(_mm_srli_si128(t, 2), t8, 7);
        e.t_lo = pred_f3(prev, t, next);
        if constexpr (kRight) {
            const __m128i h = tr_avail ? pred_load<Depth, 8>(top + 8) : _mm_set1_epi16(static_cast<int16_t>(t7));
            const __m128i hp = _mm_insert_epi16(_mm_slli_si128(h, 2), t7, 0);
            const __m128i hn = _mm_insert_epi16(_mm_srli_si128(h, 2), _mm_extract_epi16(h, 7), 7);
            e.t_hi = pred_f3(hp, h, hn);
        }
    }
    if constexpr (kLeft) {
        const __m128i l = pred_left_column<Depth, 8>(b);
        const __m128i prev = _mm_insert_epi16(_mm_slli_si128(l, 2), tl_avail ? q : b.left(0), 0);
        const __m128i next = _mm_insert_epi16(_mm_srli_si128(l, 2), b.left(7), 7);
        e.l = pred_f3(prev, l, next);
    }
    if constexpr (kCorner)
        e.corner = (top[0] + 2 * q + b.left(0) + 2) >> 2;
    return e;
}

// 8x8 modes 0..8 and 10 (top DC) with reference filtering.
template <int Depth, int Mode, PredIsa Isa>
void pred8x8l(uint8_t *d, int tl_avail, int tr_avail, int stride)
{
    using Pixel = PredPixel<Depth>;
    const PredView<Pixel> b(d, stride);
    const auto e = pred_filter8<Depth, Mode>(b, tl_avail != 0, tr_avail != 0);
    Pixel *dst = b.dst;
    const ptrdiff_t s = b.s;
    if constexpr (Mode == 0) {
        for (int y = 0; y < 8; y++)
            pred_store<Depth, 8>(dst + y * s, e.t_lo);
    } else if constexpr (Mode == 1) {
        alignas(16) int16_t l[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(l), e.l);
        for (int y = 0; y < 8; y++)
            pred_store<Depth, 8>(dst + y * s, pred_splat<Isa>(l[y]));
    } else if constexpr (Mode == 2) {
        pred_fill<Depth, 8, 8>(dst, s, (pred_hsum(_mm_add_epi16(e.t_lo, e.l)) + 8) >> 4);
    } else if constexpr (Mode == 10) {
        pred_fill<Depth, 8, 8>(dst, s, (pred_hsum(e.t_lo) + 4) >> 3);
    } else if constexpr (Mode == 3 || Mode == 7) {
        const __m128i last = _mm_shufflehi_epi16(e.t_hi, 0xFF);
        pred_dir_rows<Depth, 8, Mode, Isa>(dst, s, e.t_lo, e.t_hi, _mm_unpackhi_epi64(last, last));
    } else if constexpr (Mode == 8) {
        const __m128i last = _mm_shufflehi_epi16(e.l, 0xFF);
        const __m128i fill = _mm_unpackhi_epi64(last, last);
        pred_dir_rows<Depth, 8, Mode, Isa>(dst, s, e.l, fill, fill);
    } else {
        const __m128i e0 = pred_reverse(e.l);
        const __m128i e1 = _mm_insert_epi16(_mm_slli_si128(e.t_lo, 2), e.corner, 0);
        pred_dir_rows<Depth, 8, Mode, Isa>(dst, s, e0, e1, _mm_srli_si128(e.t_lo, 14));
    }
}

// The mid-level fills of 8x8 luma and 16x16.
template <int Depth>
void pred_mid8x8l(uint8_t *d, int, int, int stride)
{
    const PredView<PredPixel<Depth>> b(d, stride);
    pred_fill<Depth, 8, 8>(b.dst, b.s, H264Depth<Depth>::kMid);
}

template <int Depth>
void pred_mid16x16(uint8_t *d, int stride)
{
    const PredView<PredPixel<Depth>> b(d, stride);
    pred_fill<Depth, 16, 16>(b.dst, b.s, H264Depth<Depth>::kMid);
}

// ------------------------------------------------ 16x16 and 8x8 chroma

// Sum of the W samples above.
template <int Depth, int W>
inline int pred_top_sum(const PredPixel<Depth> *top)
{
    if constexpr (Depth == 8 && W == 16) {
        const __m128i z = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(top)),
                                       _mm_setzero_si128());
        return _mm_cvtsi128_si32(_mm_add_epi32(z, _mm_srli_si128(z, 8)));
    } else if constexpr (W == 16) {
        return pred_hsum(_mm_add_epi16(pred_load<Depth, 8>(top), pred_load<Depth, 8>(top + 8)));
    } else {
        return pred_hsum(pred_load<Depth, W>(top));
    }
}

// Sum of the n left samples of rows from .. from+n-1, in four independent
// partial sums rather than one chain of additions.
template <typename Pixel>
inline int pred_left_sum(const PredView<Pixel> &b, int from, int n)
{
    int part[4] = {0, 0, 0, 0};
#pragma GCC unroll 16
    for (int y = 0; y < n; y++)
        part[y & 3] += b.left(from + y);
    return (part[0] + part[1]) + (part[2] + part[3]);
}

// 16x16 DC from the top and/or the left neighbours.
template <int Depth, bool Top, bool Left>
void pred16x16_dc(uint8_t *d, int stride)
{
    const PredView<PredPixel<Depth>> b(d, stride);
    int sum = 0;
    if constexpr (Top)
        sum += pred_top_sum<Depth, 16>(b.top());
    if constexpr (Left)
        sum += pred_left_sum(b, 0, 16);
    pred_fill<Depth, 16, 16>(b.dst, b.s, Top && Left ? (sum + 16) >> 5 : (sum + 8) >> 4);
}

// Vertical and horizontal copies of a W x H block (W 8 or 16).
template <int Depth, int W, int H, bool Vertical, PredIsa Isa>
void pred_copy(uint8_t *d, int stride)
{
    using Pixel = PredPixel<Depth>;
    const PredView<Pixel> b(d, stride);
    Pixel *dst = b.dst;
    if constexpr (Vertical) {
        // Rows are copies of the row above, whatever the sample size.
        constexpr int kBytes = W * int(sizeof(Pixel));
        const uint8_t *top = reinterpret_cast<const uint8_t *>(b.top());
        const __m128i t0 = kBytes == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i *>(top))
                                       : _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
        const __m128i t1 = kBytes == 32 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(top + 16)) : t0;
#pragma GCC unroll 16
        for (int y = 0; y < H; y++, dst += b.s) {
            uint8_t *row = reinterpret_cast<uint8_t *>(dst);
            if constexpr (kBytes == 8)
                _mm_storel_epi64(reinterpret_cast<__m128i *>(row), t0);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i *>(row), t0);
            if constexpr (kBytes == 32)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 16), t1);
        }
    } else {
#pragma GCC unroll 16
        for (int y = 0; y < H; y++, dst += b.s) {
            if constexpr (Depth == 8) {
                // Byte broadcast straight from the left sample.
                const __m128i v = Isa == PredIsa::Ssse3
                                      ? _mm_shuffle_epi8(_mm_cvtsi32_si128(dst[-1]), _mm_setzero_si128())
                                      : _mm_set1_epi8(static_cast<char>(dst[-1]));
                if constexpr (W == 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
                else
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
            } else {
                const __m128i v = pred_splat<Isa>(dst[-1]);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
                if constexpr (W == 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8), v);
            }
        }
    }
}

// 8x8 chroma DC per 4x4 quadrant (Left: all four, else top DC only). With
// t0, t1 the sums of the top halves and l0, l1 those of the left ones, the
// quadrants are (t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2 and
// (t1 + l1 + 4) >> 3. A fill this small is timed by its operation count:
// the rows are addressed from two bases and opaque multiples of the stride
// (else the compiler builds each row's address in a register of its own),
// the left sums go into the vector of top sums by two word inserts, and
// all four quadrants come out of one add of two shuffles of it.
template <int Depth, bool Left>
void pred_chroma_dc(uint8_t *d, int stride)
{
    using Pixel = PredPixel<Depth>;
    ptrdiff_t bs = stride, bs2 = 2 * bs, bs3 = 3 * bs, above = -bs;
    uint8_t *d4 = d + 4 * bs;
    asm("" : "+r"(bs2), "+r"(bs3), "+r"(d4), "+r"(above));
    __m128i t = _mm_madd_epi16(pred_load<Depth, 8>(h264_as<Pixel>(d + above)), _mm_set1_epi16(1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));  // t0 t0 t1 t1
    __m128i dc;  // 32-bit quadrant values
    if constexpr (Left) {
        // Four 10-bit samples sum within 16 bits, so 16-bit sums add them
        // straight from memory.
        using Sum = std::conditional_t<Depth == 8, int, uint16_t>;
        // The left column from bases of its own, so that no row address is
        // shared with a store.
        const uint8_t *c = d - sizeof(Pixel), *c4 = d4 - sizeof(Pixel);
        const auto left = [](const uint8_t *p) { return *h264_as<const Pixel>(p); };
        Sum l0 = left(c), l1 = left(c4);
        l0 += left(c + bs);
        l1 += left(c4 + bs);
        l0 += left(c + bs2);
        l1 += left(c4 + bs2);
        l0 += left(c + bs3);
        l1 += left(c4 + bs3);
        // t0 l0 l1 t1: the sums (below 2^13) fill the middle lanes' low words.
        const __m128i m = _mm_insert_epi16(_mm_insert_epi16(t, l0, 2), l1, 4);
        const __m128i p = _mm_shuffle_epi32(m, _MM_SHUFFLE(3, 2, 3, 0));  // t0 t1 l1 t1
        const __m128i q = _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 2, 3, 1));  // l0 t1 l1 l1
        dc = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(p, q), _mm_set1_epi32(4)), 3);
    } else {
        // d0 d1 d0 d1: the lower rows repeat the upper ones.
        dc = _mm_srli_epi32(_mm_add_epi32(_mm_shuffle_epi32(t, 0x88), _mm_set1_epi32(2)), 2);
    }
    // dc0 dc0 dc1 dc1 dc2 dc2 dc3 dc3, then each quadrant value in four lanes.
    dc = _mm_packs_epi32(dc, dc);
    dc = _mm_unpacklo_epi16(dc, dc);
    const __m128i upper = _mm_shuffle_epi32(dc, 0x50), lower = _mm_shuffle_epi32(dc, 0xFA);
    pred_store<Depth, 8>(h264_as<Pixel>(d), upper);
    pred_store<Depth, 8>(h264_as<Pixel>(d + bs), upper);
    pred_store<Depth, 8>(h264_as<Pixel>(d + bs2), upper);
    pred_store<Depth, 8>(h264_as<Pixel>(d + bs3), upper);
    pred_store<Depth, 8>(h264_as<Pixel>(d4), lower);
    pred_store<Depth, 8>(h264_as<Pixel>(d4 + bs), lower);
    pred_store<Depth, 8>(h264_as<Pixel>(d4 + bs2), lower);
    pred_store<Depth, 8>(h264_as<Pixel>(d4 + bs3), lower);
}

// Whole-block DC of an 8x8 block (the vp8 rule).
template <int Depth>
void pred_chroma_dc_vp8(uint8_t *d, int stride)
{
    const PredView<PredPixel<Depth>> b(d, stride);
    const int sum = pred_top_sum<Depth, 8>(b.top()) + pred_left_sum(b, 0, 8);
    pred_fill<Depth, 8, 8>(b.dst, b.s, (sum + 8) >> 4);
}

// Plane rules of slot 41 (and the chroma plane).
enum class PlaneRule { H264, Rv40, Svq3 };

// Plane prediction of a W x W block (16x16, or 8x8 chroma with 8 rows).
// 8-bit lanes stay within 16 bits for every input; 10-bit runs 32-bit.
template <int Depth, int W, PlaneRule Rule>
void pred_plane(uint8_t *d, int stride)
{
    using Pixel = PredPixel<Depth>;
    const PredView<Pixel> blk(d, stride);
    const Pixel *top = blk.top();
    constexpr int kC = W / 2 - 1;
    int gh = 0, gv = 0;
    // Unrolled, the weights are constants and the terms independent.
#pragma GCC unroll 8
    for (int k = 1; k <= W / 2; k++) {
        gh += k * (top[kC + k] - top[kC - k]);
        gv += k * (blk.left(kC + k) - blk.left(kC - k));
    }
    int b, c;
    if constexpr (W == 8) {
        b = (17 * gh + 16) >> 5;
        c = (17 * gv + 16) >> 5;
    } else if constexpr (Rule == PlaneRule::H264) {
        b = (5 * gh + 32) >> 6;
        c = (5 * gv + 32) >> 6;
    } else if constexpr (Rule == PlaneRule::Rv40) {
        b = (5 * gh) >> 6;
        c = (5 * gv) >> 6;
    } else {
        c = (5 * (gh / 4)) / 16;
        b = (5 * (gv / 4)) / 16;
    }
    int row = 16 * (blk.left(W - 1) + top[W - 1]) - b * kC - c * kC + 16;
    Pixel *dst = blk.dst;
    if constexpr (Depth == 8) {
        const __m128i ramp = _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(b)),
                                             _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
        __m128i v0 = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(row)), ramp);
        __m128i v1 = _mm_add_epi16(v0, _mm_set1_epi16(static_cast<int16_t>(8 * b)));
        const __m128i dc = _mm_set1_epi16(static_cast<int16_t>(c));
        for (int y = 0; y < W; y++, dst += blk.s) {
            const __m128i p0 = _mm_srai_epi16(v0, 5), p1 = _mm_srai_epi16(v1, 5);
            if constexpr (W == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(p0, p1));
            else
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(p0, p0));
            v0 = _mm_add_epi16(v0, dc);
            v1 = _mm_add_epi16(v1, dc);
        }
    } else {
        const __m128i max = _mm_set1_epi16(H264Depth<Depth>::kMax);
        // 0, b, 2b, 3b from two broadcasts and masks, not four inserts.
        const __m128i ramp =
            _mm_add_epi32(_mm_and_si128(_mm_set1_epi32(b), _mm_setr_epi32(0, -1, 0, -1)),
                          _mm_and_si128(_mm_set1_epi32(2 * b), _mm_setr_epi32(0, 0, -1, -1)));
        __m128i v[W / 4];
        for (int i = 0; i < W / 4; i++)
            v[i] = _mm_add_epi32(_mm_set1_epi32(row + 4 * b * i), ramp);
        const __m128i dc = _mm_set1_epi32(c);
        for (int y = 0; y < W; y++, dst += blk.s) {
            for (int i = 0; i < W / 4; i += 2) {
                __m128i p = _mm_packs_epi32(_mm_srai_epi32(v[i], 5), _mm_srai_epi32(v[i + 1], 5));
                p = _mm_min_epi16(_mm_max_epi16(p, _mm_setzero_si128()), max);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * i), p);
                v[i] = _mm_add_epi32(v[i], dc);
                v[i + 1] = _mm_add_epi32(v[i + 1], dc);
            }
        }
    }
}

// TrueMotion, clip(T[x] + L[y] - TL), for 8-bit W x W blocks.
template <int W, PredIsa Isa>
void pred_tm(uint8_t *dst, int stride)
{
    const uint8_t *top = dst - stride;
    const __m128i tl = _mm_set1_epi16(top[-1]);
    const __m128i z = _mm_setzero_si128();
    __m128i t0, t1 = z;
    if constexpr (W == 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
        t0 = _mm_sub_epi16(_mm_unpacklo_epi8(t, z), tl);
        t1 = _mm_sub_epi16(_mm_unpackhi_epi8(t, z), tl);
    } else {
        t0 = _mm_sub_epi16(pred_load<8, W>(top), tl);
    }
    for (int y = 0; y < W; y++, dst += stride) {
        const __m128i l = pred_splat<Isa>(dst[-1]);
        const __m128i p0 = _mm_add_epi16(t0, l);
        if constexpr (W == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(p0, _mm_add_epi16(t1, l)));
        else
            pred_store<8, W>(dst, p0);
    }
}

template <PredIsa Isa>
void pred_tm4x4(uint8_t *dst, const uint8_t *, int stride)
{
    pred_tm<4, Isa>(dst, stride);
}

// The vp8 smoothed vertical 4x4: F(T[x-1], T[x], T[x+1]) in every row,
// T[-1] = TL and T[4] the first sample behind the top-right pointer.
inline void pred_vertical_vp8_4x4(uint8_t *dst, const uint8_t *above_right, int stride)
{
    const uint8_t *top = dst - stride;
    const __m128i t = _mm_setr_epi16(top[-1], top[0], top[1], top[2], top[3], above_right[0], 0, 0);
    const __m128i v = pred_f3(t, _mm_srli_si128(t, 2), _mm_srli_si128(t, 4));
    for (int y = 0; y < 4; y++)
        pred_store<8, 4>(dst + y * stride, v);
}

} // namespace
