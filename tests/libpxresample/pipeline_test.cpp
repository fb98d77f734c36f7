/*
 * Runs audio through opened contexts and checks both the samples and the bookkeeping behind them.
 * Input that does not fit the output waits in the context as pending samples and comes out before
 * newer input; the tests on delay, dropping, silence and timestamps follow that count. At the
 * equal rates used for timestamps, a second is rate * rate units, so one sample lasts rate units.
 * Passing null input takes out what is held. Further tests cover mixing, dither and saturation on
 * whole conversions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "libnxutil/mathematics.h"
#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Interleaved or single-plane calls on one buffer each way.
template <typename T>
int convert(PXResampler *s, std::vector<T> &out, int out_count, const std::vector<T> *in,
            int in_count)
{
    // An empty out vector is passed as a null output, which makes the context keep the input for
    // later. A null in is passed on as null, to drain what is held.
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    const uint8_t *ip[] = {in ? reinterpret_cast<const uint8_t *>(in->data()) : nullptr};
    return pxr_convert(s, out.empty() ? nullptr : op, out_count, in ? ip : nullptr, in_count);
}

// Collects the number after each "adding " in the log. stoi stops at the first character that
// cannot belong to the number, so the rest of the message does not matter.
std::vector<int> silence_steps(const std::string &log)
{
    std::vector<int> steps;
    const std::string key = "adding ";
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1))
        steps.push_back(std::stoi(log.substr(p + key.size())));
    return steps;
}

TEST(PXRPipeline, InjectSilenceInSteps)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_U8, 8000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_U8, 8000);
    ASSERT_TRUE(s);
    LogCapture log;
    ASSERT_EQ(pxr_inject_silence(s.get(), 40000), 0);
    // Silence goes in by steps of at most 16384 samples: 40000 = 16384 + 16384 + 7232.
    EXPECT_EQ(silence_steps(log.text()), (std::vector<int>{16384, 16384, 7232}));
    EXPECT_EQ(s->pending_count, 40000);
    // The buffer starts as 0, so the expected bytes must come from the conversion. 0x80 is the
    // midpoint of unsigned 8-bit audio, hence its silence.
    std::vector<uint8_t> out(40000, 0);
    ASSERT_EQ(convert<uint8_t>(s.get(), out, 40000, nullptr, 0), 40000);
    EXPECT_EQ(out, std::vector<uint8_t>(40000, 0x80));
}

TEST(PXRPipeline, EqualRatesBufferWhatDoesNotFit)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(s);
    std::vector<int16_t> in(10);
    for (int i = 0; i < 10; i++)
        in[size_t(i)] = int16_t(i * 1000);
    std::vector<float> out(10, -1.f);
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out.data())};
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    // There is room for 4 of the 10 samples, and the other 6 become pending.
    EXPECT_EQ(pxr_convert(s.get(), op, 4, ip, 10), 4);
    EXPECT_EQ(s->pending_count, 6);
    EXPECT_EQ(pxr_get_delay(s.get(), 48000), 6);
    // 6 samples at 48 kHz are 0 ms.
    EXPECT_EQ(pxr_get_delay(s.get(), 1000), 0);
    // The estimate for a call with 5 more samples is 6 pending + 5 = 11. A negative count is
    // refused.
    EXPECT_EQ(pxr_get_out_samples(s.get(), 5), 11);
    EXPECT_EQ(pxr_get_out_samples(s.get(), -1), -22);
    std::vector<float> rest(10, -1.f);
    uint8_t *rp[] = {reinterpret_cast<uint8_t *>(rest.data())};
    // The 6 pending samples come first, then the 2 new ones, so rest[0] is input 4 and rest[6] is
    // input 0 again.
    EXPECT_EQ(pxr_convert(s.get(), rp, 10, ip, 2), 8);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(rest[size_t(i)], float((i + 4) * 1000) / 32768) << i;
    EXPECT_EQ(rest[6], 0.f);
    EXPECT_EQ(rest[7], 1000.f / 32768);
    EXPECT_EQ(pxr_convert(s.get(), rp, 10, nullptr, 0), 0);
}

TEST(PXRPipeline, DelayOfFivePendingSamples)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(s);
    std::vector<int16_t> in(5, 1), none;
    // Without an output buffer the call returns 0 and holds the 5 samples. They last 5 * 1000 /
    // 48000, about 0.1 ms, which the delay query reports as 0.
    ASSERT_EQ(convert<int16_t>(s.get(), none, 0, &in, 5), 0);
    EXPECT_EQ(pxr_get_delay(s.get(), 1000), 0);
}

TEST(PXRPipeline, ResamplingKeepsATailUntilFlushed)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLT, 44100, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(s);
    std::vector<float> in(1024, 0.25f), out(4096);
    const int first = convert<float>(s.get(), out, 4096, &in, 1024);
    ASSERT_GT(first, 0);
    // The filter needs samples on both sides of a point, so the newest input stays behind until it
    // is flushed.
    EXPECT_GE(s->pending_count, 7);
    int total = first, r;
    // Repeated calls with null input drain the tail in pieces of at most 64 until one returns 0.
    // The extra call below shows that the end is stable.
    while ((r = convert<float>(s.get(), out, 64, nullptr, 0)) > 0)
        total += r;
    EXPECT_EQ(r, 0);
    // 1024 * 48000 / 44100 is 1114.56, cut to 1114 by integer division; the tolerance takes in
    // 1115.
    EXPECT_NEAR(total, 1024 * 48000 / 44100, 1);
    EXPECT_EQ(convert<float>(s.get(), out, 64, nullptr, 0), 0);
}

TEST(PXRPipeline, DropOutputWorksOffBeforeOutput)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 8000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_S16, 8000);
    ASSERT_TRUE(s);
    std::vector<int16_t> in(30000);
    // Each value equals its index, at most 29999, so it fits int16_t and later tells which sample
    // came out first.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = int16_t(i % 30000);
    std::vector<int16_t> none;
    ASSERT_EQ(convert<int16_t>(s.get(), none, 0, &in, 15000), 0);
    LogCapture log;
    EXPECT_EQ(pxr_drop_output(s.get(), 20000), 0);
    EXPECT_TRUE(log.contains("discarding 20000 audio samples\n"));
    // The 15000 held samples are dropped at once and 5000 remain owed. The output clock stays at
    // 0, since nothing was delivered.
    EXPECT_EQ(s->drop_output, 5000);
    EXPECT_EQ(s->out_pts, 0);
    std::vector<int16_t> out(10000);
    std::vector<int16_t> more(in.begin() + 15000, in.end());
    // The first 5000 new samples pay the debt, so output starts at sample 15000 + 5000 = 20000 and
    // 10000 samples remain.
    const int n = convert<int16_t>(s.get(), out, 10000, &more, 15000);
    ASSERT_EQ(n, 10000);
    EXPECT_EQ(out[0], 20000);
    EXPECT_EQ(s->drop_output, 0);
    // Delivered samples move the clock and dropped ones do not: 10000 samples of 8000 units.
    EXPECT_EQ(s->out_pts, int64_t(10000) * 8000);
}

TEST(PXRPipeline, HardCompensationFillsALateStart)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_S16, 48000, "async=1:first_pts=0");
    ASSERT_TRUE(s);
    // One second is 48000 * 48000 = 2304000000 units, more than a 32-bit int can hold, so the
    // product is formed in 64 bits.
    const int64_t second = int64_t(48000) * 48000;
    // The input is announced one second late. 48000 samples of silence fill the gap, so the next
    // output still has time 0.
    EXPECT_EQ(pxr_next_pts(s.get(), second), 0);
    EXPECT_EQ(s->pending_count, 48000);
    // out starts as 1, so the 0 at 47999 proves that silence was written right up to the first
    // real sample at 48000.
    std::vector<int16_t> in(100, 500), out(48100, 1);
    EXPECT_EQ(convert<int16_t>(s.get(), out, 48100, &in, 100), 48100);
    EXPECT_EQ(out[47999], 0);
    EXPECT_EQ(out[48000], 500);
}

// A timestamp an hour late fills ten seconds of the gap at a time instead
// of buffering the hour; later timestamps, still late, fill the rest.
TEST(PXRPipeline, HardCompensationCapsTheSilenceOfOneTimestamp)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLTP, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_FLTP, 48000, "async=1:first_pts=0");
    ASSERT_TRUE(s);
    const int64_t second = int64_t(48000) * 48000;
    LogCapture log(NX_LOG_WARNING);
    pxr_next_pts(s.get(), 3600 * second);
    EXPECT_EQ(s->pending_count, 10 * 48000);
    EXPECT_TRUE(log.contains("Timestamp gap of 3600.000000 seconds: filling 10 seconds of it now.\n"))
        << log.text();
    // Reading the ten seconds out, the next late timestamp fills ten more.
    std::vector<float> l(10 * 48000), r(10 * 48000);
    uint8_t *out[2] = {reinterpret_cast<uint8_t *>(l.data()), reinterpret_cast<uint8_t *>(r.data())};
    // The clock advances as output is taken. Afterwards 3590 of the 3600 seconds are still open,
    // which is again more than the cap.
    ASSERT_EQ(pxr_convert(s.get(), out, 10 * 48000, nullptr, 0), 10 * 48000);
    EXPECT_EQ(s->pending_count, 0);
    pxr_next_pts(s.get(), 3600 * second);
    EXPECT_EQ(s->pending_count, 10 * 48000);
    // A gap within the cap is filled whole.
    PXRPtr small = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                            NX_SAMPLE_FMT_S16, 48000, "async=1:first_pts=0");
    ASSERT_TRUE(small);
    pxr_next_pts(small.get(), 9 * second);
    // 9 * 48000 = 432000 samples is below the cap of 480000.
    EXPECT_EQ(small->pending_count, 9 * 48000);
}

TEST(PXRPipeline, DefaultTimestampsOnlySubtractTheDelay)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(s);
    std::vector<int16_t> in(480, 1), none;
    ASSERT_EQ(convert<int16_t>(s.get(), none, 0, &in, 480), 0);
    const int64_t d = int64_t(48000) * 48000;
    // The 480 pending samples, 48000 units apiece, are subtracted from the time of the new input
    // to get the time of the next output. The pending count below shows that no silence was added.
    EXPECT_EQ(pxr_next_pts(s.get(), 5 * d), 5 * d - 480 * 48000);
    EXPECT_EQ(s->pending_count, 480);
    // Without a timestamp the earlier result is repeated.
    EXPECT_EQ(pxr_next_pts(s.get(), NX_NOPTS_VALUE), 5 * d - 480 * 48000);
}

TEST(PXRPipeline, SoftCompensation)
{
    // Two ways to write the same limit: a fraction of 0.01, or a negative sample count, where 480
    // out of the 48000 samples in comp_duration is also 0.01.
    for (const char *limit : {"max_soft_comp=0.01", "max_soft_comp=-480"}) {
        std::string opts = std::string("min_comp=0.001:comp_duration=1:first_pts=0:") + limit;
        PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLT, 48000, NX_CH_LAYOUT_MONO,
                            NX_SAMPLE_FMT_FLT, 48000, opts.c_str());
        ASSERT_TRUE(s);
        std::vector<float> in(4800, 0.f), out(4800);
        ASSERT_EQ(convert<float>(s.get(), out, 4800, &in, 4800), 4800);
        LogCapture log;
        // Timestamps 0.05 s ahead of the 0.1 s produced.
        pxr_next_pts(s.get(), int64_t(7200) * 48000 * 48000 / 48000 * 1);
        // 7200 samples are 0.15 s, against 0.1 s produced. The drift of 0.05 s would need 2400
        // samples, but the limit allows 0.01 * 48000 = 480 over one second.
        EXPECT_TRUE(log.contains("compensating audio timestamp drift:0.050000 compensation:480 "
                                 "in:48000\n"))
            << limit << ": " << log.text();
        // Equal rates by themselves need no resampler. The correction does, and the length it runs
        // for, one second in samples, is kept there.
        ASSERT_TRUE(s->resample) << limit;
        EXPECT_EQ(s->resample->comp_distance, 48000) << limit;
    }
}

TEST(PXRPipeline, DitherLeavesTheInputAlone)
{
    // Unit channels of the matrix pass input planes by pointer; the dither
    // must not write through them.
    PXRPtr s = pxr_open(NX_CH_LAYOUT_5POINT1_SIDE, NX_SAMPLE_FMT_FLTP, 48000, NX_CH_LAYOUT_5POINT1,
                        NX_SAMPLE_FMT_S16P, 48000, "dither_method=triangular");
    ASSERT_TRUE(s);
    std::vector<std::vector<float>> in(6, std::vector<float>(256));
    for (int c = 0; c < 6; c++)
        for (int i = 0; i < 256; i++)
            in[size_t(c)][size_t(i)] = float(std::sin(i * 0.01 * (c + 1)) * 0.5);
    const auto copy = in;
    std::vector<std::vector<int16_t>> out(6, std::vector<int16_t>(256));
    const uint8_t *ip[6];
    uint8_t *op[6];
    for (int c = 0; c < 6; c++) {
        ip[c] = reinterpret_cast<const uint8_t *>(in[size_t(c)].data());
        op[c] = reinterpret_cast<uint8_t *>(out[size_t(c)].data());
    }
    ASSERT_EQ(pxr_convert(s.get(), op, 256, ip, 256), 256);
    EXPECT_EQ(in, copy);
    // The tolerance of 2.5 steps leaves room for triangular noise plus rounding.
    for (int i = 0; i < 256; i++)
        EXPECT_NEAR(out[0][size_t(i)], in[0][size_t(i)] * 32768, 2.5) << i;
}

TEST(PXRPipeline, DitherSaturatesNearFullScale)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_U8, 48000, "dither_method=rectangular:dither_scale=4");
    ASSERT_TRUE(s);
    // In s16p a u8 step is 256, so a scale of 4 gives rectangular noise of up to 512 either way.
    // 32767 plus noise must stop at the s16 limit; wrapping to a negative value would give an
    // output near 0 instead of 250 or more.
    ASSERT_EQ(s->internal_fmt, NX_SAMPLE_FMT_S16P);
    std::vector<int16_t> in(100, 32767);
    std::vector<uint8_t> out(100);
    uint8_t *op[] = {out.data()};
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    ASSERT_EQ(pxr_convert(s.get(), op, 100, ip, 100), 100);
    for (int i = 0; i < 100; i++)
        EXPECT_GE(out[size_t(i)], 250) << i;
}

}  // namespace

namespace {

// Mono 8 -> 48 kHz into stereo resamples before it mixes; each output
// channel is the resampled mono times sqrt(1/2).
TEST(PXRPipeline, ResampleBeforeRematrix)
{
    PXRPtr mono = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLTP, 8000, NX_CH_LAYOUT_MONO,
                           NX_SAMPLE_FMT_FLTP, 48000);
    PXRPtr st = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLTP, 8000, NX_CH_LAYOUT_STEREO,
                         NX_SAMPLE_FMT_FLTP, 48000);
    ASSERT_TRUE(mono && st);
    // Makes sure the intended path is taken: the rate grows sixfold while the channels double.
    ASSERT_EQ(st->resample_before_rematrix, 1);
    std::vector<float> in(800);
    for (int i = 0; i < 800; i++)
        in[size_t(i)] = float(std::sin(i * 0.3) * 0.6);
    std::vector<float> a(6000), l(6000), r(6000);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *op1[] = {reinterpret_cast<uint8_t *>(a.data())};
    uint8_t *op2[] = {reinterpret_cast<uint8_t *>(l.data()), reinterpret_cast<uint8_t *>(r.data())};
    const int n1 = pxr_convert(mono.get(), op1, 6000, ip, 800);
    const int n2 = pxr_convert(st.get(), op2, 6000, ip, 800);
    // 800 samples become about 4800, less the tail that the filter holds back.
    ASSERT_GT(n1, 4000);
    ASSERT_EQ(n1, n2);
    // Left and right must match exactly, while the comparison with the scaled mono result allows
    // for float rounding.
    for (int i = 0; i < n1; i++) {
        ASSERT_FLOAT_EQ(l[size_t(i)], a[size_t(i)] * float(M_SQRT1_2)) << i;
        ASSERT_EQ(l[size_t(i)], r[size_t(i)]) << i;
    }
}

// Packed s16 through resampling, rematrixing and dither: within two steps
// of the undithered result.
TEST(PXRPipeline, DitheredDownmixAndRateChange)
{
    const char *base = nullptr;
    PXRPtr plain = pxr_open(NX_CH_LAYOUT_5POINT1, NX_SAMPLE_FMT_FLT, 48000, NX_CH_LAYOUT_STEREO,
                            NX_SAMPLE_FMT_S16, 44100, base);
    PXRPtr dith = pxr_open(NX_CH_LAYOUT_5POINT1, NX_SAMPLE_FMT_FLT, 48000, NX_CH_LAYOUT_STEREO,
                           NX_SAMPLE_FMT_S16, 44100, "dither_method=triangular_hp");
    ASSERT_TRUE(plain && dith);
    // Both sides are interleaved: 4800 samples of 6 channels go in and up to 5000 of 2 channels
    // come out. pxr_convert counts samples per channel, not single values.
    std::vector<float> in(6 * 4800);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = float(std::sin(double(i) * 0.01) * 0.4);
    std::vector<int16_t> a(2 * 5000), b(2 * 5000);
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data())};
    uint8_t *oa[] = {reinterpret_cast<uint8_t *>(a.data())};
    uint8_t *ob[] = {reinterpret_cast<uint8_t *>(b.data())};
    const int na = pxr_convert(plain.get(), oa, 5000, ip, 4800);
    const int nb = pxr_convert(dith.get(), ob, 5000, ip, 4800);
    // Dither must not change the timing. 4800 * 44100 / 48000 is 4410 samples, again less the
    // tail.
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, 4000);
    int differ = 0;
    for (int i = 0; i < 2 * na; i++) {
        ASSERT_NEAR(a[size_t(i)], b[size_t(i)], 2) << i;
        differ += a[size_t(i)] != b[size_t(i)];
    }
    // Identical output would pass the tolerance above, so this shows that dither took part: more
    // than a quarter of the 2 * na values must differ.
    EXPECT_GT(differ, na / 2);
}

}  // namespace
