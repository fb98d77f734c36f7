// Frame-rate estimation pieces on their own: snapping average rates, which
// time bases count as unreliable, and how the estimator treats its dts.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/codec_desc.h"
#include "tests/libnxformat/fake_demux.h"

namespace {

NXInputFormat scripted = fakedmx::make_format("scripted");

// A demuxing context with streams that carry discovery state.
struct Ctx {
    // The format must be set before streams are made, since that is what gives them the discovery
    // state the tests reach through kr_sti.
    NXFormatContext *s = nxformat_alloc_context();
    Ctx() { s->iformat = &scripted; }
    ~Ctx()
    {
        // The context was never opened with this format, so it is detached before freeing and the
        // context goes away as a plain one.
        s->iformat = nullptr;
        nx_format_free_context(s);
    }
    NXStream *video(int tb_num, int tb_den, NXCodecID id = NX_CODEC_ID_MPEG4)
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = id;
        // The id goes into the decoder context and the descriptor as well as the parameters, so
        // that the functions under test see one codec wherever they look.
        kr_sti(st)->avctx->codec_id = id;
        kr_sti(st)->codec_desc = nx_codec_descriptor_by_id(id);
        st->time_base = NXRational{tb_num, tb_den};
        return st;
    }
};

TEST(DemuxFrameRate, SnapsAverageRatesToStandardOnes)
{
    struct Case {
        NXRational in, want;
    };
    // 23.9 is 0.017 from 287/12 but 0.076 from 24000/1001. The 1/12 steps end at 30, though:
    // 361/12 is about 30.083 and nearer to 30.1, yet the answer is 30/1.
    const Case cases[] = {
        {{2997, 100}, {30000, 1001}},
        {{24, 1}, {24, 1}},
        {{23976, 1000}, {24000, 1001}},
        {{239, 10}, {287, 12}}, // the 1/12 steps are candidates too
        {{1000, 1}, {1000, 1}}, // nothing within 1 %
        {{301, 10}, {30, 1}},
    };
    Ctx c;
    NXStream *st = c.video(1, 90000);
    for (const Case &k : cases) {
        st->avg_frame_rate = k.in;
        kr_snap_avg_frame_rate(c.s, st);
        EXPECT_EQ(st->avg_frame_rate.num, k.want.num) << k.in.num << "/" << k.in.den;
        EXPECT_EQ(st->avg_frame_rate.den, k.want.den) << k.in.num << "/" << k.in.den;
    }
}

TEST(DemuxFrameRate, UnreliableTimeBases)
{
    struct Case {
        NXCodecID id;
        NXRational tb, codec_rate;
        int want;
    };
    // A codec rate of 0/1 means unknown, and the time base is judged instead. H.264 and HEVC are
    // distrusted even at 1/25, where MPEG-4 passes.
    const Case cases[] = {
        {NX_CODEC_ID_MPEG4, {1, 25}, {0, 1}, 0},
        {NX_CODEC_ID_MPEG4, {1, 90000}, {0, 1}, 1},
        {NX_CODEC_ID_MPEG4, {1, 4}, {0, 1}, 1},         // coarser than 5 fps
        {NX_CODEC_ID_MPEG4, {1, 90000}, {25, 1}, 0},    // the codec's rate counts
        {NX_CODEC_ID_H264, {1, 25}, {0, 1}, 1},
        {NX_CODEC_ID_HEVC, {1, 25}, {0, 1}, 1},
    };
    for (const Case &k : cases) {
        Ctx c;
        NXStream *st = c.video(k.tb.num, k.tb.den, k.id);
        kr_sti(st)->avctx->framerate = k.codec_rate;
        EXPECT_EQ(kr_time_base_is_unreliable(c.s, st), k.want)
            << nx_codec_name(k.id) << " " << k.tb.den;
    }
    Ctx c;
    NXStream *st = c.video(1, 25);
    // The tag alone turns the trusted 1/25 case into an untrusted one.
    st->codecpar->codec_tag = 'm' | 'p' << 8 | '4' << 16 | 'v' << 24;
    EXPECT_EQ(kr_time_base_is_unreliable(c.s, st), 1);
}

TEST(DemuxFrameRate, BackwardDtsIsSkippedButRemembered)
{
    Ctx c;
    NXStream *st = c.video(1, 1000);
    // The step from 100 to 50 adds nothing, but 50 becomes the new reference, so 150 adds 100 and
    // not 50. The missing timestamp at the end must leave last_dts at 150.
    for (int64_t dts : std::vector<int64_t>{0, 100, 50, 150, NX_NOPTS_VALUE})
        ASSERT_EQ(kr_rfps_add_frame(c.s, st, dts), 0);
    const KRStreamInfo *info = kr_sti(st)->info;
    EXPECT_EQ(info->duration_count, 2);
    EXPECT_EQ(info->rfps_duration_sum, 200) << "100 - 0 and 150 - 50";
    EXPECT_EQ(info->last_dts, 150);
}

TEST(DemuxFrameRate, CodedDurationKeepsTheAverageFromTheRealRate)
{
    for (int64_t coded : {0, 5}) {
        Ctx c;
        NXStream *st = c.video(1, 90000);
        // Twenty frames 3600 ticks apart at 90000 per second give 25 fps.
        for (int i = 0; i < 20; i++)
            kr_rfps_add_frame(c.s, st, 3600LL * i);
        // A nonzero coded duration means the average can be worked out from the frames' own
        // durations, so the real rate is not copied into it and it stays 0 here.
        kr_sti(st)->info->codec_info_duration = coded;
        kr_rfps_calculate(c.s);
        EXPECT_EQ(st->r_frame_rate.num, 25);
        EXPECT_EQ(st->r_frame_rate.den, 1);
        EXPECT_EQ(st->avg_frame_rate.num, coded ? 0 : 25) << coded;
        // The calculation releases the collected error tables, so the estimator's state cannot be
        // read after it.
        EXPECT_EQ(kr_sti(st)->info->duration_error, nullptr) << "state reset";
    }
}

} // namespace
