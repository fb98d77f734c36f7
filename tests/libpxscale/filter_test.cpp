/*
 * Checks how initFilter builds a bank of scaling coefficients, how a bank is rearranged for the
 * wide kernel, and the vector helpers that blur, shift and sharpen. In a bank, output i is the sum
 * of coeff[i * size + j] times source sample pos[i] + j. Tests fill a Bank through make_bank and
 * often hand it to bank_is_sound, which checks rules that hold whatever the algorithm; a table
 * crosses algorithms, ratios and scales. initFilter gets its CPU flags as an argument, whereas the
 * rearranging tests force them for a scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

constexpr double kDefaultParams[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};

// Source step per output sample in 16.16 fixed point, rounded to nearest. For 96 to 64 it is
// (6291456 + 32) / 64 = 98304, which is 1.5 * 65536. The shift is done in 64 bits because a width
// of 32768 would already overflow an int.
int xinc_of(int src, int dst)
{
    return int(((int64_t(src) << 16) + dst / 2) / dst);
}

// One bank and what initFilter returned.
struct Bank {
    // Both arrays are allocated by initFilter and belong to the Bank, whose destructor releases
    // them.
    int16_t *coeff = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    int ret = 0;
    int src = 0, dst = 0;
    Bank() = default;
    // A copy would free the same two arrays a second time, so copying is disabled.
    Bank(const Bank &) = delete;
    Bank &operator=(const Bank &) = delete;
    ~Bank()
    {
        nx_free(coeff);
        nx_free(pos);
    }
    int16_t at(int i, int j) const { return coeff[i * size + j]; }
};

// Takes a fresh Bank, since nothing here releases arrays from an earlier call. The defaults ask
// for no alignment, no CPU features and centred sample positions, 128 on both sides.
void make_bank(Bank *b, int src, int dst, int one, int flags, int align = 1, int cpu_flags = 0,
               const double *params = kDefaultParams, int src_pos = 128, int dst_pos = 128,
               const PXVector *src_vec = nullptr)
{
    b->src = src;
    b->dst = dst;
    b->ret = initFilter(&b->coeff, &b->pos, &b->size, xinc_of(src, dst), src, dst, align, one,
                        flags, cpu_flags, src_vec, nullptr, params, src_pos, dst_pos);
}

::testing::AssertionResult bank_is_sound(const Bank &b, int one)
{
    if (b.ret)
        return ::testing::AssertionFailure() << "initFilter returned " << b.ret;
    // A bank carries three rows beyond the last output, and they must repeat the last real row.
    // With 64 outputs, rows 64 to 66 are compared with row 63, in both position and coefficients.
    for (int i = 0; i < b.dst + 3; i++) {
        const int row = i < b.dst ? i : b.dst - 1;
        if (b.pos[i] != b.pos[row] || memcmp(&b.coeff[i * b.size], &b.coeff[row * b.size],
                                             size_t(b.size) * 2))
            return ::testing::AssertionFailure() << "tail row " << i << " differs from the last";
        if (b.pos[i] < 0 || b.pos[i] >= b.src)
            return ::testing::AssertionFailure() << "position " << b.pos[i] << " at output " << i;
        int sum = 0;
        bool any = false;
        for (int j = 0; j < b.size; j++) {
            sum += b.at(i, j);
            any = any || b.at(i, j);
            // Only taps with a weight count here. Padding taps that are zero may reach beyond the
            // last source sample, because they add nothing to the result.
            if (b.at(i, j) && b.pos[i] + j >= b.src)
                return ::testing::AssertionFailure() << "output " << i << " tap " << j
                                                     << " reads past the source";
        }
        // The sum has to be exact, not merely close, so that a flat picture keeps its level after
        // scaling. Rows made up entirely of zeros are exempt.
        if (any && sum != one)
            return ::testing::AssertionFailure() << "output " << i << " sums to " << sum;
    }
    return ::testing::AssertionSuccess();
}

struct Algo {
    const char *name;
    int flags;
};
constexpr Algo kAlgos[] = {
    {"area", PXS_AREA},          {"bicubic", PXS_BICUBIC},
    {"bicublin", PXS_BICUBLIN | PXS_BICUBIC}, {"bilinear", PXS_BILINEAR},
    {"fast_bilinear", PXS_FAST_BILINEAR}, {"gauss", PXS_GAUSS},
    {"lanczos", PXS_LANCZOS},    {"point", PXS_POINT},
    {"sinc", PXS_SINC},          {"spline", PXS_SPLINE},
    {"experimental", PXS_X},
};
struct Ratio {
    const char *name;
    int src, dst;
};
constexpr Ratio kRatios[] = {
    {"up2", 40, 80}, {"down1_5", 96, 64}, {"down4", 128, 32}, {"identity", 50, 50}};

using BankParam = std::tuple<Algo, Ratio, int>;
class PXFilterBank : public ::testing::TestWithParam<BankParam> {};

TEST_P(PXFilterBank, RowsSumToOneInsideTheSource)
{
    const auto &[algo, ratio, one] = GetParam();
    Bank b;
    make_bank(&b, ratio.src, ratio.dst, one, algo.flags);
    EXPECT_TRUE(bank_is_sound(b, one));
    // At equal size and centred positions each output falls on its own source sample, so every
    // algorithm must shrink to a single tap.
    if (!strcmp(ratio.name, "identity")) {
        EXPECT_EQ(1, b.size);
        for (int i = 0; i < b.dst; i++)
            EXPECT_EQ(i, b.pos[i]);
    }
    // Alignment to 4 (horizontal with MMX) keeps every row sound.
    Bank a;
    make_bank(&a, ratio.src, ratio.dst, one, algo.flags, 4, NX_CPU_FLAG_MMX);
    EXPECT_TRUE(bank_is_sound(a, one));
    // Rows are padded up to a multiple of the alignment, so the tap count may grow while the sums
    // and limits checked above still hold.
    EXPECT_EQ(0, a.size % 4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PXFilterBank,
    ::testing::Combine(::testing::ValuesIn(kAlgos), ::testing::ValuesIn(kRatios),
                       ::testing::Values(16384, 4096)),
    [](const ::testing::TestParamInfo<BankParam> &info) {
        // Builds names such as lanczos_up2_16384. GoogleTest needs them unique and free of
        // punctuation, which limits what the name fields of the tables may contain.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
               "_" + std::to_string(std::get<2>(info.param));
    });

TEST(PXFilter, ChromaBankPositions)
{
    // Positions that are set follow (pos + 128) >> shift: 0 gives 64 with shift 1 and 32 with
    // shift 2, and 192 gives 320 >> 1 = 160. Both -513 and -1 count as unset and give the centre.
    EXPECT_EQ(128, pxs_chroma_filter_pos(-513, 1));  // unset: centred
    EXPECT_EQ(128, pxs_chroma_filter_pos(-1, 1));
    EXPECT_EQ(64, pxs_chroma_filter_pos(0, 1));      // co-sited left
    EXPECT_EQ(128, pxs_chroma_filter_pos(-513, 0));
    EXPECT_EQ(128, pxs_chroma_filter_pos(-513, 2));
    EXPECT_EQ(32, pxs_chroma_filter_pos(0, 2));
    EXPECT_EQ(160, pxs_chroma_filter_pos(192, 1));
}

TEST(PXFilter, UnscaledVerticalWithMmxIsOneTap)
{
    Bank b;
    // An alignment of 2 would normally pad the row to two taps. An unscaled vertical pass must
    // stay at one tap even so, with the whole weight of 4096 on its own line.
    make_bank(&b, 20, 20, 4096, PXS_BICUBIC, 2, NX_CPU_FLAG_MMX);
    ASSERT_EQ(0, b.ret);
    EXPECT_EQ(1, b.size);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(i, b.pos[i]);
        EXPECT_EQ(4096, b.at(i, 0));
    }
}

TEST(PXFilter, PointSamplingPicksOddSamples)
{
    Bank b;
    make_bank(&b, 4, 2, 16384, PXS_POINT);
    ASSERT_EQ(0, b.ret);
    ASSERT_EQ(1, b.size);
    // At 2:1 the centre of output 0 lies at source position 0.5 and that of output 1 at 2.5. Both
    // are ties, and the later sample wins: 1 and 3.
    EXPECT_EQ(1, b.pos[0]);
    EXPECT_EQ(3, b.pos[1]);
    EXPECT_EQ(16384, b.at(0, 0));

    Bank a;
    make_bank(&a, 4, 2, 16384, PXS_POINT, 4, NX_CPU_FLAG_MMX);
    ASSERT_EQ(0, a.ret);
    ASSERT_EQ(4, a.size);
    // Four taps over a source of four samples leave only one window that fits, starting at 0. The
    // positions move back to 0 and the weights move right to compensate, to taps 1 and 3.
    EXPECT_EQ(0, a.pos[0]);
    EXPECT_EQ(0, a.pos[1]);
    const int16_t want0[4] = {0, 16384, 0, 0}, want1[4] = {0, 0, 0, 16384};
    EXPECT_EQ(0, memcmp(want0, &a.coeff[0], 8));
    EXPECT_EQ(0, memcmp(want1, &a.coeff[4], 8));
}

TEST(PXFilter, LanczosParameterOutsideItsRangeIsRefused)
{
    // NaN is in the list because every ordered comparison with it is false, so a check that only
    // looks for values too small or too large would let it through.
    for (double p : {30.0, 25.5, 0.0, -1.0, double(NAN)}) {
        // A new capture for each value keeps the count at one message per failed call.
        LogCapture log;
        const double params[2] = {p, PXS_PARAM_DEFAULT};
        Bank b;
        make_bank(&b, 64, 32, 16384, PXS_LANCZOS, 1, 0, params);
        EXPECT_EQ(NXERROR(EINVAL), b.ret) << p;
        ASSERT_EQ(1u, log.entries().size()) << p;
        EXPECT_EQ(NX_LOG_ERROR, log.entries()[0].level);
        EXPECT_EQ("pxs: initFilter failed\n", log.entries()[0].text);
    }
    // 25.0 must still be accepted while 25.5 above is not, which pins the upper limit between
    // them.
    const double ok[2] = {25.0, PXS_PARAM_DEFAULT};
    Bank b;
    make_bank(&b, 60, 40, 16384, PXS_LANCZOS, 1, 0, ok);
    EXPECT_EQ(0, b.ret);
}

TEST(PXFilter, WideDownscaleCascadesOnlyWithAccurateRounding)
{
    // Bilinear 10000 -> 100 needs about 200 taps.
    Bank plain;
    make_bank(&plain, 10000, 100, 4096, PXS_BILINEAR);
    ASSERT_EQ(0, plain.ret);
    // A triangle filter spans two source steps, here 2 * 100 samples. The range leaves room for
    // trimming the tiny weights at both ends, but the size must stay below 256.
    EXPECT_GE(plain.size, 170);
    EXPECT_LT(plain.size, 256);
    EXPECT_TRUE(bank_is_sound(plain, 4096));

    LogCapture log;
    Bank accurate;
    make_bank(&accurate, 10000, 100, 4096, PXS_BILINEAR | PXS_ACCURATE_RND);
    // The same filter that passed above now asks for a cascade, so the limit on taps is lower with
    // accurate rounding. The message is logged at debug level, unlike the error for a bad
    // parameter, because the caller can go on by scaling in steps.
    EXPECT_EQ(PXS_ERROR_NEEDS_CASCADE, accurate.ret);
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_EQ(NX_LOG_DEBUG, log.entries()[0].level);
    EXPECT_EQ("pxs: initFilter failed\n", log.entries()[0].text);

    Bank wider;
    // Twice the ratio needs about 400 taps, too many even without accurate rounding.
    make_bank(&wider, 20000, 100, 4096, PXS_BILINEAR);
    EXPECT_EQ(PXS_ERROR_NEEDS_CASCADE, wider.ret);
}

TEST(PXFilter, BitexactClearsTapsPastTheTrimmedSize)
{
    // With MMX alignment the size grows past the trimmed size.
    Bank b;
    make_bank(&b, 90, 60, 16384, PXS_BICUBIC | PXS_BITEXACT, 4, NX_CPU_FLAG_MMX);
    ASSERT_EQ(0, b.ret);
    Bank free_run;
    // The same filter without alignment shows the trimmed size, which the aligned bank is compared
    // with.
    make_bank(&free_run, 90, 60, 16384, PXS_BICUBIC, 1);
    ASSERT_EQ(0, free_run.ret);
    // If the aligned bank were no larger, the loop below would have no taps to look at and would
    // pass without testing anything.
    ASSERT_GT(b.size, free_run.size);
    EXPECT_TRUE(bank_is_sound(b, 16384));
    // Rows untouched by the border fold keep only the trimmed taps.
    for (int i = 0; i < 60; i++) {
        // Near the edges, weights that would fall outside the source are folded back into the row
        // and may land in the padding taps, so rows whose window touches either end are skipped.
        if (b.pos[i] == 0 || b.pos[i] + b.size >= 90)
            continue;
        for (int j = free_run.size; j < b.size; j++)
            EXPECT_EQ(0, b.at(i, j)) << i << " " << j;
    }
}

TEST(PXFilter, SourceVectorWidensAndShiftsPositions)
{
    PXVector *blur = pxs_get_gaussian_vec(1.0, 3.0);
    ASSERT_NE(nullptr, blur);
    Bank plain, blurred;
    make_bank(&plain, 64, 64, 16384, PXS_BICUBIC, 1, 0, kDefaultParams, 128, 128);
    make_bank(&blurred, 64, 64, 16384, PXS_BICUBIC, 1, 0, kDefaultParams, 128, 128, blur);
    EXPECT_EQ(1, plain.size);
    EXPECT_EQ(0, blurred.ret);
    EXPECT_EQ(blur->length, blurred.size);
    EXPECT_TRUE(bank_is_sound(blurred, 16384));
    // Blurring a one-tap filter gives a row as long as the vector. The window has to start half
    // that length to the left so that it stays centred on sample 30, which is far enough from both
    // ends not to be moved by the border.
    EXPECT_EQ(30 - blur->length / 2, blurred.pos[30]);
    pxs_free_vec(blur);
}

TEST(PXFilterShuffle, BlockLayoutOnlyForTheWideKernel)
{
    // A zeroed struct instead of a full context keeps hscale_block16 at 0, so the first call sees
    // no wide kernel although the CPU flags would allow it.
    auto *c = static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler)));
    ASSERT_NE(nullptr, c);
    c->src_component_bits = 8;
    c->dst_component_bits = 8;
    const int dst_w = 20, size = 8;
    int32_t pos[dst_w + 3];
    int16_t coeff[(dst_w + 3) * size];
    auto fill = [&] {
        for (int i = 0; i < dst_w + 3; i++) {
            pos[i] = i;
            // Each value names its origin: 503 is output 5, tap 3. This works while size is below
            // 100, and the largest value, 2207, fits in 16 bits.
            for (int j = 0; j < size; j++)
                coeff[i * size + j] = int16_t(i * 100 + j);
        }
    };
    check_dsp::ScopedCpuFlags avx2(NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX |
                                   NX_CPU_FLAG_AVX2);

    fill();
    EXPECT_EQ(0, pxs_shuffle_filter_coefficients(c, pos, size, coeff, dst_w));
    EXPECT_EQ(2, pos[2]);  // no wide kernel installed: untouched
    EXPECT_EQ(100, coeff[8]);

    c->hscale_block16 = 1;
    fill();
    EXPECT_EQ(0, pxs_shuffle_filter_coefficients(c, pos, size, coeff, dst_w));
    // Within each group of eight, the pairs 2, 3 and 4, 5 trade places, so pos[2] becomes 4.
    // Positions after the block of 16 keep their order.
    const int want_pos[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(want_pos[i], pos[i]) << i;
    for (int i = 16; i < dst_w; i++)
        EXPECT_EQ(i, pos[i]);
    // Taps k..k+3 of output j sit at 16k + 4j within the block.
    for (int j = 0; j < 16; j++)
        for (int k = 0; k < size; k += 4)
            for (int t = 0; t < 4; t++)
                EXPECT_EQ(j * 100 + k + t, coeff[16 * k + 4 * j + t]) << j << " " << k;
    // The four outputs after the block: 4k + 4j from the group start.
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < size; k += 4)
            for (int t = 0; t < 4; t++)
                EXPECT_EQ((16 + j) * 100 + k + t, coeff[16 * size + 4 * k + 4 * j + t]);

    // The previous call rearranged both arrays in place, so they have to be filled again before
    // another one.
    fill();
    int16_t before[sizeof(coeff) / 2];
    memcpy(before, coeff, sizeof(coeff));
    EXPECT_EQ(0, pxs_shuffle_filter_coefficients(c, pos, 4, coeff, dst_w));
    EXPECT_EQ(4, pos[2]);
    // With four taps, the block formula 16k + 4j has only k = 0 and gives 4j, where the taps
    // already are. Only the positions change.
    EXPECT_EQ(0, memcmp(before, coeff, sizeof(coeff)));  // size 4: coefficients stay

    {
        // The inner scope adds the SPLIT256 flag, which must turn the rearrangement off even with
        // AVX2 present and hscale_block16 set.
        check_dsp::ScopedCpuFlags slow(NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_SPLIT256);
        fill();
        EXPECT_EQ(0, pxs_shuffle_filter_coefficients(c, pos, size, coeff, dst_w));
        EXPECT_EQ(2, pos[2]);
    }
    nx_free(c);
}

TEST(PXFilterVector, GaussianAndShapes)
{
    PXVector *g = pxs_get_gaussian_vec(2.0, 3.0);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(7, g->length);
    double sum = 0;
    for (int i = 0; i < g->length; i++)
        sum += g->coeff[i];
    EXPECT_NEAR(1.0, sum, 1e-12);
    // With seven taps the peak is at index 3 and the taps on either side of it must match.
    EXPECT_GT(g->coeff[3], g->coeff[2]);
    EXPECT_DOUBLE_EQ(g->coeff[2], g->coeff[4]);
    pxs_free_vec(g);
    EXPECT_EQ(nullptr, pxs_get_gaussian_vec(-1.0, 3.0));
    EXPECT_EQ(nullptr, pxs_alloc_vec(0));
    // At eight bytes per coefficient this length would need 2^31 bytes, one more than a signed
    // 32-bit size can hold.
    EXPECT_EQ(nullptr, pxs_alloc_vec(0x10000000));

    for (int shift : {1, -1}) {
        PXVector *v = pxs_alloc_vec(3);
        ASSERT_NE(nullptr, v);
        v->coeff[0] = 1;
        v->coeff[1] = 2;
        v->coeff[2] = 3;
        pxs_shift_vec(v, shift);
        ASSERT_EQ(5, v->length);
        // Shifting by one grows the vector from 3 to 5 taps, one on each side, so its centre index
        // moves too. A shift of 1 gives 1, 2, 3, 0, 0 and a shift of -1 gives 0, 0, 1, 2, 3.
        const int base = shift == 1 ? 0 : 2;
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(i >= base && i < base + 3 ? double(i - base + 1) : 0.0, v->coeff[i]) << i;
        pxs_free_vec(v);
    }

    PXVector *a = pxs_alloc_vec(1);
    PXVector *b = pxs_alloc_vec(3);
    a->coeff[0] = 1;
    b->coeff[0] = b->coeff[1] = b->coeff[2] = 0.5;
    pxs_add_vec(a, b);
    // Vectors are added centre to centre, and the shorter one grows: 1 plus 0.5, 0.5, 0.5 makes
    // 0.5, 1.5, 0.5. That sums to 2.5, so normalising to 5 doubles each tap.
    ASSERT_EQ(3, a->length);
    EXPECT_EQ(0.5, a->coeff[0]);
    EXPECT_EQ(1.5, a->coeff[1]);
    pxs_normalize_vec(a, 5.0);
    EXPECT_DOUBLE_EQ(5.0, a->coeff[0] + a->coeff[1] + a->coeff[2]);
    pxs_free_vec(a);
    pxs_free_vec(b);
    pxs_free_vec(nullptr);
    pxs_free_filter(nullptr);
}

TEST(PXFilterVector, DefaultFilter)
{
    PXFilter *f = pxs_get_default_filter(0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, f);
    // With no blur, sharpening or shift, each vector is a single tap of 1, which leaves the
    // picture as it is.
    EXPECT_EQ(1, f->lum_h->length);
    EXPECT_EQ(1.0, f->chr_v->coeff[0]);
    pxs_free_filter(f);

    f = pxs_get_default_filter(2.0f, 0, 0, 0.5f, 1.0f, 0, 1);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(7, f->lum_h->length);
    EXPECT_EQ(3, f->chr_h->length);  // sharpened identity, shifted by 1
    // Blurring, sharpening and shifting must all keep the sum at 1, or the filter would change the
    // overall brightness or colour level.
    for (const PXVector *v : {f->lum_h, f->lum_v, f->chr_h, f->chr_v}) {
        double sum = 0;
        for (int i = 0; i < v->length; i++)
            sum += v->coeff[i];
        EXPECT_NEAR(1.0, sum, 1e-12);
    }
    pxs_free_filter(f);

    // A shift no vector can hold fails instead of overflowing.
    EXPECT_EQ(nullptr, pxs_get_default_filter(0, 0, 0, 0, NAN, 0, 0));
    // Converting NaN or 1e30 to an int is undefined in C++, so the shift has to be checked while
    // it is still a floating-point value.
    EXPECT_EQ(nullptr, pxs_get_default_filter(0, 0, 0, 0, 1e30f, 0, 0));
}

}  // namespace
