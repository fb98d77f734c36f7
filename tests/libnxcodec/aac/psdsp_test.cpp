// Parametric stereo kernels: known values of the portable ones, and every
// x86 member beside its portable twin on 32-slot inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/aac/psdsp.h"
#include "tests/support/check_dsp.h"

namespace {

// Gives kr_psdsp_setup, which takes only the table, the two-argument shape that check_slot is
// handed in the tests below. The int is ignored.
void setup(KRPSDSPFuncs *t, int)
{
    kr_psdsp_setup(t);
}

// Complex arrays as planes of 2n floats.
using Cplx = float (*)[2];
// A view, not a copy: slot i is floats 2i and 2i + 1 of the plane, so what a kernel writes through
// it is what same() later compares.
Cplx cplx(check_dsp::Plane<float> &p)
{
    return reinterpret_cast<Cplx>(p.data());
}

} // namespace

TEST(PsDSP, KnownValues)
{
    // An identity-like filter copies the centre input to every output.
    alignas(16) float filter[4][8][2] = {};
    // Tap 6 is 1 + 0i and the rest are zero, so only in[6] reaches the outputs. Since in[j] is (j,
    // -j), a wrong centre shows as another number, and swapped or negated parts show in the signs.
    for (auto &row : filter)
        row[6][0] = 1.0f;
    float in[13][2], out[4][2];
    for (int j = 0; j < 13; j++) {
        in[j][0] = float(j);
        in[j][1] = float(-j);
    }
    kr_ps_hybrid_filter_c(out, in, filter, 1, 4);
    for (auto &o : out) {
        EXPECT_EQ(o[0], 6.0f);
        EXPECT_EQ(o[1], -6.0f);
    }

    // mix_real: h advances before the first slot, and the caller's arrays
    // stay as they are.
    float h[2][4] = {{1, 2, 3, 4}, {}}, step[2][4] = {{1, 1, 1, 1}, {}};
    // One slot with h stepped from {1, 2, 3, 4} to {2, 3, 4, 5}: l becomes 2 * l + 4 * r and r
    // becomes 3 * l + 5 * r, both from the old l. The real parts are 14 and 18; reusing the new l
    // for r would give 3 * 14 + 15 = 57.
    float l[1][2] = {{1, 2}}, r[1][2] = {{3, 4}};
    kr_ps_mix_real_c(l, r, h, step, 1);
    EXPECT_EQ(l[0][0], 2 * 1 + 4 * 3.0f);
    EXPECT_EQ(l[0][1], 2 * 2 + 4 * 4.0f);
    EXPECT_EQ(r[0][0], 3 * 1 + 5 * 3.0f);
    EXPECT_EQ(r[0][1], 3 * 2 + 5 * 4.0f);
    // The call below with a zero step relies on this too: it expects h to be still {1, 2, 3, 4}.
    EXPECT_EQ(h[0][0], 1.0f);
    EXPECT_EQ(step[0][3], 1.0f);
    // With no step every slot gets h.
    float zero[2][4] = {};
    // With l = (1, 0) and r = (0, 1), the real part of each output is the coefficient of l and the
    // imaginary part that of r, so all four entries of h can be read off separately.
    float l2[3][2] = {{1, 0}, {1, 0}, {1, 0}}, r2[3][2] = {{0, 1}, {0, 1}, {0, 1}};
    kr_ps_mix_real_c(l2, r2, h, zero, 3);
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(l2[n][0], 1.0f);
        EXPECT_EQ(l2[n][1], 3.0f);
        EXPECT_EQ(r2[n][0], 2.0f);
        EXPECT_EQ(r2[n][1], 4.0f);
    }
    // Zero and negative counts do nothing.
    kr_ps_mix_complex_c(l2, r2, h, step, 0);
    // r2 holds (2, 4) by now, so accumulating even one slot would add 4 + 16 = 20 to l2[0][0], and
    // a single mixing slot would change it as well.
    kr_ps_accumulate_power_c(&l2[0][0], r2, -4);
    EXPECT_EQ(l2[0][0], 1.0f);
}

TEST(PsDSP, AccumulatePower)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRPSDSPFuncs>(
        "accumulate_power", setup, &KRPSDSPFuncs::accumulate_power, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            check_dsp::Plane<float> src(64), want(32), got(32);
            src.fill_uniform(rng, -1000.0, 1000.0);
            // The destination starts non-zero and equal on both sides, so a kernel that overwrites
            // instead of adding is caught.
            want.fill_uniform(rng, 0.0, 1e6);
            got.copy_from(want);
            ref(want.data(), cplx(src), 32);
            fn(got.data(), cplx(src), 32);
            EXPECT_TRUE(check_dsp::same(want, got));
            // Timing comes after the comparison because each further call adds to want and got
            // again.
            check_dsp::time_calls(c, [&] { ref(want.data(), cplx(src), 32); },
                                  [&] { fn(got.data(), cplx(src), 32); });
        });
}

TEST(PsDSP, ScaleByGain)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRPSDSPFuncs>(
        "scale_by_gain", setup, &KRPSDSPFuncs::scale_by_gain, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            // The source of the decorrelator is read at odd slot offsets.
            check_dsp::Plane<float> src(66), gain(32), want(64), got(64);
            src.fill_uniform(rng, -1.0, 1.0);
            gain.fill_uniform(rng, 0.0, 1.0);
            // Skips one complex slot, 8 bytes, so the kernel cannot count on 16-byte alignment of
            // its source. The 66 floats are this slot plus the 32 that are read.
            const auto in = reinterpret_cast<const float(*)[2]>(src.data() + 2);
            ref(cplx(want), in, gain.data(), 32);
            fn(cplx(got), in, gain.data(), 32);
            EXPECT_TRUE(check_dsp::same(want, got));
            check_dsp::time_calls(c, [&] { ref(cplx(want), in, gain.data(), 32); },
                                  [&] { fn(cplx(got), in, gain.data(), 32); });
        });
}

// Sums in another order, or fused: within a few units of the last place of
// the outputs' scale.
TEST(PsDSP, HybridFilter)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRPSDSPFuncs>(
        "hybrid_filter", setup, &KRPSDSPFuncs::hybrid_filter, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int n : {1, 4, 8, 12}) {
                for (int stride : {1, 32}) {
                    // The 28 floats are one skipped slot plus 13 complex inputs, 2 + 26; the
                    // filter has n rows of 8 complex taps, 16 floats each.
                    check_dsp::Plane<float> in(28), filter(16 * n, 1, 0, 16);
                    // The stride counts complex values: row i is written at out[i * stride], so
                    // stride 32 puts each result in the next row of a [32][2] array.
                    check_dsp::Plane<float> want(2 * n * stride), got(2 * n * stride);
                    in.fill_uniform(rng, -1.0, 1.0);
                    filter.fill_uniform(rng, -0.3, 0.3);
                    const auto taps = reinterpret_cast<const float(*)[8][2]>(filter.data());
                    // Unaligned input, as the history rows are read.
                    const auto x = reinterpret_cast<const float(*)[2]>(in.data() + 2);
                    ref(cplx(want), x, taps, stride, n);
                    fn(cplx(got), x, taps, stride, n);
                    EXPECT_TRUE(check_dsp::same(want, got, {1e-6, 0, 0}))
                        << "n " << n << " stride " << stride;
                    check_dsp::time_calls(c, [&] { ref(cplx(want), x, taps, stride, n); },
                                          [&] { fn(cplx(got), x, taps, stride, n); });
                }
            }
        });
}

TEST(PsDSP, QmfToHybridAndBack)
{
    check_dsp::Rng rng;
    // The kernels work from band first up to 63, leaving 61, 59, 2, 1 and 0 bands. The odd counts
    // exercise the leftovers of a kernel that takes several bands at once, and 64 is the empty
    // range.
    for (int first : {3, 5, 62, 63, 64}) {
        check_dsp::check_slot<KRPSDSPFuncs>(
            "qmf_to_hybrid", setup, &KRPSDSPFuncs::qmf_to_hybrid, {0},
            [&](auto ref, auto fn, const check_dsp::Case &) {
                // The QMF side is indexed by part (real, imaginary), slot and band, the hybrid
                // side by band, slot and part. Only 32 of the 38 slots are converted.
                check_dsp::Plane<float> qmf(2 * 38 * 64), want(64 * 64), got(64 * 64);
                qmf.fill_uniform(rng, -1.0, 1.0);
                const auto L = reinterpret_cast<const float(*)[38][64]>(qmf.data());
                ref(reinterpret_cast<float(*)[32][2]>(want.data()), L, first, 32);
                fn(reinterpret_cast<float(*)[32][2]>(got.data()), L, first, 32);
                EXPECT_TRUE(check_dsp::same(want, got)) << "first " << first;
            });
        check_dsp::check_slot<KRPSDSPFuncs>(
            "hybrid_to_qmf", setup, &KRPSDSPFuncs::hybrid_to_qmf, {0},
            [&](auto ref, auto fn, const check_dsp::Case &) {
                check_dsp::Plane<float> hyb(64 * 64), want(2 * 38 * 64), got(2 * 38 * 64);
                hyb.fill_uniform(rng, -1.0, 1.0);
                const auto in = reinterpret_cast<const float(*)[32][2]>(hyb.data());
                ref(reinterpret_cast<float(*)[38][64]>(want.data()), in, first, 32);
                fn(reinterpret_cast<float(*)[38][64]>(got.data()), in, first, 32);
                EXPECT_TRUE(check_dsp::same(want, got)) << "first " << first;
            });
    }
}

TEST(PsDSP, Mix)
{
    check_dsp::Rng rng;
    // Both members have the same signature, so one body serves them; the comparison below only
    // picks the label.
    for (auto slot : {&KRPSDSPFuncs::mix_real, &KRPSDSPFuncs::mix_complex}) {
        check_dsp::check_slot<KRPSDSPFuncs>(
            slot == &KRPSDSPFuncs::mix_real ? "mix_real" : "mix_complex", setup, slot, {0},
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                // Lengths 1 and 7 leave slots over for kernels that handle two or four at a time.
                for (int len : {1, 7, 32}) {
                    check_dsp::Plane<float> l0(64), r0(64), lw(64), rw(64), lg(64), rg(64);
                    l0.fill_uniform(rng, -1.0, 1.0);
                    r0.fill_uniform(rng, -1.0, 1.0);
                    float h[2][4], step[2][4];
                    rng.fill_uniform(&h[0][0], 8, -1.5, 1.5);
                    // Over 32 slots a step of 0.05 moves a coefficient by 1.6, so magnitudes stay
                    // within about 3.1.
                    rng.fill_uniform(&step[0][0], 8, -0.05, 0.05);
                    // Mixing works in place, so each side needs its own copy of the same inputs. h
                    // and step are shared, which is sound only because the kernels leave them
                    // unchanged, as KnownValues checks for mix_real.
                    lw.copy_from(l0);
                    rw.copy_from(r0);
                    lg.copy_from(l0);
                    rg.copy_from(r0);
                    ref(cplx(lw), cplx(rw), h, step, len);
                    fn(cplx(lg), cplx(rg), h, step, len);
                    EXPECT_TRUE(check_dsp::same(lw, lg)) << "len " << len;
                    EXPECT_TRUE(check_dsp::same(rw, rg)) << "len " << len;
                    check_dsp::time_calls(c, [&] { ref(cplx(lw), cplx(rw), h, step, len); },
                                          [&] { fn(cplx(lg), cplx(rg), h, step, len); });
                }
            });
    }
}

// The x86 set-up fills every slot with something, at every level.
TEST(PsDSP, EverySlotFilled)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        // Must be alive when kr_psdsp_setup runs, as the set-up chooses its kernels by the CPU
        // flags in force.
        check_dsp::ScopedCpuFlags force(level.flags);
        KRPSDSPFuncs t;
        // Without clearing, a slot the set-up skipped would hold an indeterminate value and could
        // pass the null check.
        memset(&t, 0, sizeof(t));
        kr_psdsp_setup(&t);
        // Reads the table as a plain array of pointers, which holds only while KRPSDSPFuncs has
        // nothing but function pointers as members. A new kernel slot is then covered without a
        // change here.
        const void *const *slots = reinterpret_cast<const void *const *>(&t);
        for (size_t i = 0; i < sizeof(t) / sizeof(void *); i++)
            EXPECT_NE(slots[i], nullptr) << level.name << " slot " << i;
    }
}
