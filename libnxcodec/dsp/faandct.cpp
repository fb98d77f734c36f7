// Floating-point AAN DCTs. Single precision throughout, except that each
// multiplication by a butterfly constant is formed in double precision and
// rounded once; the exact results depend on keeping these precisions and
// this order of operations.
#include "libnxcodec/dsp/faandct.h"

#include <cmath>

#include "libnxcodec/dsp/dct_wrap.h"

namespace {

// F1 is cos(pi/4), FC and FS are the cosine and sine of pi/8, I1 is the square root of 2 and I2 is
// 2 * FC. I3 and I4 are both -2 * FS but differ in the last digit; they are distinct doubles, so
// merging them could change results.
constexpr double F1 = 0.7071067811865476;
constexpr double FC = 0.9238795325112867;
constexpr double FS = 0.3826834323650898;
constexpr double I1 = 1.4142135623730951;
constexpr double I2 = 1.8477590650225735;
constexpr double I3 = -0.7653668647301795;
constexpr double I4 = -0.7653668647301797;

// The forward post-scale and the inverse pre-scale, computed once.
struct ScaleTables {
    // Both tables are in raster order, v being the row. A flat block of 10 shows the scaling: the
    // forward passes give 80 and then 640 at position 0, where post is 1. The orthonormal value is
    // 80, and the inverse multiplies it by pre[0] = 1/8 to get 10 back.
    float post[64];
    float pre[64];
    ScaleTables()
    {
        double a[8];
        // Set apart because the formula below would give the square root of 2 for k = 0.
        a[0] = 1.0;
        for (int k = 1; k < 8; k++)
            a[k] = std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++) {
                post[8 * v + u] = static_cast<float>((1.0 / a[v]) * (1.0 / a[u]));
                pre[8 * v + u] = static_cast<float>(a[v] * a[u] / 8.0);
            }
    }
};

const ScaleTables &scales()
{
    // Built on the first call; C++ makes this initialisation run once even when several threads
    // arrive together.
    static const ScaleTables tables;
    return tables;
}

float mulf(float v, double c)
{
    return static_cast<float>(static_cast<double>(v) * c);
}

// Steps after the first butterfly: tmp0..tmp7 in, y0..y7 out.
void fdct_1d(const float t[8], float y[8])
{
    // The even outputs come from the sums t[0] to t[3], the odd ones from the differences t[4] to
    // t[7]. The results still carry the AAN factors, which the callers remove with the post table
    // after the second pass.
    const float tmp10 = t[0] + t[3], tmp13 = t[0] - t[3];
    const float tmp11 = t[1] + t[2], tmp12 = t[1] - t[2];
    y[0] = tmp10 + tmp11;
    y[4] = tmp10 - tmp11;
    const float q = mulf(tmp12 + tmp13, F1);
    y[2] = tmp13 + q;
    y[6] = tmp13 - q;
    const float p4 = t[4] + t[5], p5 = t[5] + t[6], p6 = t[6] + t[7];
    // A rotation by pi/8. Both products stay in double and only their combination is rounded to
    // float, so splitting this into two mulf calls would change results.
    const float z2 = static_cast<float>(double(p4) * FC - double(p6) * FS);
    const float z4 = static_cast<float>(double(p6) * FC + double(p4) * FS);
    const float r = mulf(p5, F1);
    const float z11 = t[7] + r, z13 = t[7] - r;
    y[5] = z13 + z2;
    y[3] = z13 - z2;
    y[1] = z11 + z4;
    y[7] = z11 - z4;
}

// First pass: rows of samples, the first butterfly formed in integers.
void fdct_rows(const int16_t *block, float *work)
{
    // The operands promote to int, so a sum such as 32767 + 32767 = 65534 does not overflow and
    // converts to float exactly.
    for (int r = 0; r < 8; r++) {
        const int16_t *x = block + 8 * r;
        const float t[8] = {float(x[0] + x[7]), float(x[1] + x[6]), float(x[2] + x[5]),
                            float(x[3] + x[4]), float(x[3] - x[4]), float(x[2] - x[5]),
                            float(x[1] - x[6]), float(x[0] - x[7])};
        fdct_1d(t, work + 8 * r);
    }
}

int16_t round_low16(float v)
{
    // Under the default rounding mode ties go to even, so 2.5 gives 2 and 3.5 gives 4. Values
    // beyond 16 bits wrap rather than saturate: 32768 becomes -32768.
    return low16(static_cast<int32_t>(std::nearbyint(v)));
}

// Four-point even part used by the fields of the 2-4-8 transform.
void even4(float a, float b, float c, float d, float out[4])
{
    // Same arithmetic as the even half of fdct_1d, but the outputs are stored in rising frequency
    // order, so out[1] matches y[2] there and out[2] matches y[4].
    const float tmp10 = a + d, tmp11 = b + c, tmp12 = b - c, tmp13 = a - d;
    out[0] = tmp10 + tmp11;
    out[2] = tmp10 - tmp11;
    const float q = mulf(tmp12 + tmp13, F1);
    out[1] = tmp13 + q;
    out[3] = tmp13 - q;
}

void idct_1d(const float t[8], float y[8])
{
    const float s17 = t[1] + t[7], d17 = t[1] - t[7];
    const float s53 = t[5] + t[3], d53 = t[5] - t[3];
    const float od07 = s17 + s53;
    float od25 = mulf(s17 - s53, I1);
    float od34 = static_cast<float>(double(d17) * I3 - double(d53) * I2);
    float od16 = static_cast<float>(double(d53) * I4 + double(d17) * I2);
    // These three lines form a chain: od25 needs the updated od16, and od34 the updated od25. They
    // cannot be reordered.
    od16 = od16 - od07;
    od25 = od25 - od16;
    od34 = od34 + od25;
    const float s26 = t[2] + t[6];
    const float d26 = mulf(t[2] - t[6], I1) - s26;
    const float s04 = t[0] + t[4], d04 = t[0] - t[4];
    const float os07 = s04 + s26, os34 = s04 - s26, os16 = d04 + d26, os25 = d04 - d26;
    y[0] = os07 + od07;
    y[7] = os07 - od07;
    y[1] = os16 + od16;
    y[6] = os16 - od16;
    y[2] = os25 + od25;
    y[5] = os25 - od25;
    // The signs are swapped compared with the other pairs: here the lower index takes the
    // difference, because of the sign od34 carries.
    y[3] = os34 - od34;
    y[4] = os34 + od34;
}

// The rounded samples of an inverse transform, in raster order.
void idct_samples(const int16_t *block, int32_t *out)
{
    // The scaled coefficients go to a separate array, which is what leaves the block untouched for
    // the put and add variants.
    const float *pre = scales().pre;
    float work[64];
    for (int i = 0; i < 64; i++)
        work[i] = float(block[i]) * pre[i];
    for (int r = 0; r < 8; r++) {
        float y[8];
        idct_1d(work + 8 * r, y);
        for (int k = 0; k < 8; k++)
            work[8 * r + k] = y[k];
    }
    // The column pass works on unrounded floats; rounding happens once, on the final samples.
    for (int x = 0; x < 8; x++) {
        float t[8], y[8];
        for (int k = 0; k < 8; k++)
            t[k] = work[8 * k + x];
        idct_1d(t, y);
        for (int k = 0; k < 8; k++)
            out[8 * k + x] = static_cast<int32_t>(std::nearbyint(y[k]));
    }
}

} // namespace

void kr_fdct_float_aan(int16_t *block)
{
    const float *post = scales().post;
    float work[64];
    fdct_rows(block, work);
    for (int u = 0; u < 8; u++) {
        const float *c = work + u;
        // Offsets are 8 times the row, so c[0] and c[56] are rows 0 and 7 of column u. This
        // butterfly is in float because the row pass has already left integers.
        const float t[8] = {c[0] + c[56], c[8] + c[48], c[16] + c[40], c[24] + c[32],
                            c[24] - c[32], c[16] - c[40], c[8] - c[48], c[0] - c[56]};
        float y[8];
        fdct_1d(t, y);
        for (int v = 0; v < 8; v++)
            block[8 * v + u] = round_low16(y[v] * post[8 * v + u]);
    }
}

void kr_fdct_float_aan_248(int16_t *block)
{
    const float *post = scales().post;
    float work[64];
    fdct_rows(block, work);
    for (int u = 0; u < 8; u++) {
        float t[8];
        for (int k = 0; k < 8; k++)
            t[k] = work[8 * k + u];
        float sums[4], diffs[4];
        // Each pair of adjacent rows is reduced to its sum and its difference, and each set of
        // four gets its own four-point transform. A flat block of 10 gives four sums of 160 in
        // column 0, hence 640 in row 0, and zero differences.
        even4(t[0] + t[1], t[2] + t[3], t[4] + t[5], t[6] + t[7], sums);
        even4(t[0] - t[1], t[2] - t[3], t[4] - t[5], t[6] - t[7], diffs);
        // Results interleave: k = 1 writes the sum to row 2 and the difference to row 3.
        for (int k = 0; k < 4; k++) {
            // The odd rows take the post-scale of the even row above them.
            const float s = post[8 * (2 * k) + u];
            block[8 * (2 * k) + u] = round_low16(sums[k] * s);
            block[8 * (2 * k + 1) + u] = round_low16(diffs[k] * s);
        }
    }
}

void kr_idct_float_aan(int16_t *block)
{
    int32_t out[64];
    idct_samples(block, out);
    // Samples are not clipped here; they keep their low 16 bits.
    for (int i = 0; i < 64; i++)
        block[i] = low16(out[i]);
}

void kr_idct_float_aan_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    int32_t out[64];
    idct_samples(block, out);
    // Out-of-range samples saturate, so -3 is stored as 0 and 300 as 255.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            dest[y * line_size + x] = static_cast<uint8_t>(clip_int(out[8 * y + x], 0, 255));
}

void kr_idct_float_aan_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    int32_t out[64];
    idct_samples(block, out);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // The addition is done in int and clipped afterwards: 250 + 10 gives 255 instead of
            // wrapping to 4.
            uint8_t *p = dest + y * line_size + x;
            *p = static_cast<uint8_t>(clip_int(*p + out[8 * y + x], 0, 255));
        }
}
