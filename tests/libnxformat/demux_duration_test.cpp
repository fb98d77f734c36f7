// Start times, durations and bit rates after discovery: merging stream
// timings, the bit-rate estimate and the estimate from the timestamps near
// the end of the file.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/channel_layout.h"
#include "tests/libnxformat/fake_demux.h"
#include "tests/support/log_capture.h"

namespace {

using fakedmx::cfg;
using fakedmx::Rec;

NXInputFormat scripted = fakedmx::make_format("scripted");
// The name chooses the path: under "mpeg" discovery takes durations from the timestamps near the
// end of the file, which "scripted" does not do.
NXInputFormat scripted_mpeg = fakedmx::make_format("mpeg");

// Fills in what a decoder would otherwise have to find out. The bit rate is a declared figure,
// lower than the 1536000 bit/s that the sample format implies, and it is the one the estimate
// uses.
void complete_audio(NXStream *st)
{
    st->codecpar->sample_rate = 48000;
    st->codecpar->format = NX_SAMPLE_FMT_S16;
    st->codecpar->bit_rate = 1000000;
    nx_channel_layout_default(&st->codecpar->ch_layout, 2);
}

void complete_video(NXStream *st)
{
    st->codecpar->width = 64;
    st->codecpar->height = 48;
    st->codecpar->format = NX_PIX_FMT_YUV420P;
}

// A context with streams built by hand, for the merging rules.
struct Streams {
    NXFormatContext *s = nxformat_alloc_context();
    Streams() { s->start_time = s->duration = NX_NOPTS_VALUE; } // as after opening
    ~Streams() { nx_format_free_context(s); }
    NXStream *add(NXMediaType type, int64_t start_ms, int64_t duration_ms)
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = type;
        st->time_base = NXRational{1, 1000};
        st->start_time = start_ms;
        st->duration = duration_ms;
        return st;
    }
};

TEST(DemuxMerge, TextStreamsMoveTheStartOnlyWhenClose)
{
    struct Case {
        int64_t subtitle_start_ms;
        int64_t want_start_us;
        bool outlier_logged;
        int64_t want_duration_us; // from the merged start to the end
    };
    // Audio and video run from 10 s to 15 s. Text starting 0.5 s earlier moves the start, giving
    // 5.5 s; text 3 s earlier is logged and ignored; text starting later cannot lower the minimum.
    const Case cases[] = {
        {9500, 9500000, false, 5500000},
        {7000, 10000000, true, 5000000},
        {10500, 10000000, false, 5000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subtitle_start_ms);
        Streams m;
        m.add(NXMEDIA_TYPE_VIDEO, 10000, 5000);
        m.add(NXMEDIA_TYPE_AUDIO, 10000, 5000);
        // Without a duration the subtitle adds no end time, so the end stays at 15 s in each case.
        m.add(NXMEDIA_TYPE_SUBTITLE, c.subtitle_start_ms, NX_NOPTS_VALUE);
        LogCapture log;
        kr_merge_stream_timings(m.s);
        EXPECT_EQ(m.s->start_time, c.want_start_us);
        EXPECT_EQ(log.contains("Ignoring outlier non primary stream starttime 7.000000\n"),
                  c.outlier_logged);
        EXPECT_EQ(m.s->duration, c.want_duration_us);
    }
}

TEST(DemuxMerge, TwoProgramsTakeTheLongestProgramSpan)
{
    Streams m;
    m.add(NXMEDIA_TYPE_VIDEO, 0, 10000);
    m.add(NXMEDIA_TYPE_VIDEO, 100000, 5000);
    ASSERT_NE(nx_new_program(m.s, 1), nullptr);
    ASSERT_NE(nx_new_program(m.s, 2), nullptr);
    // The second argument is the program id, the third the stream index. Program 1 spans 10 s and
    // program 2 spans 5 s, and the longer one becomes the file's duration.
    nx_program_add_stream(m.s, 1, 0);
    nx_program_add_stream(m.s, 2, 1);
    kr_merge_stream_timings(m.s);
    EXPECT_EQ(m.s->start_time, 0);
    EXPECT_EQ(m.s->duration, 10000000) << "not the 105 s from first start to last end";
    EXPECT_EQ(m.s->programs[1]->start_time, 100000000);
    EXPECT_EQ(m.s->programs[1]->end_time, 105000000);
}

TEST(DemuxMerge, PropagationFillsStreamsWithoutStart)
{
    Streams m;
    m.add(NXMEDIA_TYPE_VIDEO, 2000, 8000);
    NXStream *late = m.add(NXMEDIA_TYPE_AUDIO, NX_NOPTS_VALUE, NX_NOPTS_VALUE);
    late->time_base = NXRational{1, 48000};
    // No merge call comes first, so propagation has to work out the context's times itself. It
    // then rescales them to the stream's own time base: 2 s * 48000 = 96000 and 8 s * 48000 =
    // 384000.
    kr_propagate_stream_timings(m.s);
    EXPECT_EQ(late->start_time, 96000);
    EXPECT_EQ(late->duration, 384000);
}

class DemuxDuration : public ::testing::Test {
protected:
    // cfg is a global that the fake demuxer reads, so settings left by one test would reach the
    // next.
    void SetUp() override { cfg = fakedmx::Config{}; }
    fakedmx::Input in;
};

TEST_F(DemuxDuration, BitRateEstimate)
{
    // Two 1 Mbit/s streams and 2.5 million bytes after the header: 10 s each.
    cfg.payload = 1000 - 22;
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 1000, complete_audio},
                   {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 1000, complete_audio}};
    // The records carry no timestamps, which leaves the bit rate as the one source for a duration.
    std::vector<Rec> recs(2500, Rec{0, 1, NX_NOPTS_VALUE, NX_NOPTS_VALUE});
    ASSERT_EQ(in.open(recs, &scripted, [](NXFormatContext *s) { s->max_ts_probe = 0; }), 0);
    LogCapture log;
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    EXPECT_TRUE(log.contains("Estimating duration from bitrate, this may be inaccurate\n"));
    EXPECT_EQ(in.s->streams[0]->duration, 10000);
    EXPECT_EQ(in.s->streams[1]->duration, 10000);
    // Method 2 is the bit-rate estimate. The streams above count in milliseconds, the context in
    // microseconds.
    EXPECT_EQ(in.s->duration_estimation_method, 2);
    EXPECT_EQ(in.s->duration, 10000000);
}

TEST_F(DemuxDuration, UnknownVideoRateGivesNoEstimate)
{
    // Audio declares 1 Mbit/s but complete_video sets no bit rate. The known sum would cover part
    // of the file and make the duration too long, so none is given.
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 1000, complete_audio},
                   {NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 25, complete_video}};
    std::vector<Rec> recs;
    for (int i = 0; i < 4; i++)
        recs.push_back({1, 1, i, i});
    ASSERT_EQ(in.open(recs, &scripted, [](NXFormatContext *s) { s->max_ts_probe = 4; }), 0);
    LogCapture log;
    nxformat_find_stream_info(in.s, nullptr);
    EXPECT_FALSE(log.contains("Estimating duration from bitrate"));
    EXPECT_EQ(in.s->streams[0]->duration, NX_NOPTS_VALUE);
}

TEST_F(DemuxDuration, EstimateFromTheLastTimestamps)
{
    struct Case {
        const char *name;
        std::vector<Rec> tail;
        int64_t want;
    };
    // The last regular packet starts at 199 * 40 = 7960 and lasts 40, hence 8000. In the second
    // case the extra packet at 200000 lies more than three minutes later.
    const Case cases[] = {
        {"plain end", {}, 8000},
        // A jump of more than a minute is not believed once a duration exists.
        {"late jump", {{0, 1, 200000, 200000, 40}}, 8000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test, so SetUp does not reset the configuration between them. The
        // local input likewise replaces the fixture's, to open a new file each time.
        cfg = fakedmx::Config{};
        cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 1000, complete_video}};
        std::vector<Rec> recs;
        for (int i = 0; i < 200; i++)
            recs.push_back({0, 1, 40LL * i, 40LL * i, 40, static_cast<uint8_t>(i)});
        recs.insert(recs.end(), c.tail.begin(), c.tail.end());
        fakedmx::Input input;
        ASSERT_EQ(input.open(recs, &scripted_mpeg), 0);
        EXPECT_EQ(nxformat_find_stream_info(input.s, nullptr), 0);
        EXPECT_EQ(input.s->streams[0]->duration, c.want);
        // Method 0 stands for the timestamp estimate.
        EXPECT_EQ(input.s->duration_estimation_method, 0);
        EXPECT_EQ(input.s->duration, c.want * 1000);

        // Reading starts again at the first packet.
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(nx_read_frame(input.s, pkt), 0);
        EXPECT_EQ(pkt->pts, 0);
        int n = 1;
        // The comma clears the packet before each read, including the one already read above,
        // which is why n starts at 1. The count covers the packets discovery had read as well as
        // the rest.
        while (nx_packet_clear(pkt), nx_read_frame(input.s, pkt) >= 0)
            n++;
        EXPECT_EQ(n, static_cast<int>(recs.size()));
        nx_packet_destroy(&pkt);
    }
}

TEST_F(DemuxDuration, SkippingTheTimestampEstimate)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 1000, complete_video}};
    std::vector<Rec> recs;
    for (int i = 0; i < 60; i++)
        recs.push_back({0, 1, 40LL * i, 40LL * i, 40});
    // Same format name and packet spacing as in the test above, so the option is what leaves the
    // duration unknown here.
    ASSERT_EQ(in.open(recs, &scripted_mpeg,
                      [](NXFormatContext *s) { s->skip_estimate_duration_from_pts = 1; }),
              0);
    LogCapture log;
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    EXPECT_TRUE(log.contains("Skipping duration calculation in estimate_timings_from_pts\n"));
    EXPECT_EQ(in.s->streams[0]->duration, NX_NOPTS_VALUE);
}

} // namespace
