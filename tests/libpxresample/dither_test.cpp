/*
 * Tests dither from the noise source up to the spectrum it leaves in converted audio. Small tests
 * call the noise generator, the setup function and the noise shaper directly on a context whose
 * fields they fill by hand. The setup table fixes which method survives for a given output format,
 * internal format and rate, with its step size and warning. The last test runs whole conversions
 * through error_bands and compares where the error energy lands for plain and shaped dither.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/log_capture.h"

namespace {

TEST(PXRDither, FirstRectangularValue)
{
    PXRPtr s(pxr_alloc_context());
    s->dither.method = PXR_DITHER_RECTANGULAR;
    s->dither.noise_scale = 1.0f;
    double v[3] = {};
    ASSERT_EQ(pxr_dither_gen_noise(s.get(), reinterpret_cast<uint8_t *>(v), 3, 0,
                                   NX_SAMPLE_FMT_DBLP),
              0);
    // The first raw value is mapped to 0..1 and then centred: 1013904223 / 4294967295 is about
    // 0.2361, so v[0] is about -0.2639.
    EXPECT_EQ(v[0], 1013904223 / 4294967295.0 - 0.5);
    for (double x : v)
        EXPECT_TRUE(x >= -0.5 && x <= 0.5);
}

TEST(PXRDither, HighPassUsesThreeValues)
{
    PXRPtr s(pxr_alloc_context());
    s->dither.noise_scale = 1.0f;
    // A high-pass result draws on three consecutive values, so four results need six: hp[3] uses
    // tri[3] to tri[5]. Both calls pass 7 as the start value and thus see the same sequence.
    double tri[6] = {}, hp[4] = {};
    s->dither.method = PXR_DITHER_TRIANGULAR;
    ASSERT_EQ(pxr_dither_gen_noise(s.get(), reinterpret_cast<uint8_t *>(tri), 6, 7,
                                   NX_SAMPLE_FMT_DBLP),
              0);
    s->dither.method = PXR_DITHER_TRIANGULAR_HIGHPASS;
    ASSERT_EQ(pxr_dither_gen_noise(s.get(), reinterpret_cast<uint8_t *>(hp), 4, 7,
                                   NX_SAMPLE_FMT_DBLP),
              0);
    // The weights -1, 2, -1 suppress slow changes in the noise. Dividing by the square root of 6
    // (1 + 4 + 1) keeps the power of independent values unchanged.
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(hp[i], ((2 * tri[i + 1] - tri[i]) - tri[i + 2]) / 2.449489742783178);
}

// One setup and its expected outcome. want_taps is compared for noise shaping methods and want_lsb
// for a nonzero method; in other rows they have no effect.
struct SetupCase {
    const char *name;
    int method;
    NXSampleFormat out, internal;
    int rate;
    int bits;
    int want_method;
    int want_taps;
    double want_lsb;
    bool warns;
};

// Method 0 means that no dither is left, as for float output or equal sample depth. The step is in
// units of the internal format: 1 / 32768 for s16 from float, 2^(32 - 20) = 4096 for 20 bits in
// s32, 256 for u8 from s16. Shaping without a filter for the rate falls back to method 3 and
// warns.
const SetupCase kSetups[] = {
    {"lipshitz_48000", 65, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 48000, 0, 3, 0, 1.0 / 32768, true},
    {"lipshitz_44100", 65, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 44100, 0, 65, 5, 1.0 / 32768, false},
    {"shibata_46000", 69, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 46000, 0, 69, 16, 1.0 / 32768, false},
    {"shibata_96000", 69, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 96000, 0, 3, 0, 1.0 / 32768, true},
    {"f_weighted_44100", 66, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 44100, 0, 66, 9, 1.0 / 32768, false},
    {"e_weighted_48000", 68, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP, 48000, 0, 68, 9, 1.0 / 32768, false},
    {"float_output", 2, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP, 48000, 0, 0, 0, 0, false},
    {"s16_to_s16", 2, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S16P, 48000, 0, 0, 0, 0, false},
    {"s32_24_bits", 2, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP, 48000, 24, 2, 0, 1.0 / (1 << 23), false},
    {"s32_from_s32_20_bits", 1, NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S32P, 48000, 20, 1, 0, 4096, false},
    {"s32_from_s32", 1, NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S32P, 48000, 0, 0, 0, 0, false},
    {"u8_from_s16", 2, NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S16P, 48000, 0, 2, 0, 256, false},
};

class PXRDitherSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(PXRDitherSetup, ChoosesMethodFilterAndStep)
{
    const SetupCase &c = GetParam();
    PXRPtr s(pxr_alloc_context());
    s->dither.method = c.method;
    s->dither.output_sample_bits = c.bits;
    s->out_sample_rate = c.rate;
    LogCapture log;
    ASSERT_EQ(pxr_dither_init(s.get(), c.out, c.internal), 0);
    EXPECT_EQ(s->dither.method, c.want_method);
    if (c.want_method >= PXR_DITHER_NS) {
        EXPECT_EQ(s->dither.shaping_taps, c.want_taps);
    }
    // The expected steps are powers of two, which a float holds exactly, so no tolerance is
    // needed.
    if (c.want_method) {
        EXPECT_EQ(double(s->dither.lsb_scale), c.want_lsb);
    }
    EXPECT_EQ(log.contains("Requested noise shaping dither not available at this sampling rate, "
                           "using triangular hp dither"),
              c.warns);
}

INSTANTIATE_TEST_SUITE_P(Table, PXRDitherSetup, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<SetupCase> &i) { return std::string(i.param.name); });

TEST(PXRDither, ShibataAt46000TakesThe48000Entry)
{
    PXRPtr s(pxr_alloc_context());
    s->dither.method = PXR_DITHER_NS_SHIBATA;
    s->out_sample_rate = 46000;
    ASSERT_EQ(pxr_dither_init(s.get(), NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP), 0);
    // The first coefficient identifies the chosen filter. The inverse step below comes to 32768 -
    // 31.99, about 32736, slightly less than 1 / lsb_scale.
    EXPECT_EQ(s->dither.shaping_coeffs[0], 2.872073f);
    // 1 / 2^-15 times (1 - 2 * 10^(301/200) / 65536)
    EXPECT_FLOAT_EQ(s->dither.inv_lsb_scale,
                    float(32768.0 * (1 - 2 * std::pow(10.0, 301 / 200.0) / 65536)));
}

TEST(PXRDither, RefusedSettings)
{
    PXRPtr s(pxr_alloc_context());
    s->out_sample_rate = 48000;
    // 10 lies between the plain methods, up to 3, and the shaping ones, from 65.
    s->dither.method = 10;
    EXPECT_EQ(pxr_dither_init(s.get(), NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP), -22);
    // A valid method is restored so that the second refusal comes from the bit count: 40 exceeds
    // the 32 bits of s32.
    s->dither.method = 2;
    s->dither.output_sample_bits = 40;
    EXPECT_EQ(pxr_dither_init(s.get(), NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP), -22);
}

TEST(PXRDither, ShaperRoundsHalvesToEven)
{
    PXRPtr s(pxr_alloc_context());
    s->dither.method = PXR_DITHER_NS_LIPSHITZ;
    // The shaper's fields are set by hand instead of by pxr_dither_init. With a step of 1 and zero
    // noise, the output is simply the rounded input.
    s->dither.shaping_taps = 5;
    s->dither.lsb_scale = 1.0f;
    s->dither.inv_lsb_scale = 1.0f;
    // One sample per channel: each starts with an empty error history.
    const double in[] = {2.5, 3.5, -0.4, -2.5};
    double out[4] = {};
    const float noise[4] = {};
    PXAudioBuffer src{}, dst{}, nb{};
    for (int ch = 0; ch < 4; ch++) {
        src.planes[ch] = reinterpret_cast<uint8_t *>(const_cast<double *>(in + ch));
        dst.planes[ch] = reinterpret_cast<uint8_t *>(out + ch);
        nb.planes[ch] = reinterpret_cast<uint8_t *>(const_cast<float *>(noise + ch));
    }
    src.ch_count = dst.ch_count = nb.ch_count = 4;
    pxr_noise_shaping_dblp(s.get(), &dst, &src, &nb, 1);
    // Ties go to the even neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2. The -0.4 rounds to a zero
    // that keeps its sign.
    EXPECT_EQ(out[0], 2.0);
    EXPECT_EQ(out[1], 4.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_TRUE(std::signbit(out[2]));
    EXPECT_EQ(out[3], -2.0);
    // The error is remembered twice in the ring.
    EXPECT_EQ(s->dither.history_pos, 4);
    // The position steps back from 0 and wraps to 4 for five taps. The error 2.0 - 2.5 = -0.5 is
    // stored at 4 and again at 4 + 5 = 9, so five values can be read in a row without wrapping.
    EXPECT_FLOAT_EQ(s->dither.error_history[0][4], -0.5f);
    EXPECT_FLOAT_EQ(s->dither.error_history[0][9], -0.5f);
}

// Error power of fltp -> s16 at 44100 Hz of a 1 kHz tone at -60 dBFS, in
// three bands, from Hann-windowed DFTs of consecutive blocks.
struct Bands {
    double low, mid, high;  // 0-4 kHz, 4-10 kHz, above 15 kHz (dB)
};

// Converts a tone with the given method, subtracts the input from the output and adds up the
// error's power spectrum over 24 blocks. A failed open or a short conversion returns zeros.
Bands error_bands(const char *method)
{
    constexpr int kRate = 44100, kBlock = 1024, kBlocks = 24, kLen = kBlock * kBlocks + 4096;
    std::string opts = std::string("dither_method=") + method;
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLTP, kRate, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_S16, kRate, opts.c_str());
    if (!s)
        return {};
    std::vector<float> x(kLen);
    const double amp = std::pow(10.0, -60 / 20.0);
    for (int i = 0; i < kLen; i++)
        x[size_t(i)] = float(amp * std::sin(2 * M_PI * 1000 * i / kRate));
    std::vector<int16_t> y(kLen);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(x.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(y.data())};
    // Equal rates must give one output sample per input sample, since the error below pairs y[n]
    // with x[n].
    if (pxr_convert(s.get(), op, kLen, ip, kLen) != kLen)
        return {};
    std::vector<double> power(kBlock / 2, 0.0);
    std::vector<double> e(kBlock);
    for (int b = 0; b < kBlocks; b++) {
        const int start = 4096 + b * kBlock;  // past the shaper's settling
        for (int i = 0; i < kBlock; i++) {
            // The window fades both block ends towards zero, so that strong error in one band
            // leaks less into the others.
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / kBlock);
            e[size_t(i)] = (y[size_t(start + i)] / 32768.0 - x[size_t(start + i)]) * w;
        }
        for (int k = 1; k < kBlock / 2; k++) {
            std::complex<double> acc = 0, rot = std::polar(1.0, -2 * M_PI * k / kBlock), w = 1;
            for (int i = 0; i < kBlock; i++, w *= rot)
                acc += e[size_t(i)] * w;
            power[size_t(k)] += std::norm(acc);
        }
    }
    auto band = [&](double lo, double hi) {
        double sum = 0;
        for (int k = 1; k < kBlock / 2; k++) {
            const double f = double(k) * kRate / kBlock;
            // Bins are 44100 / 1024 = 43.07 Hz apart. The half-open range keeps a bin on a border
            // out of two bands; bin 93, at about 4005 Hz, is the first in the middle band.
            if (f >= lo && f < hi)
                sum += power[size_t(k)];
        }
        // The sum is not normalised, so the figures are useful as differences between methods.
        return 10 * std::log10(sum);
    };
    return {band(0, 4000), band(4000, 10000), band(15000, 22050)};
}

TEST(PXRDither, NoiseShapingMovesTheErrorUp)
{
    const Bands tri = error_bands("triangular");
    const Bands lip = error_bands("lipshitz");
    const Bands shi = error_bands("shibata");
    // 10 dB less means a tenth of the error power in the band. The price, checked below, is more
    // error above 15 kHz.
    EXPECT_GE(tri.low - lip.low, 10.0);
    EXPECT_GE(tri.mid - shi.mid, 10.0);
    EXPECT_GT(lip.high, tri.high);
    EXPECT_GT(shi.high, tri.high);
}

}  // namespace
