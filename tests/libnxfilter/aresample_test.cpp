/*
 * Runs the aresample filter in small source-to-sink chains and checks negotiated parameters,
 * timestamps, samples and errors. tone_frame() makes a repeatable signal, drain_all() pushes it
 * through a chain and gathers the output in a Got, and the main test compares that with a direct
 * call of the resampler. The other tests cover missing timestamps, equal parameters, automatic
 * insertion, downmix side data and output sizes beyond an int.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libnxfilter/framepool.h"
#include "libnxutil/downmix_info.h"
#include "libnxutil/error.h"
#include "libnxutil/side_data.h"
#include "libpxresample/pxresample.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kFrame = 1024;

// s16 stereo frame k of a two-tone signal, pts in 1/44100 (or none).
NXFrame *tone_frame(int k, bool stamped = true)
{
    NXFrame *f = make_audio_frame(kFrame, 44100, stamped ? int64_t(k) * kFrame : NX_NOPTS_VALUE, 0);
    auto *s = reinterpret_cast<int16_t *>(f->data[0]);
    for (int i = 0; i < kFrame; i++) {
        // The phase runs on the absolute sample index, so frame 1 starts at n = 1024 where frame 0
        // stopped, and the resampler sees no jump between frames.
        const int n = k * kFrame + i;
        s[2 * i] = int16_t(12000 * std::sin(n * 0.05));
        s[2 * i + 1] = int16_t(9000 * std::sin(n * 0.21));
    }
    return f;
}

// pts and sizes have one entry per output frame, while left joins the samples of all frames.
// status is the sink's return value after the end of the input.
struct Got {
    std::vector<int64_t> pts;
    std::vector<int> sizes;
    std::vector<float> left;  // fltp output, first plane
    int status = 0;
};

// Feeds the frames one at a time, emptying the sink after each, then signals the end and drains
// what the resampler still held. The chain is finished afterwards, so a chain serves for one call.
Got drain_all(Chain &c, int frames, bool stamped = true, std::vector<int> *pool_sizes = nullptr)
{
    Got g;
    NXFrame *out = nx_frame_alloc();
    auto drain = [&] {
        int ret;
        while ((ret = nx_buffersink_get_frame(c.sink, out)) >= 0) {
            g.pts.push_back(out->pts);
            g.sizes.push_back(out->nb_samples);
            // This reads the plane as floats whatever the real format is, so left has a meaning
            // just for fltp output.
            const auto *p = reinterpret_cast<const float *>(out->extended_data[0]);
            g.left.insert(g.left.end(), p, p + out->nb_samples);
            nx_frame_unref(out);
        }
        return ret;
    };
    for (int k = 0; k < frames; k++) {
        NXFrame *in = tone_frame(k, stamped);
        EXPECT_EQ(nx_buffersrc_add_frame(c.src, in), 0);
        nx_frame_free(&in);
        drain();
        // Sampled after each input frame, so the vector shows how the pool's frame size grows
        // during the run.
        if (pool_sizes && c.mid->outputs[0]->pool) {
            int ch, n, fmt, align;
            kr_frame_pool_get_audio_config(c.mid->outputs[0]->pool, &ch, &n, &fmt, &align);
            pool_sizes->push_back(n);
        }
    }
    // A null frame marks the end of the stream; without it the held-back samples would never come
    // out and the final status would not be EOF.
    nx_buffersrc_add_frame(c.src, nullptr);
    g.status = drain();
    nx_frame_free(&out);
    return g;
}

constexpr const char *kSrc = "sample_rate=44100:sample_fmt=s16:channel_layout=stereo";

TEST(AresampleFilter, ConvertsLikeTheResamplerItself)
{
    Chain c(true, kSrc, "aresample", "sample_rate=48000:osf=fltp", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFilterLink *out = c.mid->outputs[0];
    EXPECT_EQ(out->sample_rate, 48000);
    EXPECT_EQ(out->time_base.num, 1);
    EXPECT_EQ(out->time_base.den, 48000);
    EXPECT_EQ(out->format, NX_SAMPLE_FMT_FLTP);

    std::vector<int> pools;
    const int frames = 12;
    Got g = drain_all(c, frames, true, &pools);
    EXPECT_EQ(g.status, NXERROR_EOF);
    ASSERT_FALSE(pools.empty());
    // (int)(1024 * 48000 / 44100 + 32), and more once the resampler holds
    // samples back.
    EXPECT_EQ(pools[0], 1146);
    EXPECT_GT(pools.back(), 1146);

    // Continuous timestamps; the tail in frames of at most 4096.
    ASSERT_GT(g.pts.size(), size_t(frames));
    // In a time base of 1/48000 one tick is one sample, so each pts must be the previous one plus
    // that frame's sample count.
    for (size_t i = 1; i < g.pts.size(); i++)
        EXPECT_EQ(g.pts[i], g.pts[i - 1] + g.sizes[i - 1]) << i;
    for (size_t i = size_t(frames); i < g.sizes.size(); i++)
        EXPECT_LE(g.sizes[i], 4096);

    // The same samples as a direct conversion of the same input.
    NXChannelLayout st{};
    nx_channel_layout_from_mask(&st, NX_CH_LAYOUT_STEREO);
    PXResampler *s = nullptr;
    // The output layout, format and rate come before those of the input.
    ASSERT_EQ(pxr_alloc_set_options(&s, &st, NX_SAMPLE_FMT_FLTP, 48000, &st, NX_SAMPLE_FMT_S16,
                                    44100, 0, nullptr),
              0);
    ASSERT_EQ(pxr_init_context(s), 0);
    std::vector<float> want, l(8192), r(8192);
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(l.data()), reinterpret_cast<uint8_t *>(r.data())};
    // One pass more than there are frames: in the last one the input is null, which flushes the
    // resampler.
    for (int k = 0; k <= frames; k++) {
        NXFrame *in = k < frames ? tone_frame(k) : nullptr;
        const uint8_t *ip[] = {in ? in->data[0] : nullptr};
        int n = pxr_convert(s, op, 8192, in ? ip : nullptr, in ? kFrame : 0);
        while (n > 0) {
            want.insert(want.end(), l.begin(), l.begin() + n);
            // With input, one call per frame is enough, as 8192 samples of room far exceed the
            // roughly 1115 produced. During the flush the call repeats until it returns 0.
            n = in ? 0 : pxr_convert(s, op, 8192, nullptr, 0);
        }
        nx_frame_free(&in);
    }
    pxr_free_context(&s);
    nx_channel_layout_uninit(&st);
    EXPECT_EQ(g.left.size(), want.size());
    // The floats must match exactly, with no tolerance. The size check before it reports a length
    // difference as numbers.
    EXPECT_TRUE(g.left == want);
}

TEST(AresampleFilter, FramesWithoutTimestamps)
{
    Chain c(true, kSrc, "aresample", "sample_rate=48000", nullptr);
    ASSERT_EQ(c.config(), 0);
    Got g = drain_all(c, 3, false);
    ASSERT_FALSE(g.pts.empty());
    // The first three outputs are checked, one for each input frame; what the flush adds is left
    // out.
    for (size_t i = 0; i < 3 && i < g.pts.size(); i++)
        EXPECT_EQ(g.pts[i], NX_NOPTS_VALUE) << i;
}

TEST(AresampleFilter, IdenticalParametersPassValuesThrough)
{
    Chain c(true, kSrc, "aresample", "", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *in = tone_frame(0);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, in), 0);
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    ASSERT_EQ(out->nb_samples, kFrame);
    // The reference is generated anew, so the comparison does not depend on what the input frame
    // holds after being handed to the source.
    NXFrame *want = tone_frame(0);
    EXPECT_EQ(std::memcmp(out->data[0], want->data[0], kFrame * 4), 0);
    nx_frame_free(&want);
    nx_frame_free(&out);
    nx_frame_free(&in);
}

TEST(AresampleFilter, NegotiationInsertsIt)
{
    // Format, rate and layout all differ between the source and what aformat accepts, and the
    // chain names no converter, so configuration has to insert one.
    Chain c(true, "sample_rate=44100:sample_fmt=s16:channel_layout=5.1", "aformat",
            "sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFilterContext *conv = nx_filter_graph_get_filter(c.g, "auto_aresample_0");
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(conv->filter->name, "aresample");
    NXFrame *in = make_audio_frame(kFrame, 44100, 0, 0, NX_CH_LAYOUT_5POINT1);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, in), 0);
    nx_frame_free(&in);
    // Ending the stream lets the sink deliver a frame without waiting for more input.
    nx_buffersrc_add_frame(c.src, nullptr);
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    EXPECT_EQ(out->format, NX_SAMPLE_FMT_FLTP);
    EXPECT_EQ(out->sample_rate, 48000);
    EXPECT_EQ(out->ch_layout.nb_channels, 2);
    nx_frame_free(&out);
}

TEST(AresampleFilter, DownmixInformationSetsTheLevels)
{
    Chain c(true, "sample_rate=48000:sample_fmt=fltp:channel_layout=5.1", "aresample",
            "ochl=stereo", nullptr);
    ASSERT_GE(c.ret, 0);
    NXFilterLink *in = c.src->outputs[0];
    // The side data must be on the source's link before config(), because the mix levels are
    // worked out during configuration.
    NXFrameSideData *sd =
        nx_frame_side_data_new(&in->side_data, &in->nb_side_data, NX_FRAME_DATA_DOWNMIX_INFO,
                               sizeof(NXDownmixInfo), 0);
    ASSERT_NE(sd, nullptr);
    // Centre and surround have two levels each, 0.5 or 0.25 and 0.6 or 0.3. The DPLII type selects
    // the second of each pair, as the expected log line shows.
    const NXDownmixInfo di = {NX_DOWNMIX_TYPE_DPLII, 0.5, 0.25, 0.6, 0.3, 0.1};
    std::memcpy(sd->data, &di, sizeof(di));
    LogCapture log;
    ASSERT_EQ(c.config(), 0);
    EXPECT_TRUE(log.contains("Mix levels: center 0.250000 - surround 0.300000 - lfe 0.100000.\n"))
        << log.text();
    int64_t enc = -1;
    // The option belongs to the resampler inside the filter, so the lookup has to search child
    // objects.
    EXPECT_EQ(nx_opt_get_int(c.mid, "matrix_encoding", NX_OPT_SEARCH_CHILDREN, &enc), 0);
    EXPECT_EQ(enc, 2);
    NXFilterLink *out = c.mid->outputs[0];
    // Once the channels are mixed down the information no longer applies, so it must not reach the
    // output link.
    EXPECT_EQ(nx_frame_side_data_get(out->side_data, out->nb_side_data, NX_FRAME_DATA_DOWNMIX_INFO),
              nullptr);
}

TEST(AresampleFilter, HugeRatiosAreRefused)
{
    Chain c(true, "sample_rate=8000:sample_fmt=s16:channel_layout=mono", "aresample",
            "sample_rate=172000000:filter_size=1", nullptr);
    // The ratio alone is accepted: 172000000 / 8000 = 21500. It is the size of the frame that
    // makes the output count 2150000000, above the int limit of 2147483647.
    ASSERT_EQ(c.config(), 0);
    // 100000 x 21500 samples do not fit an int.
    NXFrame *in = make_audio_frame(100000, 8000, 0, 0, NX_CH_LAYOUT_MONO);
    LogCapture log;
    const int ret = nx_buffersrc_add_frame(c.src, in);
    NXFrame *out = nx_frame_alloc();
    const int got = nx_buffersink_get_frame(c.sink, out);
    // The error may surface when the frame is added or when the sink is read, depending on which
    // call runs the filter, so either is accepted.
    EXPECT_TRUE(ret == -22 || got == -22) << ret << " " << got;
    EXPECT_TRUE(log.contains("is too large")) << log.text();
    nx_frame_free(&out);
    nx_frame_free(&in);
}

}  // namespace
