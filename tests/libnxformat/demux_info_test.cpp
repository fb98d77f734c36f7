// Stream-information discovery over the scripted demuxer: when it stops,
// what it reads, what it derives (frame rates, chapter ends) and what it
// leaves queued for the caller.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/decode.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxformat/fake_demux.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using fakedmx::cfg;
using fakedmx::Rec;

NXInputFormat scripted = fakedmx::make_format("scripted");
// Behaves like the other scripted format but bears a name for which the warning about too few
// frames is left out.
NXInputFormat scripted_image2 = fakedmx::make_format("image2");

// A video decoder that learns the picture size from its first packet.
int sizing_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    *got = 0;
    // An empty packet is a request to drain. This decoder holds nothing back, so it reports no
    // frame.
    if (!pkt->size)
        return 0;
    ctx->pix_fmt = NX_PIX_FMT_YUV420P;
    // The pixel format and the size must both be set before kr_get_buffer, which allocates the
    // picture from them.
    int ret = kr_set_dimensions(ctx, 64, 48);
    if (ret < 0)
        return ret;
    ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    *got = 1;
    // Returning the full size says that the whole packet was consumed; a smaller value would leave
    // a remainder to decode.
    return pkt->size;
}
const KRCodec sizing_decoder = {
    .p = {.name = "sizingdec", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_MPEG4,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = sizing_decode},
};

// Gives the size and pixel format so that no decoding is needed. The frame rate stays unset and
// has to come from timestamps.
void complete_video(NXStream *st)
{
    st->codecpar->width = 64;
    st->codecpar->height = 48;
    st->codecpar->format = NX_PIX_FMT_YUV420P;
}

void complete_audio(NXStream *st)
{
    st->codecpar->sample_rate = 48000;
    st->codecpar->format = NX_SAMPLE_FMT_S16;
    nx_channel_layout_default(&st->codecpar->ch_layout, 2);
}

// n video packets, dts = f(i), pts = dts.
std::vector<Rec> video_run(int n, const std::function<int64_t(int)> &dts, int duration = 0)
{
    std::vector<Rec> recs;
    // Every packet is a key frame, and its last field is its index, cut to 8 bits.
    for (int i = 0; i < n; i++)
        recs.push_back({0, NX_PKT_FLAG_KEY, dts(i), dts(i), duration, static_cast<uint8_t>(i)});
    return recs;
}

class DemuxInfo : public ::testing::Test {
protected:
    // The scripted demuxer reads this global and counts its reads in it, so both the settings and
    // packets_read must start afresh.
    void SetUp() override { cfg = fakedmx::Config{}; }

    int open(const std::vector<Rec> &recs, const NXInputFormat *fmt = &scripted,
             const std::function<void(NXFormatContext *)> &prepare = nullptr)
    {
        return in.open(recs, fmt, prepare);
    }
    // Reads to the end of the input, so it can be asked once per open file. Packets that discovery
    // queued are included, which is how the tests tell kept packets from dropped ones.
    int packets_left()
    {
        NXPacket *pkt = nx_packet_create();
        int n = 0;
        while (nx_read_frame(in.s, pkt) >= 0) {
            n++;
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        return n;
    }

    fakedmx::Input in;
};

TEST_F(DemuxInfo, CompleteHeaderReadsNoPacket)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 48000, complete_audio}};
    // With complete parameters and max_ts_probe at 0 there is nothing to wait for, neither a
    // decoder nor a first timestamp.
    ASSERT_EQ(open({{0, 1, 0, 0, 0}, {0, 1, 10, 10, 0}},
                   &scripted, [](NXFormatContext *s) { s->max_ts_probe = 0; }),
              0);
    LogCapture log;
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    EXPECT_TRUE(log.contains("All info found\n"));
    EXPECT_EQ(cfg.packets_read, 0);
    EXPECT_EQ(packets_left(), 2);
}

TEST_F(DemuxInfo, ProbeSizeLimit)
{
    struct Case {
        const NXInputFormat *fmt;
        bool warns;
    };
    for (const Case &c : {Case{&scripted, true}, Case{&scripted_image2, false}}) {
        SCOPED_TRACE(c.fmt->name);
        cfg = fakedmx::Config{};
        // One payload alone fills the probe limit of 32 bytes. The limit is checked before the
        // next read, so exactly one packet is taken from the file.
        cfg.payload = 32;
        // At 1/90000 the time base says nothing about the frame rate, so more frames would be
        // wanted than the limit allows, and that is what the warning reports.
        cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 90000, complete_video}};
        fakedmx::Input input;
        ASSERT_EQ(input.open(video_run(10, [](int i) { return i * 3600; }), c.fmt,
                             [](NXFormatContext *s) { s->probesize = 32; }),
                  0);
        LogCapture log;
        EXPECT_EQ(nxformat_find_stream_info(input.s, nullptr), 0);
        EXPECT_TRUE(log.contains("Probe buffer size limit of 32 bytes reached\n"));
        EXPECT_EQ(log.contains("Stream #0: not enough frames to estimate rate; consider "
                               "increasing probesize\n"),
                  c.warns);
        EXPECT_EQ(cfg.packets_read, 1);
    }
}

TEST_F(DemuxInfo, RealFrameRateFromTimestamps)
{
    struct Case {
        int tb_den;
        int n;
        std::function<int64_t(int)> dts;
        NXRational want;
    };
    // 90000 / 3600 is 25. In the second case the times round to 0, 33, 67, 100, so no common step
    // exists, and the rate has to be matched against a grid of standard rates.
    const Case cases[] = {
        // Exact 25 fps ticks: the common step of 3600 gives the rate.
        {90000, 30, [](int i) { return 3600LL * i; }, {25, 1}},
        // NTSC rate in milliseconds: steps of 33 and 34, only the grid fits.
        {1000, 100, [](int i) { return std::llround(i * 1001.0 / 30); }, {30000, 1001}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tb_den);
        cfg = fakedmx::Config{};
        cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, c.tb_den, complete_video}};
        fakedmx::Input input;
        ASSERT_EQ(input.open(video_run(c.n, c.dts), &scripted), 0);
        EXPECT_EQ(nxformat_find_stream_info(input.s, nullptr), 0);
        const NXStream *st = input.s->streams[0];
        EXPECT_EQ(st->r_frame_rate.num, c.want.num);
        EXPECT_EQ(st->r_frame_rate.den, c.want.den);
        EXPECT_EQ(st->avg_frame_rate.num, c.want.num) << "taken from the real rate";
        EXPECT_EQ(st->avg_frame_rate.den, c.want.den);
    }
}

TEST_F(DemuxInfo, MillisecondTimeBaseNeedsFortySteps)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 1000, complete_video}};
    ASSERT_EQ(open(video_run(100, [](int i) { return 40LL * i; })), 0);
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    // 40 steps need 41 packets; the check comes before each read.
    EXPECT_EQ(cfg.packets_read, 41);
    EXPECT_EQ(packets_left(), 100) << "the packets read stay queued";
}

TEST_F(DemuxInfo, FpsProbeSizeOverridesTheStepTarget)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 1000, complete_video}};
    ASSERT_EQ(open(video_run(100, [](int i) { return 40LL * i; }), &scripted,
                   [](NXFormatContext *s) { s->fps_probe_size = 5; }),
              0);
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    // Five steps need six packets, by the same count as in the test above.
    EXPECT_EQ(cfg.packets_read, 6);
}

TEST_F(DemuxInfo, DecodesToCompleteParametersAndKeepsPackets)
{
    // No size comes from the header, so a decoder has to supply it. The time base of 1/25 is
    // believed for MPEG-4, so no further packets are needed for the frame rate.
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 25}};
    ASSERT_EQ(open(video_run(10, [](int i) { return i; }), &scripted,
                   [](NXFormatContext *s) { s->video_codec = &sizing_decoder.p; }),
              0);
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    const NXStream *st = in.s->streams[0];
    EXPECT_EQ(st->codecpar->width, 64);
    EXPECT_EQ(st->codecpar->height, 48);
    EXPECT_EQ(st->codecpar->format, NX_PIX_FMT_YUV420P);
    // The decoder is opened just for discovery. The caller receives the results in codecpar, and
    // the temporary state in info is gone as well.
    EXPECT_FALSE(nx_codec_is_open(kr_sti(in.s->streams[0])->avctx)) << "closed after discovery";
    EXPECT_EQ(kr_sti(in.s->streams[0])->info, nullptr);
    EXPECT_EQ(cfg.packets_read, 1) << "complete after the first decoded frame";
    // The packet given to the decoder is queued again, so the caller still gets all ten.
    EXPECT_EQ(packets_left(), 10);
}

TEST_F(DemuxInfo, NobufferDropsThePacketsRead)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 25}};
    ASSERT_EQ(open(video_run(10, [](int i) { return i; }), &scripted,
                   [](NXFormatContext *s) {
                       s->video_codec = &sizing_decoder.p;
                       // With this flag the packets read are not queued. The one used to find the
                       // size is lost to the caller, who gets nine of ten.
                       s->flags |= NXFMT_FLAG_NOBUFFER;
                   }),
              0);
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    const int read = cfg.packets_read;
    EXPECT_EQ(read, 1);
    EXPECT_EQ(packets_left(), 10 - read);
}

TEST_F(DemuxInfo, IncompleteStreamIsReported)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 25}}; // no decoder, no size
    ASSERT_EQ(open(video_run(3, [](int i) { return i; })), 0);
    LogCapture log;
    EXPECT_LT(nxformat_find_stream_info(in.s, nullptr), 0);
    // The stream has a known codec but no size, so the reason names the size. Discovery still runs
    // to the end of the three packets before it gives up.
    EXPECT_TRUE(log.contains("): unspecified size\nConsider increasing the value for the "
                             "'analyzeduration' (0) and 'probesize' (5000000) options\n"));
    EXPECT_TRUE(log.contains("Could not find codec parameters for stream 0 ("));
}

// A nonzero return asks the library to abandon what it is doing.
int stop_now(void *)
{
    return 1;
}

TEST_F(DemuxInfo, InterruptIsNotSuccess)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 48000, complete_audio}};
    ASSERT_EQ(open({{0, 1, 0, 0, 0}}), 0);
    // Installed after opening, so the interruption hits discovery and not the header. The
    // parameters are already complete, yet the result must be the exit code and not success.
    in.s->interrupt_callback = {stop_now, nullptr};
    LogCapture log;
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), NXERROR_EXIT);
    EXPECT_TRUE(log.contains("interrupted\n"));
}

TEST_F(DemuxInfo, DtsJumpsRestartTheRun)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, 1, 1000, complete_video}};
    // Steps of 40, then a jump of 100000 (more than 1000 steps), then a step back.
    std::vector<Rec> recs = video_run(6, [](int i) { return 40LL * i; });
    // The average step so far is 40, so a jump of 100000 exceeds 1000 * 40 = 40000 and starts a
    // new run. 100240 then continues that run, and 100000 falls behind it.
    recs.push_back({0, 1, 100200, 100200, 0, 0});
    recs.push_back({0, 1, 100240, 100240, 0, 0});
    recs.push_back({0, 1, 100000, 100000, 0, 0});
    ASSERT_EQ(open(recs), 0);
    LogCapture log;
    // The result is not checked, since this test is about the messages. Packets are numbered from
    // 0 in them, so DTS 200 belongs to packet 5.
    nxformat_find_stream_info(in.s, nullptr);
    EXPECT_TRUE(log.contains(
        "DTS discontinuity in stream 0: packet 5 with DTS 200, packet 6 with DTS 100200\n"));
    EXPECT_TRUE(log.contains(
        "Non-increasing DTS in stream 0: packet 7 with DTS 100240, packet 8 with DTS 100000\n"));
}

TEST_F(DemuxInfo, ChapterEndsAreClosed)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 48000, [](NXStream *st) {
                        complete_audio(st);
                        st->duration = 480000; // 10 s
                        st->start_time = 0;
                    }}};
    // The chapters are added out of time order and with different time bases, so finding the next
    // start means comparing times, not array neighbours or raw numbers.
    cfg.after_header = [](NXFormatContext *s) {
        kr_new_chapter(s, 2, NXRational{1, 1000}, 4000, NX_NOPTS_VALUE, "second");
        kr_new_chapter(s, 1, NXRational{1, 90000}, 0, NX_NOPTS_VALUE, "first");
        kr_new_chapter(s, 3, NXRational{1, 1000}, 12000, NX_NOPTS_VALUE, "after the end");
    };
    ASSERT_EQ(open({}, &scripted, [](NXFormatContext *s) { s->max_ts_probe = 0; }), 0);
    EXPECT_EQ(nxformat_find_stream_info(in.s, nullptr), 0);
    EXPECT_EQ(in.s->duration, 10000000);
    // Method 1: the 480000 samples at 48000 per second that the stream declares give the 10 s.
    EXPECT_EQ(in.s->duration_estimation_method, 1) << "from the streams";
    ASSERT_EQ(in.s->nb_chapters, 3u);
    EXPECT_EQ(in.s->chapters[0]->end, 10000) << "the file's end, in ms";
    // "second" starts at 4000 ms, which is 4 * 90000 = 360000 in this chapter's units.
    EXPECT_EQ(in.s->chapters[1]->end, 360000) << "where the next starts, in 1/90000";
    // The start at 12 s lies past the 10 s file end. Closing it there would put the end before the
    // start, so it gets length zero.
    EXPECT_EQ(in.s->chapters[2]->end, 12000) << "its own start";
}

TEST_F(DemuxInfo, ParameterCompletenessMessages)
{
    struct Case {
        NXMediaType type;
        NXCodecID id;
        std::function<void(NXCodecContext *)> set;
        const char *msg; // null: complete
    };
    // The order follows the checks: each audio case for PCM supplies one more field and so reaches
    // the next message. MP3 is stopped earlier by its frame size, and a data stream passes even
    // without a codec id, which fails an audio stream.
    const Case cases[] = {
        {NXMEDIA_TYPE_DATA, NX_CODEC_ID_NONE, nullptr, nullptr},
        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_NONE, nullptr, "unknown codec"},
        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3, [](NXCodecContext *c) { c->sample_rate = 1; },
         "unspecified frame size"},
        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, nullptr, "unspecified sample format"},
        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE,
         [](NXCodecContext *c) { c->sample_fmt = NX_SAMPLE_FMT_S16; }, "unspecified sample rate"},
        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE,
         [](NXCodecContext *c) {
             c->sample_fmt = NX_SAMPLE_FMT_S16;
             c->sample_rate = 8000;
         },
         "unspecified number of channels"},
        {NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, nullptr, "unspecified size"},
        {NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, [](NXCodecContext *c) { c->width = 2; },
         "unspecified pixel format"},
        {NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_HDMV_PGS_SUBTITLE, nullptr, "unspecified size"},
        {NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_HDMV_PGS_SUBTITLE,
         [](NXCodecContext *c) { c->width = 2; }, nullptr},
    };
    NXFormatContext *s = nxformat_alloc_context();
    s->iformat = &scripted; // streams get their demux state
    for (const Case &c : cases) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        ASSERT_NE(st, nullptr);
        NXCodecContext *avctx = kr_sti(st)->avctx;
        avctx->codec_type = c.type;
        avctx->codec_id = c.id;
        // Both formats start as unknown, so one counts as present just where a case sets it.
        avctx->pix_fmt = NX_PIX_FMT_NONE;
        avctx->sample_fmt = NX_SAMPLE_FMT_NONE;
        if (c.set)
            c.set(avctx);
        // A complete stream leaves msg untouched, so the text is compared only for the incomplete
        // cases.
        const char *msg = nullptr;
        EXPECT_EQ(kr_stream_params_complete(st, &msg), c.msg == nullptr) << st->index;
        if (c.msg) {
            EXPECT_STREQ(msg, c.msg) << st->index;
        }
    }
    // Detached before freeing, since the context was never opened with this format.
    s->iformat = nullptr;
    nx_format_free_context(s);
}

} // namespace

namespace {

// Global so that the callback below can reach it. discover() sets it to 0 before each file.
int pictures_started = 0;
int counting_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    // The decoder asks for a buffer when it starts a picture, so counting the requests counts the
    // pictures. The allocation itself is left to the default function, and decoding goes on
    // unchanged.
    pictures_started++;
    return nxcodec_default_get_buffer(ctx, frame, flags);
}

// Pictures the H.264 decoder starts during discovery of an MP4 fixture, and
// the reorder depth discovery leaves in the parameters.
struct DecodedDuringDiscovery {
    int pictures;
    int video_delay;
};

DecodedDuringDiscovery discover(const char *name)
{
    MovInput in(read_test_file(name));
    EXPECT_EQ(in.ret, 0);
    if (in.ret < 0)
        return {-1, -1};
    pictures_started = 0;
    // The hook has to be in place after opening, when the stream exists, and before discovery,
    // which opens the decoder.
    kr_sti(in.s->streams[0])->avctx->get_buffer2 = counting_get_buffer;
    EXPECT_GE(nxformat_find_stream_info(in.s, nullptr), 0);
    return {pictures_started, in.s->streams[0]->codecpar->video_delay};
}

} // namespace

// A reorder depth that the active sequence parameter set declares is trusted
// at once, so discovery decodes no picture after the one that activated it
// (the MP4 fixtures read several video packets before all info is found).
// The MOV fixture's stream declares depth 0, which is trusted only after
// seven decoded frames.
TEST(DemuxInfoH264, DecodesOnlyWhatTheReorderDepthNeeds)
{
    struct Case {
        const char *file;
        int pictures;
        int video_delay;
    };
    // The first two files declare a depth of 2 and stop after one picture. The third ends with the
    // same depth it declared, 0, but it takes seven pictures to accept it.
    const Case cases[] = {
        {"h264-main-aac.mp4", 1, 2},
        {"h264-aac-fragmented.mp4", 1, 2},
        {"h264-pcm-s16le.mov", 7, 0},
    };
    for (const Case &c : cases) {
        const DecodedDuringDiscovery got = discover(c.file);
        EXPECT_EQ(got.pictures, c.pictures) << c.file;
        EXPECT_EQ(got.video_delay, c.video_delay) << c.file;
    }
}
