// The portable mixing kernels, one template per shape over the sample type.
#include <algorithm>
#include <type_traits>

#include "libpxresample/rematrix.h"

namespace {

// How each sample type accumulates and stores: floats in their own
// precision, integers as 17.15 fixed-point sums rounded back.
template <typename T, bool Clip> struct Mix;

// For float and double, Clip changes nothing: sums stay in the sample's own precision and leave
// unrounded and unlimited, so a matrix that amplifies can give values beyond 1.0.
template <bool Clip> struct Mix<float, Clip> {
    using Coef = float;
    using Acc = float;
    static float out(float v) { return v; }
};
template <bool Clip> struct Mix<double, Clip> {
    using Coef = double;
    using Acc = double;
    static double out(double v) { return v; }
};
// The clipping kernels serve matrices whose rows sum past 1.0, where an
// int32 sum could overflow: they add in 64 bits.
template <bool Clip> struct Mix<int16_t, Clip> {
    using Coef = int32_t;
    using Acc = std::conditional_t<Clip, int64_t, int32_t>;
    // Acc follows Clip: 32 bits for the plain kernel, 64 for the clipping one. In 32 bits, a row
    // whose gains add up to 1.0 in magnitude reaches at most 32768 * 32768 = 2^30, which leaves
    // room for the rounding term.
    static int16_t out(Acc v)
    {
        // Adding half of 2^15 before the shift rounds to nearest, with halves going up: 49152
        // (1.5) gives 2, and -49152 (-1.5) gives -1.
        v = (v + 16384) >> 15;
        if constexpr (Clip)
            return int16_t(std::clamp<Acc>(v, -32768, 32767));
        // The narrowing keeps the low 16 bits, so this path relies on the matrix not pushing a sum
        // past full scale.
        return int16_t(v);
    }
};
// The sum has 64 bits whatever Clip is, and the result is narrowed without clamping, so the
// rounded sum has to fit 32 bits.
template <bool Clip> struct Mix<int32_t, Clip> {
    using Coef = int32_t;
    using Acc = int64_t;
    static int32_t out(int64_t v) { return int32_t((v + 16384) >> 15); }
};

// Applies a single gain, coeffp[index], to one channel. The coefficients must be of type Coef,
// which for int16_t samples is int32_t and not the sample type. A len of zero writes nothing.
template <typename T, bool Clip = false>
void mix_1_1(void *out0, const void *in0, void *coeffp, int index, int len)
{
    using M = Mix<T, Clip>;
    auto *out = static_cast<T *>(out0);
    const auto *in = static_cast<const T *>(in0);
    // Holding the gain as Acc makes the product below 64 bits wide wherever the sum is.
    const typename M::Acc c = static_cast<const typename M::Coef *>(coeffp)[index];
    for (int i = 0; i < len; i++)
        out[i] = M::out(typename M::Acc(in[i]) * c);
}

// Sums two channels, each with its own gain. Both indices point into the same coefficient array,
// so the two gains need not be neighbours.
template <typename T, bool Clip = false>
void mix_2_1(void *out0, const void *in10, const void *in20, void *coeffp, int index1,
             int index2, int len)
{
    using M = Mix<T, Clip>;
    using Acc = typename M::Acc;
    auto *out = static_cast<T *>(out0);
    const auto *in1 = static_cast<const T *>(in10);
    const auto *in2 = static_cast<const T *>(in20);
    const auto *c = static_cast<const typename M::Coef *>(coeffp);
    const Acc c1 = c[index1], c2 = c[index2];
    // Both products are added at full precision and rounded once by out, not separately for each
    // input.
    for (int i = 0; i < len; i++)
        out[i] = M::out(Acc(in1[i]) * c1 + Acc(in2[i]) * c2);
}

// Stereo downmix of 5.1 (Wide = false, rows of 6) or 7.1 (rows of 8); the
// centre and LFE gains are shared by both outputs.
template <typename T, bool Wide, bool Clip = false>
void mix_to_2(uint8_t **out, const uint8_t **in0, void *coeffp, int len)
{
    using M = Mix<T, Clip>;
    using Acc = typename M::Acc;
    const auto *c = static_cast<const typename M::Coef *>(coeffp);
    // With rows of 6 the last two pointers stay unset; they are read under Wide alone.
    const T *in[8];
    for (int k = 0; k < (Wide ? 8 : 6); k++)
        in[k] = reinterpret_cast<const T *>(in0[k]);
    auto *o0 = reinterpret_cast<T *>(out[0]);
    auto *o1 = reinterpret_cast<T *>(out[1]);
    // The right output's gains start at c[row]: its front and surround gains are c[7] and c[11]
    // for 5.1, and c[9], c[13] and c[15] for 7.1.
    constexpr int row = Wide ? 8 : 6;
    for (int i = 0; i < len; i++) {
        // The shared term takes its gains from the first row. The second row's entries for inputs
        // 2 and 3 are not read, so the matrix must hold equal values there for the result to be
        // right.
        const Acc t = Acc(in[2][i]) * Acc(c[2]) + Acc(in[3][i]) * Acc(c[3]);
        // Inputs 1 and 5 do not enter the left sum, nor 0 and 4 the right, so this shape suits
        // matrices whose gains for them are zero. For floats the order of additions decides the
        // last bits of the result.
        Acc l = (Acc(in[0][i]) * Acc(c[0]) + t) + Acc(in[4][i]) * Acc(c[4]);
        Acc r = (Acc(in[1][i]) * Acc(c[row + 1]) + t) + Acc(in[5][i]) * Acc(c[row + 5]);
        if constexpr (Wide) {
            l = l + Acc(in[6][i]) * Acc(c[6]);
            r = r + Acc(in[7][i]) * Acc(c[row + 7]);
        }
        o0[i] = M::out(l);
        o1[i] = M::out(r);
    }
}

}  // namespace

// These entry points fix the sample type and clipping of a template behind a plain signature. The
// untyped c must point to float, double or, for both integer formats, int32_t gains.
void pxr_mix_1_1_flt(void *o, const void *i, void *c, int x, int n) { mix_1_1<float>(o, i, c, x, n); }
void pxr_mix_1_1_dbl(void *o, const void *i, void *c, int x, int n) { mix_1_1<double>(o, i, c, x, n); }
void pxr_mix_1_1_s16(void *o, const void *i, void *c, int x, int n) { mix_1_1<int16_t>(o, i, c, x, n); }
void pxr_mix_1_1_s16_clip(void *o, const void *i, void *c, int x, int n)
{
    mix_1_1<int16_t, true>(o, i, c, x, n);
}
void pxr_mix_1_1_s32(void *o, const void *i, void *c, int x, int n) { mix_1_1<int32_t>(o, i, c, x, n); }

void pxr_mix_2_1_flt(void *o, const void *a, const void *b, void *c, int x, int y, int n)
{
    mix_2_1<float>(o, a, b, c, x, y, n);
}
void pxr_mix_2_1_dbl(void *o, const void *a, const void *b, void *c, int x, int y, int n)
{
    mix_2_1<double>(o, a, b, c, x, y, n);
}
void pxr_mix_2_1_s16(void *o, const void *a, const void *b, void *c, int x, int y, int n)
{
    mix_2_1<int16_t>(o, a, b, c, x, y, n);
}
void pxr_mix_2_1_s16_clip(void *o, const void *a, const void *b, void *c, int x, int y, int n)
{
    mix_2_1<int16_t, true>(o, a, b, c, x, y, n);
}
void pxr_mix_2_1_s32(void *o, const void *a, const void *b, void *c, int x, int y, int n)
{
    mix_2_1<int32_t>(o, a, b, c, x, y, n);
}

void pxr_mix_6to2_flt(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<float, false>(o, i, c, n); }
void pxr_mix_6to2_dbl(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<double, false>(o, i, c, n); }
void pxr_mix_6to2_s16(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<int16_t, false>(o, i, c, n); }
// Same matrix layout as the plain s16 version; the 64-bit sum and the clamp are what differ.
void pxr_mix_6to2_s16_clip(uint8_t **o, const uint8_t **i, void *c, int n)
{
    mix_to_2<int16_t, false, true>(o, i, c, n);
}
void pxr_mix_6to2_s32(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<int32_t, false>(o, i, c, n); }
void pxr_mix_8to2_flt(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<float, true>(o, i, c, n); }
void pxr_mix_8to2_dbl(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<double, true>(o, i, c, n); }
void pxr_mix_8to2_s16(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<int16_t, true>(o, i, c, n); }
void pxr_mix_8to2_s16_clip(uint8_t **o, const uint8_t **i, void *c, int n)
{
    mix_to_2<int16_t, true, true>(o, i, c, n);
}
void pxr_mix_8to2_s32(uint8_t **o, const uint8_t **i, void *c, int n) { mix_to_2<int32_t, true>(o, i, c, n); }
