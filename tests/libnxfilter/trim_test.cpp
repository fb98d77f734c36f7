#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"

namespace {

struct Out {
    int64_t pts;
    int nb_samples;
    int first; // first s16 sample of the left channel (audio)
};

// Pushes n frames through buffer/abuffer -> filter -> sink, then end of
// stream; returns every frame received and the sink's final status.
std::vector<Out> run(bool audio, const char *src_args, const char *filter, const char *args,
                     int n, int64_t step, bool stamped, int *end_status)
{
    std::vector<Out> got;
    Chain c(audio, src_args, filter, args, nullptr);
    EXPECT_EQ(c.config(), 0) << args;
    if (c.ret < 0)
        return got;
    NXFrame *out = nx_frame_alloc();
    auto drain = [&] {
        int ret;
        while ((ret = nx_buffersink_get_frame(c.sink, out)) >= 0) {
            Out o{out->pts, out->nb_samples, 0};
            if (audio)
                o.first = reinterpret_cast<const int16_t *>(out->data[0])[0];
            got.push_back(o);
            nx_frame_unref(out);
        }
        return ret;
    };
    for (int i = 0; i < n; i++) {
        const int64_t pts = stamped ? i * step : NX_NOPTS_VALUE;
        NXFrame *in = audio ? make_audio_frame(static_cast<int>(step), 48000, pts,
                                               static_cast<int>(i * step * 2) % 30000)
                            : make_video_frame(8, 4, NX_PIX_FMT_YUV420P, pts, 1);
        const int ret = nx_buffersrc_add_frame(c.src, in);
        nx_frame_free(&in);
        if (ret < 0)
            break; // the filter closed its input
        drain();
    }
    nx_buffersrc_add_frame(c.src, nullptr);
    *end_status = drain();
    nx_frame_free(&out);
    return got;
}

constexpr const char *kVideo = "video_size=8x4:pix_fmt=yuv420p:time_base=1/90000";
constexpr const char *kVideo25 = "video_size=8x4:pix_fmt=yuv420p:time_base=1/25";
constexpr const char *kAudio = "sample_rate=48000:sample_fmt=s16:channel_layout=stereo";

TEST(TrimFilter, VideoSections)
{
    const struct {
        const char *src, *args;
        int64_t step;
        std::vector<int64_t> want;
    } cases[] = {
        {kVideo25, "", 1, {0, 1, 2, 3, 4, 5}},
        // The earlier of start and start_pts wins: 1 s, not 2 s.
        {kVideo, "start=2:start_pts=90000", 30000, {90000, 120000, 150000}},
        // Either start condition lets a frame through.
        {kVideo25, "start_frame=4:start_pts=2", 1, {2, 3, 4, 5}},
        {kVideo25, "start_frame=2:end_frame=4", 1, {2, 3}},
        {kVideo25, "duration=0.2", 1, {0, 1, 2, 3, 4}},
        {kVideo25, "start_frame=1:duration=0.12", 1, {1, 2, 3}},
        {kVideo25, "end=0.08", 1, {0, 1}},
    };
    for (const auto &c : cases) {
        int status = 0;
        const auto got = run(false, c.src, "trim", c.args, 6, c.step, true, &status);
        std::vector<int64_t> pts;
        for (const auto &o : got)
            pts.push_back(o.pts);
        EXPECT_EQ(pts, c.want) << c.args;
        EXPECT_EQ(status, NXERROR_EOF) << c.args;
    }
}

TEST(TrimFilter, VideoFramesWithoutTimestampsFailTimeConditions)
{
    int status = 0;
    EXPECT_TRUE(run(false, kVideo25, "trim", "start_pts=0", 4, 1, false, &status).empty());
    // With only an end time, the first unstamped frame ends the section.
    EXPECT_TRUE(run(false, kVideo25, "trim", "end_pts=100", 4, 1, false, &status).empty());
    EXPECT_EQ(run(false, kVideo25, "trim", "start_frame=2", 4, 1, false, &status).size(), 2u);
}

TEST(TrimFilter, AudioCutsAtSamplePrecision)
{
    int status = 0;
    // Second frame (samples 1024..2047) keeps its last 548 samples.
    auto got = run(true, kAudio, "atrim", "start_sample=1500", 3, 1024, true, &status);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nb_samples, 548);
    EXPECT_EQ(got[0].pts, 1024 + 476);
    EXPECT_EQ(got[0].first, 1500 * 2); // samples moved, not just relabelled
    EXPECT_EQ(got[1].nb_samples, 1024);
    EXPECT_EQ(status, NXERROR_EOF);

    got = run(true, kAudio, "atrim", "end_sample=3000", 5, 1024, true, &status);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].nb_samples, 952);
    EXPECT_EQ(status, NXERROR_EOF);

    // Unstamped frames are placed from 0 on; start_pts uses that placement.
    got = run(true, kAudio, "atrim", "start_pts=1500:end_pts=2600", 4, 1024, false, &status);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nb_samples, 548);
    EXPECT_EQ(got[0].first, 1500 * 2);
    EXPECT_EQ(got[1].nb_samples, 2600 - 2048);

    // 1024 samples of 48 kHz, 0.03 s long: duration in sample units.
    got = run(true, kAudio, "atrim", "start_sample=100:duration=0.03", 4, 1024, true, &status);
    int total = 0;
    for (const auto &o : got)
        total += o.nb_samples;
    EXPECT_EQ(total, 1440);
}

// Frames of 10 ticks at 0, 10 and 20 (1/100 s), a start inside one of
// them: with start_shown, the frame on view at a start that no later frame
// begins after comes out at the start, for what is left of it; a start
// with a later frame keeps the later one alone, as without the option.
TEST(TrimFilter, StartShownKeepsTheLastFrameOnViewAtTheStart)
{
    constexpr const char *kVideo100 = "video_size=8x4:pix_fmt=yuv420p:time_base=1/100";
    const struct {
        const char *args;
        std::vector<std::pair<int64_t, int64_t>> want; // pts, duration
    } cases[] = {
        {"start=0.25", {}},
        {"start=0.25:start_shown=1", {{25, 5}}},
        {"start=0.2:start_shown=1", {{20, 10}}},
        {"start=0.15:start_shown=1", {{20, 10}}},
        {"start=0.15", {{20, 10}}},
        // Past the last frame's end nothing is on view.
        {"start=0.3:start_shown=1", {}},
        {"start=0.25:start_shown=1:duration=0.01", {{25, 5}}},
    };
    for (const auto &c : cases) {
        Chain ch(false, kVideo100, "trim", c.args, nullptr);
        ASSERT_EQ(ch.config(), 0) << c.args;
        for (int i = 0; i < 3; i++) {
            NXFrame *in = make_video_frame(8, 4, NX_PIX_FMT_YUV420P, i * 10, 1);
            in->duration = 10;
            ASSERT_EQ(nx_buffersrc_add_frame(ch.src, in), 0) << c.args;
            nx_frame_free(&in);
        }
        nx_buffersrc_add_frame(ch.src, nullptr);
        std::vector<std::pair<int64_t, int64_t>> got;
        NXFrame *out = nx_frame_alloc();
        int ret;
        while ((ret = nx_buffersink_get_frame(ch.sink, out)) >= 0) {
            got.emplace_back(out->pts, out->duration);
            nx_frame_unref(out);
        }
        nx_frame_free(&out);
        EXPECT_EQ(got, c.want) << c.args;
        EXPECT_EQ(ret, NXERROR_EOF) << c.args;
    }
}

} // namespace
