// The AAC encoder's quantisation kernels: known values, every x86 member
// beside the portable one at every band width, and the cost cache's
// generation step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacencdsp.h"
#include "libnxcodec/aac/tables.h"
#include "tests/libnxcodec/aac/encoder_harness.h"
#include "tests/support/check_dsp.h"

// Checks the encoder's quantisation kernels and the step that retires cached band costs. Two
// portable kernels are first held to hand-worked results. Then three slots of the function table
// that `setup` fills go through check_slot, whose callback gets a reference and a candidate, runs
// both on the same random input and compares their outputs before timing them. The last test uses
// no kernel: it steps an encoder context's cache generation until the counter wraps.
TEST(AacEncDSP, KnownValues)
{
    // The kernel yields |x|^(3/4), so the sign is lost: -16 gives 2^3 = 8 and 81 gives 3^3 = 27.
    float out[4];
    const float in[4] = {-16.0f, 0.0f, 1.0f, 81.0f};
    kr_aac_abs_pow34_c(out, in, 4);
    EXPECT_EQ(out[0], 8.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 27.0f);

    // The magnitude comes from scaled and the sign from in. For the second case, 10 * 1.0 + 0.4054
    // = 10.4054 is cut to 10, capped at 8 and then negated because in is below zero.
    struct {
        float in, scaled;
        int is_signed, want;
    } const cases[] = {
        {10.0f, 10.0f, 0, 8},   // capped at maxval
        {-3.0f, 10.0f, 1, -8},  // signed, capped, negated
        {2.5f, 2.5f, 0, 2},     // 2.9054 truncated
        {-2.5f, 2.5f, 0, 2},    // unsigned keeps the magnitude
        {-0.0f, 0.0f, 1, 0},
    };
    for (const auto &c : cases) {
        // No case expects -99, so a kernel that leaves its output unwritten fails.
        int q = -99;
        kr_aac_quantize_bands_c(&q, &c.in, &c.scaled, 1, c.is_signed, 8, 1.0f, 0.4054f);
        EXPECT_EQ(q, c.want) << c.in << " " << c.scaled;
    }
}

namespace {

// The second parameter is ignored; what lands in the table is up to kr_aac_enc_dsp_setup alone.
void setup(KRAACEncDSPFuncs *t, int)
{
    kr_aac_enc_dsp_setup(t);
}

} // namespace

TEST(AacEncDSP, AbsPow34)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRAACEncDSPFuncs>(
        "abs_pow34", setup, &KRAACEncDSPFuncs::abs_pow34, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            // Widths go up in fours, so 12, 20 and the like leave a group of four after the last
            // full eight. The planes are made anew with exactly n elements for each width.
            for (int n = 4; n <= 96; n += 4) {
                check_dsp::Plane<float> in(n), want(n), got(n);
                // Both signs are drawn, so a kernel that forgot to take the magnitude would differ
                // from the reference.
                in.fill_uniform(rng, -40000.0, 40000.0);
                ref(want.data(), in.data(), n);
                fn(got.data(), in.data(), n);
                EXPECT_TRUE(check_dsp::same(want, got)) << "n " << n;
                check_dsp::time_calls(c, [&] { ref(want.data(), in.data(), n); },
                                      [&] { fn(got.data(), in.data(), n); });
            }
        });
}

// Every width 4..96, n = 4 mod 8 included: values equal and nothing
// written (or relied on) past the band.
TEST(AacEncDSP, QuantizeBands)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRAACEncDSPFuncs>(
        "quantize_bands", setup, &KRAACEncDSPFuncs::quantize_bands, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int n = 4; n <= 96; n += 4)
                for (int is_signed : {0, 1})
                    for (int maxval : {1, 2, 4, 7, 12, 16}) {
                        check_dsp::Plane<float> in(n), scaled(n);
                        check_dsp::Plane<int> want(n), got(n);
                        in.fill_uniform(rng, -100.0, 100.0);
                        // Drawn independently of in, so scaled is not |in|^(3/4) here. That is
                        // enough for comparing kernels, which take just the sign from in.
                        for (int i = 0; i < n; i++)
                            scaled.data()[i] = float(rng.uniform(0.0, 30.0));
                        // With scaled below 30, the product with q34 runs from 0 to about 60.
                        // Results therefore fall on both sides of each cap, even the largest one,
                        // 16.
                        const float q34 = float(rng.uniform(0.05, 2.0));
                        ref(want.data(), in.data(), scaled.data(), n, is_signed, maxval, q34,
                            0.4054f);
                        fn(got.data(), in.data(), scaled.data(), n, is_signed, maxval, q34,
                           0.4054f);
                        EXPECT_TRUE(check_dsp::same(want, got))
                            << "n " << n << " signed " << is_signed << " maxval " << maxval;
                        // same() is handed just the outputs, so the guards around the two inputs
                        // need checks of their own.
                        EXPECT_TRUE(in.guards_intact());
                        EXPECT_TRUE(scaled.guards_intact());
                        check_dsp::time_calls(
                            c,
                            [&] {
                                ref(want.data(), in.data(), scaled.data(), n, is_signed, maxval,
                                    q34, 0.4054f);
                            },
                            [&] {
                                fn(got.data(), in.data(), scaled.data(), n, is_signed, maxval,
                                   q34, 0.4054f);
                            });
                    }
        });
}

// Every codebook's values and offset at every width, escapes of the last
// book included: products equal and nothing written past the band.
TEST(AacEncDSP, BandErrors)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRAACEncDSPFuncs>(
        "band_errors", setup, &KRAACEncDSPFuncs::band_errors, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int cb = 1; cb <= 11; cb++) {
                const KRAACCodebookTraits &book = kr_aac_codebook_traits[cb - 1];
                // Signed books hold q from -max_value to max_value, and adding offset moves the
                // lowest to index 0: with a max_value of 1, -1..1 becomes 0..2. Unsigned books
                // hold magnitudes from 0 and need no shift.
                const int offset = book.is_signed ? book.max_value : 0;
                for (int n = 4; n <= 96; n += 4) {
                    check_dsp::Plane<float> in(n), want_e(n), want_r(n), got_e(n), got_r(n);
                    check_dsp::Plane<int> q(n);
                    in.fill_uniform(rng, -300.0, 300.0);
                    // q is random and not the quantised form of in, so the errors can be large.
                    // The test is about equal arithmetic, not about good quantisation.
                    for (int i = 0; i < n; i++)
                        q.data()[i] = rng.range(-offset, book.max_value);
                    const float iq = float(rng.uniform(0.01, 40.0));
                    // The escape book's table ends before the escape
                    // index 16: a copy with that entry too.
                    float padded[17] = {};
                    // The copied entries are indices 0 to 15; the seventeenth slot is filled next,
                    // so an escape drawn into q reads a defined value.
                    memcpy(padded, kr_aac_spectrum_values[10], 16 * sizeof(float));
                    padded[16] = 64.0f;
                    const float *values = cb == 11 ? padded : kr_aac_spectrum_values[cb - 1];
                    // The kernel has two outputs, and each is compared separately below.
                    ref(want_e.data(), want_r.data(), q.data(), in.data(), values, offset, iq,
                        n, book.is_signed);
                    fn(got_e.data(), got_r.data(), q.data(), in.data(), values, offset, iq, n,
                       book.is_signed);
                    EXPECT_TRUE(check_dsp::same(want_e, got_e)) << "cb " << cb << " n " << n;
                    EXPECT_TRUE(check_dsp::same(want_r, got_r)) << "cb " << cb << " n " << n;
                    check_dsp::time_calls(
                        c,
                        [&] {
                            ref(want_e.data(), want_r.data(), q.data(), in.data(), values,
                                offset, iq, n, book.is_signed);
                        },
                        [&] {
                            fn(got_e.data(), got_r.data(), q.data(), in.data(), values, offset,
                               iq, n, book.is_signed);
                        });
                }
            }
        });
}

// The 65536th step wraps the 16-bit counter: the cache is cleared and
// counting restarts at 1, so no stale entry can match.
TEST(AacEncDSP, CostCacheGenerationWraps)
{
    EncoderContext s;
    // The trailing 7 is the entry's generation. It marks a price stored long ago, which must not
    // come back to life once the counter wraps.
    s->band_cost_cache[5][3][0] = {1.0f, 2.0f, 3, 1, 0, 7};
    // Each step adds one, so 65535 steps end on the largest value that 16 bits can hold.
    for (int i = 0; i < 65535; i++)
        kr_aac_band_cost_cache_next(s.get());
    EXPECT_EQ(s->band_cost_cache_generation, 65535);
    // Ordinary steps leave entries alone, even on passing generation 7; entries are only cleared
    // at the wrap.
    EXPECT_EQ(s->band_cost_cache[5][3][0].generation, 7);
    kr_aac_band_cost_cache_next(s.get());
    // Cleared entries carry generation 0. Counting restarts at 1 because a counter of 0 would make
    // every cleared entry look current.
    EXPECT_EQ(s->band_cost_cache_generation, 1);
    EXPECT_EQ(s->band_cost_cache[5][3][0].generation, 0);
    EXPECT_EQ(s->band_cost_cache[5][3][0].bits, 0);
}
