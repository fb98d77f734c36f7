/*
 * Exercises the resampling engine through pxr_engine_ops and, further down, the filter bank
 * builder on its own. An engine made by the setup helper belongs to the test and goes back through
 * release, unless it is placed in a context, where pxr_free_context is the only clean-up. A new
 * engine starts at a negative phase_pos, which stands for history still to be collected; tests
 * that measure runs or delays set it to 0 by hand instead of calling mirror_initial_history.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/pxresample_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

// The engine with the default options of the context.
PXResampleEngine *setup(int out_rate, int in_rate, NXSampleFormat fmt = NX_SAMPLE_FMT_FLTP,
                        int filter_size = 32, int filter_type = 2)
{
    // The 10 allows up to 1 << 10 = 1024 phases, and the final 1 asks for an exact phase count
    // where the ratio has one within that limit. The cutoff of 0.0 selects the default, seen as
    // 0.97 in the equal-rate case below.
    return pxr_engine_ops.setup(nullptr, out_rate, in_rate, filter_size, 10, 1, 0.0, fmt,
                                filter_type, 9.0, 20.0, 0, 1);
}

struct SetupCase {
    const char *name;
    int out_rate, in_rate;
    double bandwidth;
    int taps, taps_alloc, phases, compensation_phases, frac_den, dst_incr, phase_pos;
};

const SetupCase kSetupCases[] = {
    {"44100_to_48000", 48000, 44100, 1.0, 32, 32, 160, 960, 8192, 1204224, -2400},
    {"48000_to_44100", 44100, 48000, 0.8911875, 36, 40, 147, 882, 8192, 1310720, -2499},
    {"44100_to_22050", 22050, 44100, 0.485, 66, 72, 1, 1024, 524288, 1048576, -32},
    {"44100_to_44101", 44101, 44100, 0.97 * 44101 / 44100 > 1 ? 1.0 : 0.97 * 44101 / 44100, 34,
     40, 1024, 1024, 44101, 45158400, -16384},
    {"48000_forced", 48000, 48000, 0.97, 34, 40, 1, 1024, 1048576, 1048576, -16},
};

class EngineSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(EngineSetup, Parameters)
{
    const SetupCase &c = GetParam();
    PXResampleEngine *e = setup(c.out_rate, c.in_rate);
    ASSERT_NE(nullptr, e);
    EXPECT_DOUBLE_EQ(c.bandwidth, e->bandwidth);
    EXPECT_EQ(c.taps, e->taps);
    EXPECT_EQ(c.taps_alloc, e->taps_alloc);
    EXPECT_EQ(c.phases, e->phases);
    EXPECT_EQ(c.compensation_phases, e->compensation_phases);
    EXPECT_EQ(c.frac_den, e->frac_den);
    EXPECT_EQ(c.dst_incr, e->dst_incr);
    EXPECT_EQ(c.dst_incr, e->nominal_dst_incr);
    // The step is kept as whole phases plus a remainder over frac_den. For 44101 that is 1023 and
    // 43077, since 1023 * 44101 + 43077 = 45158400; the exact ratios leave no remainder.
    EXPECT_EQ(c.dst_incr / c.frac_den, e->dst_incr_int);
    EXPECT_EQ(c.dst_incr % c.frac_den, e->dst_incr_mod);
    EXPECT_EQ(c.phase_pos, e->phase_pos);
    EXPECT_EQ(0, reinterpret_cast<uintptr_t>(e->bank) % 16);
    pxr_engine_ops.release(&e);
    EXPECT_EQ(nullptr, e);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so the name fields
// must keep to them and stay unique.
INSTANTIATE_TEST_SUITE_P(PXResampleEngine, EngineSetup, ::testing::ValuesIn(kSetupCases),
                         nxtest::NameFrom<&SetupCase::name>{});

TEST(PXResampleEngine, SetupFailures)
{
    LogCapture log;
    // Interleaved s16 is refused; the engine works on planar formats such as s16p.
    EXPECT_EQ(nullptr, setup(48000, 44100, NX_SAMPLE_FMT_S16));
    EXPECT_TRUE(log.contains("Unsupported sample format\n"));
    // 8388608 / 0.97 taps is more than the engine takes.
    EXPECT_EQ(nullptr, setup(48000, 48000, NX_SAMPLE_FMT_FLTP, 8388608));
    EXPECT_TRUE(log.contains("Filter length too large\n"));
    // An old engine is freed when a new set-up fails (the sanitizer build
    // would report the leak).
    PXResampleEngine *old = setup(48000, 44100);
    ASSERT_NE(nullptr, old);
    // Setup takes over the engine passed in, even on failure, so old must not be used or released
    // after this call.
    EXPECT_EQ(nullptr, pxr_engine_ops.setup(old, 48000, 44100, 32, 10, 1, 0.0, NX_SAMPLE_FMT_S16,
                                            2, 9.0, 20.0, 0, 1));
}

// Allocation failures and ratios that cannot be reduced give null or an
// error and leak nothing (the sanitizer build checks the leaks).
TEST(PXResampleEngine, FailuresLeakNothing)
{
    // The allocation ceiling is global, so the destructor lifts it at the end of each block;
    // otherwise later allocations would fail too.
    struct MaxAlloc {
        explicit MaxAlloc(size_t n) { nx_max_alloc(n); }
        ~MaxAlloc() { nx_max_alloc(2147483647); }
    };
    {
        // The bank (32 x 161 floats) is over the ceiling; the engine is not.
        MaxAlloc limit(8192);
        EXPECT_EQ(nullptr, setup(48000, 44100));
    }
    {
        // The s16p bank of 2 rows of 72 fits; the filter's work array of
        // 67 doubles does not.
        MaxAlloc limit(400);
        EXPECT_EQ(nullptr, setup(22050, 44100, NX_SAMPLE_FMT_S16P));
    }
    // 2147483647 / (2147483646 x 1024) has no form within 1073741823.
    EXPECT_EQ(nullptr, pxr_engine_ops.setup(nullptr, 2147483647, 2147483646, 1, 10, 1, 0.0,
                                            NX_SAMPLE_FMT_FLTP, 2, 9.0, 20.0, 0, 1));

    // The first compensation builds a bank of 960 phases: -12 when that
    // fails, with the engine unchanged.
    PXResampleEngine *e = setup(48000, 44100);
    ASSERT_NE(nullptr, e);
    e->phase_pos = 0;
    {
        // The ceiling is just above the 160-phase bank of 20608 bytes, while 960 phases need 32 *
        // 961 * 4 = 123008.
        MaxAlloc limit(32 * 161 * 4 + 64);
        EXPECT_EQ(-12, pxr_engine_ops.set_compensation(e, 480, 48000));
    }
    EXPECT_EQ(160, e->phases);
    EXPECT_EQ(1204224, e->dst_incr);
    pxr_engine_ops.release(&e);
}

TEST(PXResampleEngine, ReuseKeepsTheBank)
{
    PXResampleEngine *e = setup(48000, 44100);
    ASSERT_NE(nullptr, e);
    // Setting up again with equal parameters must hand back the same bank, not a rebuilt one,
    // while the stream state starts afresh. The 5 and 7 are only marks that show the reset.
    uint8_t *bank = e->bank;
    e->phase_pos = 5;
    e->comp_distance = 7;
    e = pxr_engine_ops.setup(e, 48000, 44100, 32, 10, 1, 0.0, NX_SAMPLE_FMT_FLTP, 2, 9.0, 20.0, 0, 1);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(bank, e->bank);
    EXPECT_EQ(-2400, e->phase_pos);
    EXPECT_EQ(0, e->comp_distance);
    pxr_engine_ops.release(&e);
}

// A planar buffer of `n` float samples per channel, owned.
struct Planes {
    // Tests copy this struct to make views at an offset. The copies share these planes, so only
    // the destructor here may free them.
    PXAudioBuffer b{};
    Planes(int ch, int n, NXSampleFormat fmt = NX_SAMPLE_FMT_FLTP)
    {
        b.ch_count = ch;
        pxr_buffer_set_format(&b, fmt);
        EXPECT_EQ(1, pxr_buffer_realloc(&b, n));
    }
    ~Planes() { pxr_buffer_free(&b); }
    float *f(int ch) { return reinterpret_cast<float *>(b.planes[ch]); }
};

TEST(PXResampleEngine, StartOfStreamIsReflected)
{
    PXResampleEngine *e = setup(48000, 44100);
    ASSERT_NE(nullptr, e);
    const int taps = e->taps;
    Planes pending(1, 1), in(1, 100);
    for (int i = 0; i < 100; i++)
        in.f(0)[i] = float(i + 1);
    int index = 0, count = 0;
    // Fewer than taps + 1 samples are only collected.
    EXPECT_EQ(2147483647, pxr_engine_ops.mirror_initial_history(e, &pending.b, &in.b, taps, &index, &count));
    EXPECT_EQ(taps, count);
    EXPECT_EQ(taps, index);
    EXPECT_LT(e->phase_pos, 0);
    // The next sample completes the history; only one more is taken.
    PXAudioBuffer rest = in.b;
    pxr_buffer_offset(&rest, &in.b, taps);
    EXPECT_EQ(1, pxr_engine_ops.mirror_initial_history(e, &pending.b, &rest, 100 - taps, &index, &count));
    EXPECT_EQ(0, e->phase_pos);
    // With 32 taps the history holds 65 samples and the first real one sits at 32. Reading starts
    // at 32 - 15 = 17, which puts the centre tap, number 15, on that first sample at phase 0.
    EXPECT_EQ(taps - (taps - 1) / 2, index);
    // What is left to read is 65 - 17 = 48 samples.
    EXPECT_EQ(2 * taps + 1 - index, count);
    const float *p = pending.f(0);
    for (int i = 1; i <= taps; i++)
        EXPECT_EQ(p[taps + i], p[taps - i]) << i;
    EXPECT_EQ(1.0f, p[taps]);
    // Prepared once: a second call does nothing.
    EXPECT_EQ(0, pxr_engine_ops.mirror_initial_history(e, &pending.b, &in.b, 100, &index, &count));
    pxr_engine_ops.release(&e);
}

TEST(PXResampleEngine, FlushAppendsHalfAWindowOfReflection)
{
    for (int pending_count : {10, 0}) {
        SCOPED_TRACE(pending_count);
        PXResampler *s = pxr_alloc_context();
        ASSERT_NE(nullptr, s);
        s->engine_ops = &pxr_engine_ops;
        s->resample = setup(48000, 44100);
        ASSERT_NE(nullptr, s->resample);
        ASSERT_EQ(32, s->resample->taps);
        s->pending.ch_count = 2;
        pxr_buffer_set_format(&s->pending, NX_SAMPLE_FMT_FLTP);
        // Room for exactly 3 skipped and 10 pending samples, so flush has to enlarge the planes
        // before it can append. The plane pointers are therefore read again afterwards.
        ASSERT_EQ(1, pxr_buffer_realloc(&s->pending, 13));
        s->pending_index = 3;
        s->pending_count = pending_count;
        for (int ch = 0; ch < 2; ch++)
            for (int i = 0; i < 13; i++)
                reinterpret_cast<float *>(s->pending.planes[ch])[i] = float(ch * 100 + i);
        ASSERT_EQ(0, pxr_engine_ops.flush(s));
        // With only 10 samples pending, fewer than the 32 taps, the reflection is half of what is
        // there; with none pending there is nothing to reflect and flush still succeeds.
        const int added = pending_count ? 5 : 0;
        EXPECT_EQ(pending_count + added, s->pending_count);
        // Samples 13 to 17 must repeat samples 12 down to 8. The last sample is doubled here,
        // unlike the start of a stream, where the reflection turns on the first sample without
        // repeating it.
        for (int ch = 0; ch < 2; ch++)
            for (int j = 0; j < added; j++)
                EXPECT_EQ(float(ch * 100 + 12 - j),
                          reinterpret_cast<float *>(s->pending.planes[ch])[13 + j]);
        pxr_free_context(&s);
    }
}

TEST(PXResampleEngine, CompensationShortensTheStepThenRestoresIt)
{
    PXResampleEngine *e = setup(48000, 44100);
    ASSERT_NE(nullptr, e);
    // Prepare the start as the pipeline would (phase 0, exact ratio).
    e->phase_pos = 0;
    ASSERT_EQ(0, pxr_engine_ops.set_compensation(e, 480, 48000));
    EXPECT_EQ(960, e->phases);
    // At 960 phases the nominal step is 44100 * 960 / 48000 = 882 phases. Taking 480 outputs out
    // of 48000 cuts it by one hundredth, to about 873.18.
    const int64_t c = e->nominal_dst_incr;
    EXPECT_EQ(c - 480 * c / 48000, e->dst_incr);
    EXPECT_EQ(48000, e->comp_distance);
    EXPECT_EQ(int(e->dst_incr / e->frac_den), e->dst_incr_int);

    // Both buffers exceed what the compensated run needs, about 43659 inputs and 48000 outputs, so
    // neither running dry nor a full output can be what ends it.
    const int n_in = 46000;
    Planes in(1, n_in), out(1, 50000);
    for (int i = 0; i < n_in; i++)
        in.f(0)[i] = float(sin(i * 0.01));
    int done = 0, used = 0, consumed = 0;
    // One call may stop early, so the views move on by what has been written and consumed so far.
    // consumed counts a single call and has to be added up.
    while (done < 48000) {
        PXAudioBuffer iv = in.b, ov = out.b;
        pxr_buffer_offset(&iv, &in.b, used);
        pxr_buffer_offset(&ov, &out.b, done);
        const int n = pxr_engine_ops.resample_channels(e, &ov, 50000 - done, &iv, n_in - used, &consumed);
        ASSERT_GT(n, 0);
        done += n;
        used += consumed;
    }
    EXPECT_EQ(48000, done);  // the compensated run stops at its distance
    EXPECT_EQ(0, e->comp_distance);
    EXPECT_EQ(c, e->dst_incr);
    // 480 output samples' worth less input than 48000 nominal steps.
    EXPECT_NEAR(44100 - 441, used, 2);
    // Distance 0 restores the nominal step at once.
    ASSERT_EQ(0, pxr_engine_ops.set_compensation(e, 100, 1000));
    EXPECT_NE(c, e->dst_incr);
    ASSERT_EQ(0, pxr_engine_ops.set_compensation(e, 0, 0));
    EXPECT_EQ(c, e->dst_incr);
    pxr_engine_ops.release(&e);
}

TEST(PXResampleEngine, DelayAndOutputBound)
{
    PXResampler *s = pxr_alloc_context();
    ASSERT_NE(nullptr, s);
    s->engine_ops = &pxr_engine_ops;
    s->resample = setup(48000, 44100);
    s->in_sample_rate = 44100;
    s->out_sample_rate = 48000;
    // Without this the start offset of -2400 phases, 15 samples, would enter the delay.
    s->resample->phase_pos = 0;
    s->pending_count = 16 + 441;  // half a window plus 10 ms
    EXPECT_EQ(10, pxr_engine_ops.get_delay(s, 1000));
    // (pending + m + 2) input samples can give at most that many times
    // 48000/44100 outputs, rounded up, plus 2.
    const int64_t bound = pxr_engine_ops.max_out_samples(s, 1000);
    // In numbers: 1459 * 48000 / 44100 rounds up to 1589, and adding 2 gives 1591.
    EXPECT_EQ((int64_t(457 + 1000 + 2) * 48000 + 44099) / 44100 + 2, bound);
    pxr_free_context(&s);
}

TEST(PXResampleEngine, NearestAndLinearRun)
{
    // One tap, one phase: a plain pick of the nearest earlier sample.
    PXResampleEngine *e = pxr_engine_ops.setup(nullptr, 3, 2, 1, 0, 0, 1.0, NX_SAMPLE_FMT_S32P,
                                               2, 9.0, 20.0, 0, 1);
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(1, e->taps);
    ASSERT_EQ(1, e->phases);
    e->phase_pos = 0;
    Planes in(1, 8, NX_SAMPLE_FMT_S32P), out(1, 16, NX_SAMPLE_FMT_S32P);
    for (int i = 0; i < 8; i++)
        reinterpret_cast<int32_t *>(in.b.planes[0])[i] = 10 * i;
    int consumed = 0;
    const int n = pxr_engine_ops.resample_channels(e, &out.b, 16, &in.b, 4, &consumed);
    EXPECT_EQ(6, n);  // 4 inputs at 2/3 of a sample per output
    EXPECT_EQ(4, consumed);
    // The outputs lie at 0, 2/3, 4/3, 2, 8/3 and 10/3 input samples, and dropping the fraction
    // picks inputs 0, 0, 1, 2, 2 and 3. The next position is 4, just past the inputs offered.
    const int32_t want[6] = {0, 0, 10, 20, 20, 30};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(want[i], reinterpret_cast<int32_t *>(out.b.planes[0])[i]) << i;
    pxr_engine_ops.release(&e);

    // 44100 -> 44101 has no exact phase count: the linear kernel runs.
    e = setup(44101, 44100);
    ASSERT_NE(nullptr, e);
    e->phase_pos = 0;
    Planes in2(1, 400), out2(1, 400);
    for (int i = 0; i < 400; i++)
        in2.f(0)[i] = 0.5f;
    const int m = pxr_engine_ops.resample_channels(e, &out2.b, 400, &in2.b, 400, &consumed);
    EXPECT_EQ(400 - 34 + 1, consumed + 0 * m);
    // A constant input must keep its level at every phase, which holds only if the coefficients
    // applied to each output sum to about 1.
    for (int i = 0; i < m; i++)
        ASSERT_NEAR(0.5f, out2.f(0)[i], 1e-3) << i;
    EXPECT_NE(0, e->frac);
    pxr_engine_ops.release(&e);
}

// ------------------------------------------------------------- filter bank

PXResampleEngine engine_of(NXSampleFormat fmt)
{
    // The builder gets taps, phases and scale as arguments, so an engine that carries nothing but
    // the sample format is enough for it.
    PXResampleEngine e{};
    e.sample_fmt = fmt;
    return e;
}

TEST(PXResampleFilter, PhaseZeroIsAUnitImpulse)
{
    struct {
        NXSampleFormat fmt;
        int shift;
        double one;
    } cases[] = {{NX_SAMPLE_FMT_S16P, 15, 32767},
                 {NX_SAMPLE_FMT_S32P, 30, 1073741824.0},
                 {NX_SAMPLE_FMT_FLTP, 0, 1.0},
                 {NX_SAMPLE_FMT_DBLP, 0, 1.0}};
    for (const auto &c : cases) {
        for (int type : {1, 2}) {
            SCOPED_TRACE(std::string(nx_get_sample_fmt_name(c.fmt)) + " type " + std::to_string(type));
            const PXResampleEngine e = engine_of(c.fmt);
            const int bps = nx_get_bytes_per_sample(c.fmt);
            // A bank has one row more than its phases, so that interpolation from the last phase
            // has a following row to read; hence 161 rows for 160 phases.
            std::vector<uint8_t> bank(size_t(32) * 161 * bps);
            ASSERT_EQ(0, pxr_engine_build_filter(&e, bank.data(), 32, 32, 160, 1 << c.shift, 1.0, 9.0, type));
            for (int i = 0; i < 32; i++) {
                double v = 0;
                switch (c.fmt) {
                case NX_SAMPLE_FMT_S16P: v = reinterpret_cast<int16_t *>(bank.data())[i]; break;
                case NX_SAMPLE_FMT_S32P: v = reinterpret_cast<int32_t *>(bank.data())[i]; break;
                case NX_SAMPLE_FMT_FLTP: v = reinterpret_cast<float *>(bank.data())[i]; break;
                default: v = reinterpret_cast<double *>(bank.data())[i]; break;
                }
                // Tap 15 is the centre, (32 - 1) / 2. The s16p scale of 1 << 15 = 32768 does not
                // fit int16_t, so the unit tap is limited to 32767, whereas 1 << 30 fits s32p.
                EXPECT_EQ(i == 15 ? c.one : 0.0, v) << i;
            }
        }
    }
}

TEST(PXResampleFilter, EvenPhaseCountsAreMirrored)
{
    const PXResampleEngine e = engine_of(NX_SAMPLE_FMT_DBLP);
    constexpr int kTaps = 32, kPhases = 160;
    std::vector<double> bank(size_t(kTaps) * (kPhases + 1));
    ASSERT_EQ(0, pxr_engine_build_filter(&e, bank.data(), kTaps, kTaps, kPhases, 1, 1.0, 9.0, 2));
    auto at = [&](int row, int i) { return bank[size_t(row) * kTaps + size_t(i)]; };
    // Phases 81 .. 159 are the reversals of 79 .. 1; 80 is its own mirror.
    for (int ph = 1; ph < kPhases / 2; ph++)
        for (int i = 0; i < kTaps; i++)
            ASSERT_EQ(at(ph, i), at(kPhases - ph, kTaps - 1 - i)) << ph << " " << i;
    for (int i = 0; i < kTaps; i++)
        EXPECT_EQ(at(80, i), at(80, kTaps - 1 - i));
}

TEST(PXResampleFilter, CubicWithFourTaps)
{
    const PXResampleEngine e = engine_of(NX_SAMPLE_FMT_FLTP);
    // Five rows with a stride of 8, though only 4 taps are used, so the half-way row, phase 2 of
    // 4, begins at element 16.
    std::vector<float> bank(8 * 5);
    ASSERT_EQ(0, pxr_engine_build_filter(&e, bank.data(), 4, 8, 4, 1, 1.0, 9.0, 0));
    EXPECT_EQ(0.f, bank[0]);
    EXPECT_EQ(1.f, bank[1]);
    EXPECT_EQ(0.f, bank[2]);
    EXPECT_EQ(0.f, bank[3]);
    // Half way: Keys' kernel at +-0.5 and +-1.5.
    const float half[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(half[i], bank[size_t(2) * 8 + i]) << i;
}

// The response of the whole polyphase filter (all phases interleaved at
// P times the input rate), in dB relative to DC, at f Hz.
double response_db(const PXResampleEngine *e, double in_rate, double f)
{
    // Only valid for an fltp engine, whose bank holds floats. The extra last row is left out, as
    // it repeats phase 0 one sample later and would be counted twice.
    const float *bank = reinterpret_cast<const float *>(e->bank);
    const int center = (e->taps - 1) / 2;
    std::complex<double> acc = 0, dc = 0;
    for (int p = 0; p < e->phases; p++)
        for (int i = 0; i < e->taps; i++) {
            // Time in input samples from the centre tap: with 32 taps and 160 phases, tap 15 of
            // phase 80 lies at -0.5.
            const double t = double(i - center) - double(p) / e->phases;
            const double c = bank[size_t(p) * size_t(e->taps_alloc) + size_t(i)];
            acc += c * std::polar(1.0, -2 * M_PI * f * t / in_rate);
            dc += c;
        }
    return 20 * log10(std::abs(acc) / std::abs(dc));
}

TEST(PXResampleFilter, DefaultBanksPassAndStop)
{
    // The bandwidth puts the band edge near 22050 Hz in the first case and near 21390 Hz in the
    // other two, so all three lie between the pass sweep, up to 18000 Hz, and the stop sweep from
    // 26000 Hz.
    struct {
        int in, out;
    } cases[] = {{44100, 48000}, {48000, 44100}, {96000, 44100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        PXResampleEngine *e = setup(c.out, c.in);
        ASSERT_NE(nullptr, e);
        double ripple = 0, worst_stop = -1000;
        for (double f = 0; f <= 18000; f += 100)
            ripple = std::max(ripple, std::fabs(response_db(e, c.in, f)));
        for (double f = 26000; f <= 2.0 * c.in; f += 37)
            worst_stop = std::max(worst_stop, response_db(e, c.in, f));
        EXPECT_LE(ripple, 0.02);
        EXPECT_LE(worst_stop, -89.0);
        // The measured values are only recorded in the test report. The keys use the input rate
        // alone, so a new case needs an input rate of its own to avoid replacing an earlier value.
        RecordProperty("ripple_db_" + std::to_string(c.in), std::to_string(ripple));
        RecordProperty("stop_db_" + std::to_string(c.in), std::to_string(worst_stop));
        pxr_engine_ops.release(&e);
    }
}

}  // namespace
