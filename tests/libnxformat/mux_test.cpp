// The mux core over fake muxers: output contexts, stream checks, the
// header, timestamp completion, interleaving, negative-timestamp shifts,
// automatic bitstream filters and the trailer.
#include "libnxformat/mux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxutil/frame.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the mux core against muxers made of small callbacks that note what reaches them in one
// global record. A test builds a context, adds streams, writes the header, sends packets directly
// or through the interleaver, and compares the recorded packets with the expected order,
// timestamps or payload. The record is shared by all contexts of a test and is cleared before each
// test; tests that loop over cases clear it again themselves. Errors are checked by return code
// and often by the logged text as well.
struct Written {
    int stream;
    int64_t pts, dts, duration;
    int size;
    std::vector<uint8_t> data;
};

// The callbacks are plain functions without a user pointer, so what they record has to be global.
// Two contexts alive in the same test add to the same counts.
struct Record {
    std::vector<Written> packets;
    int headers = 0, trailers = 0, deinits = 0, inits = 0, checks = 0;
    // What fake_init returns. A test sets it before initialising a context to choose between 0, a
    // positive result and an error.
    int init_result = 0;
} rec;

int fake_init(NXFormatContext *)
{
    rec.inits++;
    return rec.init_result;
}
int fake_header(NXFormatContext *)
{
    rec.headers++;
    return 0;
}
int fake_packet(NXFormatContext *, NXPacket *pkt)
{
    // The payload is copied, since the packet belongs to the caller and its data need not outlive
    // this call.
    rec.packets.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->size,
                           std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
    return 0;
}
int fake_trailer(NXFormatContext *)
{
    rec.trailers++;
    return 0;
}
void fake_deinit(NXFormatContext *)
{
    rec.deinits++;
}
// Inserts the ADTS-to-config filter when AAC packets carry ADTS headers.
int fake_check(NXFormatContext *, NXStream *st, const NXPacket *pkt)
{
    rec.checks++;
    // The size test comes first so that both header bytes can be read. The mask keeps the upper
    // half of the second byte: 0xF1 & 0xf0 gives 0xf0, which completes the twelve set bits that
    // open an ADTS frame.
    if (st->codecpar->codec_id == NX_CODEC_ID_AAC && pkt->size > 2 && pkt->data[0] == 0xff &&
        (pkt->data[1] & 0xf0) == 0xf0) {
        const int ret = kr_stream_add_bitstream_filter(st, "aac_adtstoasc", nullptr);
        // A failure to add the filter is passed on as it is; 1 tells the core that this stream
        // needs no further check.
        return ret < 0 ? ret : 1;
    }
    return 1;
}

// Has no init callback and does not set NXFMT_TS_NEGATIVE, so the core itself has to keep
// timestamps from going below zero.
const NXOutputFormat fake_muxer = {
    .name = "fake", .long_name = "fake muxer", .audio_codec = NX_CODEC_ID_AAC,
    .video_codec = NX_CODEC_ID_H264, .write_header = fake_header, .write_packet = fake_packet,
    .write_trailer = fake_trailer, .deinit = fake_deinit, .check_bitstream = fake_check};
// Has an init callback, which runs apart from the header, and accepts negative timestamps.
const NXOutputFormat init_muxer = {
    .name = "initmux", .flags = NXFMT_TS_NEGATIVE, .write_header = fake_header,
    .write_packet = fake_packet, .init = fake_init, .deinit = fake_deinit};
const NXOutputFormat notimestamps_muxer = {
    .name = "nots", .flags = NXFMT_NOTIMESTAMPS | NXFMT_NOFILE | NXFMT_NODIMENSIONS,
    .write_packet = fake_packet};
// The list of tag tables ends with a null pointer.
const NXCodecTag *const mp4_tag_list[] = {kr_codec_mp4_tags, nullptr};
const NXOutputFormat tagged_muxer = {.name = "tagged", .codec_tag = mp4_tag_list,
                                     .write_packet = fake_packet};
// The two internal flags limit this muxer to one stream of a type and to the default codecs named
// here.
const NXOutputFormat one_each_muxer = {
    .name = "oneeach", .audio_codec = NX_CODEC_ID_AAC, .video_codec = NX_CODEC_ID_H264,
    .flags_internal = KR_FMT_FLAG_MAX_ONE_OF_EACH | KR_FMT_FLAG_ONLY_DEFAULT_CODECS,
    .write_packet = fake_packet};

// Lets a test that stops early at a failed ASSERT still free its context.
struct ContextDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};
using ContextPtr = std::unique_ptr<NXFormatContext, ContextDeleter>;

class Mux : public ::testing::Test {
protected:
    // Assigning a fresh Record also puts init_result back to 0, so a failure chosen by one test
    // cannot leak into the next.
    void SetUp() override { rec = Record{}; }

    ContextPtr output(const NXOutputFormat *fmt)
    {
        NXFormatContext *s = nullptr;
        EXPECT_EQ(nx_format_alloc_output_context(&s, fmt, nullptr, "out.fake"), 0);
        return ContextPtr(s);
    }
    // The default time base makes one tick a millisecond, so most timestamps in the tests can be
    // read as milliseconds.
    static NXStream *video(NXFormatContext *s, NXRational tb = {1, 1000})
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = NX_CODEC_ID_H264;
        st->codecpar->width = 64;
        st->codecpar->height = 48;
        st->time_base = tb;
        return st;
    }
    static NXStream *audio(NXFormatContext *s, NXRational tb = {1, 1000})
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = NX_CODEC_ID_AAC;
        st->codecpar->sample_rate = 48000;
        st->codecpar->ch_layout.nb_channels = 2;
        st->time_base = tb;
        return st;
    }
    // A packet with a 4-byte payload.
    static NXPacket *packet(int stream, int64_t pts, int64_t dts, int64_t duration = 1)
    {
        NXPacket *pkt = nx_packet_create();
        EXPECT_EQ(nx_packet_new_payload(pkt, 4), 0);
        // The fill byte is the stream index plus one, reduced to a byte, so it repeats when a test
        // has more than 256 streams.
        memset(pkt->data, stream + 1, 4);
        pkt->stream_index = stream;
        pkt->pts = pts;
        pkt->dts = dts;
        pkt->duration = duration;
        return pkt;
    }
    // Sends one packet down either path and frees the packet structure afterwards, whether or not
    // the call succeeded. The muxer may not have seen the packet yet when an interleaved write
    // returns 0.
    static int write(NXFormatContext *s, int stream, int64_t pts, int64_t dts, bool interleaved,
                     int64_t duration = 1)
    {
        NXPacket *pkt = packet(stream, pts, dts, duration);
        const int ret = interleaved ? nx_interleaved_write_frame(s, pkt) : nx_write_frame(s, pkt);
        nx_packet_destroy(&pkt);
        return ret;
    }
    // Lists stream and dts in the order the muxer received them. The dts is in ticks of its own
    // stream, so values of different streams compare directly only if their time bases agree.
    static std::vector<std::pair<int, int64_t>> order()
    {
        std::vector<std::pair<int, int64_t>> o;
        for (const Written &w : rec.packets)
            o.emplace_back(w.stream, w.dts);
        return o;
    }
};

} // namespace

TEST_F(Mux, AllocationByNameAndFileName)
{
    // A pointer that is neither null nor valid shows that a failed allocation clears the output
    // argument instead of leaving it alone.
    NXFormatContext *s = reinterpret_cast<NXFormatContext *>(1);
    LogCapture log;
    EXPECT_EQ(nx_format_alloc_output_context(&s, nullptr, "nosuchformat", "a.mp4"),
              NXERROR(EINVAL));
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("Requested output format 'nosuchformat' is not known.\n"));
    EXPECT_EQ(nx_format_alloc_output_context(&s, nullptr, nullptr, "a.unknownext"),
              NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unable to choose an output format for 'a.unknownext'; use a "
                             "standard extension for the filename or specify the format "
                             "manually.\n"));

    ContextPtr out = output(&fake_muxer);
    EXPECT_STREQ(out->url, "out.fake");
    EXPECT_EQ(out->oformat, &fake_muxer);
}

TEST_F(Mux, HeaderSetsEncoderAndDropsEncoderKeys)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    // Both encoder-* keys go, title stays and the header adds encoder, which makes the two entries
    // counted below.
    nx_dict_set(&s->metadata, "encoder-settings", "x", 0);
    nx_dict_set(&s->metadata, "encoder-name", "y", 0);
    nx_dict_set(&s->metadata, "title", "t", 0);
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    EXPECT_STREQ(nx_dict_get(s->metadata, "encoder", nullptr, 0)->value, "Nxfm62.12.101");
    EXPECT_EQ(nx_dict_count(s->metadata), 2);
    EXPECT_EQ(rec.headers, 1);

    ContextPtr b = output(&fake_muxer);
    video(b.get());
    // With bitexact no encoder entry may remain, so one that was already set has to be removed as
    // well.
    nx_dict_set(&b->metadata, "encoder", "old", 0);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "fflags", "+bitexact", 0);
    nx_dict_set(&opts, "nosuchoption", "1", 0);
    ASSERT_EQ(nx_format_write_header(b.get(), &opts), 0);
    EXPECT_EQ(nx_dict_get(b->metadata, "encoder", nullptr, 0), nullptr);
    ASSERT_EQ(nx_dict_count(opts), 1) << "unused options are handed back";
    EXPECT_NE(nx_dict_get(opts, "nosuchoption", nullptr, 0), nullptr);
    // The dictionary now holds what the header did not use, and it still belongs to the caller.
    nx_dict_free(&opts);
}

TEST_F(Mux, StreamChecks)
{
    {
        ContextPtr s = output(&fake_muxer);
        NXStream *st = video(s.get());
        // Both ratios are set and differ, which stops the output before the muxer's header
        // callback runs.
        st->sample_aspect_ratio = NXRational{4, 3};
        st->codecpar->sample_aspect_ratio = NXRational{1, 1};
        LogCapture log;
        EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(
            "Aspect ratio mismatch between muxer (4/3) and encoder layer (1/1)\n"));
        EXPECT_EQ(rec.headers, 0);
    }
    {
        ContextPtr s = output(&fake_muxer);
        // A numerator of zero is no usable time base, so the core picks one: 1/90000 for the video
        // stream and one tick per sample, 1/48000, for the audio stream.
        NXStream *st = video(s.get(), NXRational{0, 1});
        // 0/1 means the ratio is unknown, so the 1/1 in the codec parameters is no mismatch.
        st->sample_aspect_ratio = NXRational{0, 1};
        st->codecpar->sample_aspect_ratio = NXRational{1, 1};
        NXStream *a = audio(s.get(), NXRational{0, 1});
        ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
        EXPECT_EQ(st->time_base.den, 90000);
        EXPECT_EQ(a->time_base.den, 48000);
        EXPECT_EQ(s->avoid_negative_ts, 1) << "a muxer without negative timestamps";
    }
    {
        ContextPtr s = output(&fake_muxer);
        LogCapture log;
        EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("No streams to mux were specified\n"));
        // The same context is used again after the failed header; now it has a stream, and the
        // check gets as far as the sample rate.
        NXStream *a = audio(s.get());
        a->codecpar->sample_rate = 0;
        EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("sample rate not set\n"));
    }
    {
        ContextPtr s = output(&one_each_muxer);
        video(s.get());
        video(s.get());
        LogCapture log;
        EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("oneeach muxer does not support more than one stream of type video\n"));
    }
    {
        ContextPtr s = output(&one_each_muxer);
        // A single video stream respects the limit on streams, so it is the codec that is refused
        // here.
        video(s.get())->codecpar->codec_id = NX_CODEC_ID_HEVC;
        LogCapture log;
        EXPECT_EQ(nx_format_write_header(s.get(), nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("oneeach muxer supports only codec h264 for type video\n"));
    }
}

TEST_F(Mux, CodecTagsAndQueries)
{
    ContextPtr s = output(&tagged_muxer);
    NXStream *st = video(s.get());
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // The stream came without a tag; the header filled it in from the muxer's table.
    EXPECT_EQ(st->codecpar->codec_tag, static_cast<unsigned>(NXMKTAG('a', 'v', 'c', '1')));

    ContextPtr bad = output(&tagged_muxer);
    // A tag that is already set is checked against the codec id rather than replaced: this one
    // does not fit H.264.
    video(bad.get())->codecpar->codec_tag = NXMKTAG('h', 'v', 'c', '1');
    LogCapture log;
    EXPECT_EQ(nx_format_write_header(bad.get(), nullptr), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Tag hvc1 incompatible with output codec id '27' (avc1)\n"))
        << log.text();

    // A tag table gives a definite yes or no. Without one, the muxer's default codecs give 1 and
    // other codecs are unknown, unless the muxer accepts nothing but its defaults, which turns
    // unknown into 0.
    EXPECT_EQ(nx_format_query_codec(&tagged_muxer, NX_CODEC_ID_H264, 0), 1);
    EXPECT_EQ(nx_format_query_codec(&tagged_muxer, NX_CODEC_ID_PRORES, 0), 0);
    EXPECT_EQ(nx_format_query_codec(&fake_muxer, NX_CODEC_ID_AAC, 0), 1);
    EXPECT_EQ(nx_format_query_codec(&fake_muxer, NX_CODEC_ID_MP3, 0), NXERROR_PATCHWELCOME);
    EXPECT_EQ(nx_format_query_codec(&one_each_muxer, NX_CODEC_ID_MP3, 0), 0);
    EXPECT_EQ(nx_format_query_codec(nullptr, NX_CODEC_ID_MP3, 0), NXERROR_PATCHWELCOME);
}

TEST_F(Mux, InitCallbackInitialisesStreamsOnce)
{
    ContextPtr s = output(&init_muxer);
    video(s.get());
    // The results cross over: an init callback that returns 0 makes this call return 1, and one
    // that returns 1 makes it return 0. A header written afterwards repeats the same value.
    EXPECT_EQ(nx_format_init_output(s.get(), nullptr), 1);
    EXPECT_EQ(s->avoid_negative_ts, 0) << "negative timestamps allowed";
    // Init has just chosen 0, so a 1 that survives the header shows that the choice is not made
    // twice.
    s->avoid_negative_ts = 1; // not recomputed by the header
    EXPECT_EQ(nx_format_write_header(s.get(), nullptr), 1);
    EXPECT_EQ(s->avoid_negative_ts, 1);
    // The header found the output initialised and did not call init again.
    EXPECT_EQ(rec.inits, 1);

    rec.init_result = 1;
    ContextPtr later = output(&init_muxer);
    video(later.get());
    EXPECT_EQ(nx_format_init_output(later.get(), nullptr), 0);
    EXPECT_EQ(nx_format_write_header(later.get(), nullptr), 0);

    rec.init_result = NXERROR(EIO);
    ContextPtr failing = output(&init_muxer);
    video(failing.get());
    EXPECT_EQ(nx_format_init_output(failing.get(), nullptr), NXERROR(EIO));
    // The two earlier contexts are still alive and had no trailer, so this one call belongs to the
    // failed context.
    EXPECT_EQ(rec.deinits, 1) << "a failed init is deinitialised";
}

TEST_F(Mux, EqualDtsWritesTheLowerStreamFirst)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    video(s.get());
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // The higher stream is queued first on purpose: it has to wait for stream 0, and the tie at
    // dts 0 is then settled by stream index, not by arrival.
    ASSERT_EQ(write(s.get(), 1, 0, 0, true), 0);
    ASSERT_EQ(write(s.get(), 0, 0, 0, true), 0);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{{0, 0}, {1, 0}}));
    EXPECT_EQ(rec.trailers, 1);
    // The trailer also runs deinit, before the context is freed.
    EXPECT_EQ(rec.deinits, 1);
}

TEST_F(Mux, NonMonotonicDtsIsRefused)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    NXStream *sub = nx_format_new_stream(s.get(), nullptr);
    sub->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);

    LogCapture log;
    ASSERT_EQ(write(s.get(), 0, 0, 0, false), 0);
    // Zero has to count as a real previous dts, not as a sign that nothing was written yet.
    EXPECT_EQ(write(s.get(), 0, 0, 0, false), NXERROR(EINVAL)) << "a repeated dts of 0";
    EXPECT_TRUE(log.contains("Application provided invalid, non monotonically increasing dts to "
                             "muxer in stream 0: 0 >= 0\n"));
    ASSERT_EQ(write(s.get(), 0, 5, 5, false), 0);
    EXPECT_EQ(write(s.get(), 0, 5, 5, false), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("in stream 0: 5 >= 5\n"));
    // The dts itself is fine, 7 after 5; the packet is refused because it would be shown before it
    // is decoded.
    EXPECT_EQ(write(s.get(), 0, 6, 7, false), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("pts (6) < dts (7) in stream 0\n"));

    ASSERT_EQ(write(s.get(), 1, 3, 3, false), 0);
    EXPECT_EQ(write(s.get(), 1, 3, 3, false), 0) << "subtitles may repeat a dts";
    // Two packets were accepted on each stream, at 0 and 5 for the video and twice at 3 for the
    // subtitles; refused ones never reach the muxer.
    EXPECT_EQ(rec.packets.size(), 4u);
}

TEST_F(Mux, NoTimestampMuxersWaiveTheChecks)
{
    ContextPtr s = output(&notimestamps_muxer);
    video(s.get());
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // The same repeated dts on a video stream is an error for a muxer that keeps timestamps.
    ASSERT_EQ(write(s.get(), 0, 3, 3, false), 0);
    EXPECT_EQ(write(s.get(), 0, 3, 3, false), 0);
}

TEST_F(Mux, NegativeDtsShiftsEveryStream)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    // The two time bases differ, so a shift applied in raw ticks would give a wrong result for the
    // second stream.
    audio(s.get(), NXRational{1, 2000});
    s->avoid_negative_ts = 1;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // The first packet fixes the shift at 2 ms, which takes its dts from -2 to 0. The audio packet
    // at 0 must move by the same time, 4 ticks of 1/2000 s, or the streams would drift apart.
    ASSERT_EQ(write(s.get(), 0, -2, -2, false), 0);
    ASSERT_EQ(write(s.get(), 1, 0, 0, false, 0), 0);
    ASSERT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(rec.packets[0].dts, 0);
    EXPECT_EQ(rec.packets[0].pts, 0);
    EXPECT_EQ(rec.packets[1].dts, 4) << "2 ms in the audio time base";

    // SetUp runs once for the whole test, so the record is cleared by hand before the second
    // context.
    rec = Record{};
    ContextPtr off = output(&fake_muxer);
    video(off.get());
    off->avoid_negative_ts = 0;
    ASSERT_EQ(nx_format_write_header(off.get(), nullptr), 0);
    ASSERT_EQ(write(off.get(), 0, -2, -2, false), 0);
    EXPECT_EQ(rec.packets[0].dts, -2) << "disabled: no shift";
}

TEST_F(Mux, DtsFromPtsThroughTheReorderBuffer)
{
    ContextPtr s = output(&fake_muxer);
    NXStream *st = video(s.get());
    // One picture of delay puts dts behind pts. The first packet, pts 5 with a duration of 1, gets
    // dts 4, one duration earlier; the second, pts 7, gets 5, the pts left over from the first.
    st->codecpar->video_delay = 1;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    ASSERT_EQ(write(s.get(), 0, 5, NX_NOPTS_VALUE, false, 1), 0);
    EXPECT_EQ(rec.packets[0].dts, 4);
    EXPECT_EQ(rec.packets[0].pts, 5);
    ASSERT_EQ(write(s.get(), 0, 7, NX_NOPTS_VALUE, false, 1), 0);
    EXPECT_EQ(rec.packets[1].dts, 5);
}

TEST_F(Mux, MissingTimestampsAndDurations)
{
    ContextPtr s = output(&fake_muxer);
    NXStream *st = video(s.get(), NXRational{1, 90000});
    // At 25 pictures a second one picture lasts 90000 / 25 = 3600 ticks, which is the duration
    // filled in for a packet that has 0.
    st->avg_frame_rate = NXRational{25, 1};
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    LogCapture log;
    ASSERT_EQ(write(s.get(), 0, NX_NOPTS_VALUE, NX_NOPTS_VALUE, false, 0), 0);
    ASSERT_EQ(write(s.get(), 0, NX_NOPTS_VALUE, NX_NOPTS_VALUE, false, 0), 0);
    EXPECT_TRUE(log.contains("Timestamps are unset in a packet for stream 0."));
    ASSERT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(rec.packets[0].duration, 3600);
    EXPECT_EQ(rec.packets[0].dts, 0);
    EXPECT_EQ(rec.packets[1].dts, 1) << "made-up timestamps advance one tick per frame";
    // A negative duration is logged, but the packet is still written.
    EXPECT_EQ(write(s.get(), 0, 100, 100, false, -5), 0);
    EXPECT_TRUE(log.contains("Packet with invalid duration -5 in stream 0\n"));
}

// An audio packet without a duration lasts its samples, in the stream's
// time base whatever it is (one in its samples among them).
TEST_F(Mux, GuessedAudioDurationInAnyTimeBase)
{
    // Stereo 16-bit samples take 4 bytes per frame, so 4800 bytes are 1200 frames, or 25 ms at 48
    // kHz. Results are rounded to the nearest tick: 4 bytes in milliseconds give 0.02 and so 0,
    // while 1200 frames in 1/44100 s give 1102.5 and so 1103.
    struct Case {
        int sample_rate;
        NXRational tb;
        int bytes;
        int64_t duration;
    } cases[] = {
        {48000, {1, 48000}, 4800, 1200}, {48000, {1, 48000}, 4, 1},     {48000, {1, 1000}, 4800, 25},
        {48000, {1, 1000}, 4, 0},        {48000, {1, 90000}, 4800, 2250}, {48000, {2, 48000}, 4800, 600},
        {48000, {1, 96000}, 4800, 2400}, {44100, {1, 48000}, 4800, 1306}, {48000, {1, 44100}, 4800, 1103},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sample_rate) + " in " + std::to_string(c.tb.num) + "/" +
                     std::to_string(c.tb.den) + ", " + std::to_string(c.bytes) + " bytes");
        ContextPtr s = output(&fake_muxer);
        NXStream *st = audio(s.get(), c.tb);
        st->codecpar->codec_id = NX_CODEC_ID_PCM_S16LE;
        st->codecpar->sample_rate = c.sample_rate;
        // The packet is built by hand because the fixture's helper fixes the payload at 4 bytes.
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(nx_packet_new_payload(pkt, c.bytes), 0);
        EXPECT_EQ(kr_guess_packet_duration(st, pkt), c.duration);
        nx_packet_destroy(&pkt);
    }
}

TEST_F(Mux, InterleavingByTimeAcrossThreeStreams)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get(), NXRational{1, 90000});
    audio(s.get(), NXRational{1, 48000});
    video(s.get(), NXRational{1, 1000});
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);

    // Stream 0: 0, 40 ms; stream 1: 0, 20, 60 ms; stream 2: 10, 30 ms.
    ASSERT_EQ(write(s.get(), 0, 0, 0, true), 0);
    ASSERT_EQ(write(s.get(), 0, 3600, 3600, true), 0);
    ASSERT_EQ(write(s.get(), 1, 0, 0, true), 0);
    ASSERT_EQ(write(s.get(), 1, 960, 960, true), 0);
    ASSERT_EQ(write(s.get(), 1, 2880, 2880, true), 0);
    // Nothing may go out while a stream is empty, as its first packet could turn out to be the
    // earliest.
    EXPECT_EQ(rec.packets.size(), 0u) << "stream 2 has nothing queued yet";
    ASSERT_EQ(write(s.get(), 2, 10, 10, true), 0);
    ASSERT_EQ(write(s.get(), 2, 30, 30, true), 0);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    // In milliseconds this is 0, 0, 10, 20, 30, 40, 60: 960 ticks of 1/48000 s are 20 ms and 3600
    // ticks of 1/90000 s are 40 ms. The order follows time, not the raw numbers, and the tie at 0
    // goes to the lower stream.
    EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{
                           {0, 0}, {1, 0}, {2, 10}, {1, 960}, {2, 30}, {0, 3600}, {1, 2880}}));
}

// Past max_interleave_delta between the first queued packet and the
// latest of the streams that are not subtitles, the first is written. A
// subtitle queued far later, behind which the pictures are sorted, is not
// the latest.
TEST_F(Mux, InterleaveDeltaForcesOutput)
{
    for (const bool subtitle : {false, true}) {
        for (const int64_t delta : {int64_t{10000000}, int64_t{0}}) {
            rec = Record{};
            ContextPtr s = output(&fake_muxer);
            video(s.get());
            // This second video stream never gets a packet, so without the delay limit nothing
            // would leave the queue before the flush.
            video(s.get());
            if (subtitle) {
                NXStream *sub = nx_format_new_stream(s.get(), nullptr);
                sub->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;
                sub->time_base = NXRational{1, 1000};
            }
            // The limit is in microseconds, so 10000000 is 10 s; 0 switches it off.
            s->max_interleave_delta = delta;
            ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
            if (subtitle) {
                // Queued first and 30 s in. If it counted as the latest packet, the first picture
                // would already exceed the limit and go out.
                ASSERT_EQ(write(s.get(), 2, 30000, 30000, true), 0);
            }
            // The last of these sits at 10000 ms, a span of exactly 10 s, which does not exceed
            // the limit.
            for (int i = 0; i <= 10; i++)
                ASSERT_EQ(write(s.get(), 0, i * 1000, i * 1000, true), 0);
            EXPECT_EQ(rec.packets.size(), 0u) << "a span of 10 s waits";
            // One millisecond more passes the limit. Once the packet at 0 is gone the span is 1000
            // to 10001 ms, so the next one waits again.
            ASSERT_EQ(write(s.get(), 0, 10001, 10001, true), 0);
            if (delta) {
                EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{{0, 0}}))
                    << "a span above 10 s writes the first packet";
            } else {
                EXPECT_EQ(rec.packets.size(), 0u) << "without a limit packets wait for the flush";
            }
            // A null packet flushes the interleaver without ending the file.
            ASSERT_EQ(nx_interleaved_write_frame(s.get(), nullptr), 0);
            // Eleven pictures from the loop and the one at 10001 make 12, and the subtitle makes
            // 13.
            EXPECT_EQ(rec.packets.size(), subtitle ? 13u : 12u);
            EXPECT_EQ(rec.packets.back().dts, subtitle ? 30000 : 10001);
        }
    }
}

// A caller that reports stream ends has the interleaver wait for a silent
// audio or video stream instead of writing around it after the delay, as
// long as it holds less than the bound: the order then depends on the
// packets, not on when they came.
TEST_F(Mux, HeldInterleaverWaitsForALateStreamWithinItsBound)
{
    struct Case {
        int64_t hold_bytes;
        size_t written; // after 11 s of audio with no picture
    };
    // Twelve packets are sent, whose payloads alone come to 48 bytes: past the bound of 16, far
    // below 1 << 20. A bound of 0 leaves the plain delay rule in force, so there and at 16 the
    // first packet is written around the silent stream.
    for (const Case c : {Case{0, 1}, Case{1 << 20, 0}, Case{16, 1}}) {
        rec = Record{};
        ContextPtr s = output(&fake_muxer);
        video(s.get());
        audio(s.get());
        kr_interleave_hold(s.get(), c.hold_bytes);
        ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
        for (int i = 0; i <= 10; i++)
            ASSERT_EQ(write(s.get(), 1, i * 1000, i * 1000, true), 0);
        // The span is now 11 s. Where writing is allowed one packet goes, as the rest, 1000 to
        // 11000 ms, spans 10 s and is within the limit.
        ASSERT_EQ(write(s.get(), 1, 11000, 11000, true), 0);
        EXPECT_EQ(rec.packets.size(), c.written) << "bound " << c.hold_bytes;
        if (c.written)
            continue;

        // The late picture is written in its place; once the pictures are
        // reported ended, the sound no longer waits.
        ASSERT_EQ(write(s.get(), 0, 500, 500, true), 0);
        // The picture releases the sound before it and then itself; the sound at 1000 ms waits
        // once more, since the next picture could still come earlier.
        EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{{1, 0}, {0, 500}}));
        // The end is reported before the next sound packet, whose arrival then lets everything
        // queued out: 12 + 1 + 1 = 14 packets, the new one included.
        kr_interleave_stream_end(s.get(), 0);
        ASSERT_EQ(write(s.get(), 1, 12000, 12000, true), 0);
        EXPECT_EQ(rec.packets.size(), 14u);
        EXPECT_EQ(order().back(), (std::pair<int, int64_t>{1, 12000}));
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
    }
}

// A run cut short drops what waits past the cut, whatever its stream, and
// tells of each packet; what stays is interleaved as before.
TEST_F(Mux, DropFromCutsTheQueueAndKeepsItsOrder)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    audio(s.get(), NXRational{1, 48000});
    kr_interleave_hold(s.get(), 1 << 20);
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // Pictures at 0 and 40 ms, then sound every 20 ms up to 200 ms: the
    // sound past the last picture waits for the next one.
    ASSERT_EQ(write(s.get(), 0, 0, 0, true, 40), 0);
    ASSERT_EQ(write(s.get(), 0, 40, 40, true, 40), 0);
    for (int i = 0; i <= 10; i++)
        ASSERT_EQ(write(s.get(), 1, i * 960, i * 960, true, 960), 0);
    // Sound at 1920 ticks ties with the picture at 40 ms. The picture goes first as the lower
    // stream, and the sound then waits because no picture is queued.
    ASSERT_EQ(order(), (std::vector<std::pair<int, int64_t>>{{0, 0}, {1, 0}, {1, 960}, {0, 40}}));

    std::vector<std::pair<int, int64_t>> dropped;
    // The cut has its own time base and has to be compared with each packet in time, not ticks. 50
    // ms is 2400 ticks of 1/48000 s, so the sound at 1920 stays and 2880 up to 9600 go, 8 packets.
    kr_interleave_drop_from(
        s.get(), 50, NXRational{1, 1000},
        [](void *opaque, const NXPacket *pkt) {
            // The lambda is passed as a plain function and cannot capture, so the list comes in
            // through the opaque pointer.
            static_cast<std::vector<std::pair<int, int64_t>> *>(opaque)->emplace_back(
                pkt->stream_index, pkt->dts);
        },
        &dropped);
    EXPECT_EQ(dropped.size(), 8u);
    EXPECT_EQ(dropped.front(), (std::pair<int, int64_t>{1, 2880}));
    EXPECT_EQ(dropped.back(), (std::pair<int, int64_t>{1, 9600}));

    // The sound that stays still waits for the next picture, and a packet
    // that follows it queues behind it.
    ASSERT_EQ(write(s.get(), 1, 10560, 10560, true, 960), 0);
    EXPECT_EQ(rec.packets.size(), 4u);
    // At 80 ms the picture falls between the sound that was kept, at 40 ms, and the one just
    // added, at 220 ms.
    ASSERT_EQ(write(s.get(), 0, 80, 80, true, 40), 0);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{
                           {0, 0}, {1, 0}, {1, 960}, {0, 40}, {1, 1920}, {0, 80}, {1, 10560}}));
}

// An attached picture is one packet: once it is written the interleaver
// waits no longer for its stream, as it does for a picture stream that has
// not delivered yet, but writes the sound around it after the delay.
TEST_F(Mux, HeldInterleaverDoesNotWaitForAnAttachedPicture)
{
    for (const bool cover : {false, true}) {
        rec = Record{};
        ContextPtr s = output(&fake_muxer);
        NXStream *pic = video(s.get());
        // This mark is the one difference between the two runs' streams; the hold bound and the
        // sound are the same.
        if (cover)
            pic->disposition |= NX_DISPOSITION_ATTACHED_PIC;
        audio(s.get());
        kr_interleave_hold(s.get(), 1 << 20);
        ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
        if (cover) {
            ASSERT_EQ(write(s.get(), 0, 0, 0, true, 0), 0);
        }
        for (int i = 0; i <= 12; i++)
            ASSERT_EQ(write(s.get(), 1, i * 1000, i * 1000, true), 0);
        if (cover) {
            // The sound at 11 s makes the span exceed 10 s and releases the packet at 0; the one
            // at 12 s does the same for the packet at 1000 ms. What is left spans 2 to 12 s, which
            // is within the limit.
            EXPECT_EQ(order(), (std::vector<std::pair<int, int64_t>>{{0, 0}, {1, 0}, {1, 1000}}))
                << "past the delay the sound is written around the picture";
        } else {
            EXPECT_TRUE(rec.packets.empty()) << "a picture stream that is late is waited for";
        }
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
        // Thirteen sound packets, plus the picture when there is one.
        EXPECT_EQ(rec.packets.size(), cover ? 14u : 13u);
    }
}

// Many streams: what a packet costs the interleaver does not grow with
// them. The streams are counted once, then kept up as packets come and go.
TEST_F(Mux, InterleavingManyStreamsLooksAtEachStreamOnce)
{
    for (const int nb : {2, 500}) {
        rec = Record{};
        ContextPtr s = output(&fake_muxer);
        for (int i = 0; i < nb; i++)
            video(s.get());
        kr_interleave_hold(s.get(), 64 << 20);
        ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
        // Packets arrive in rounds, all streams at the same dts, so the queue keeps filling and
        // emptying across every stream.
        for (int t = 0; t < 20; t++)
            for (int i = 0; i < nb; i++)
                ASSERT_EQ(write(s.get(), i, t * 20, t * 20, true, 20), 0) << i << " " << t;
        for (int i = 0; i < nb; i++)
            kr_interleave_stream_end(s.get(), i);
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
        ASSERT_EQ(rec.packets.size(), 20u * nb);
        // All streams share one time base here, so dts values compare directly; equal neighbours
        // are expected within a round.
        for (size_t k = 1; k < rec.packets.size(); k++)
            ASSERT_LE(rec.packets[k - 1].dts, rec.packets[k].dts) << k;
        // The counter covers the whole run. With 500 streams there are 10000 packets, and looking
        // at all streams for each would make 5000000 visits instead of at most 500.
        EXPECT_LE(kr_fci(s.get())->il_stream_visits, (uint64_t)nb) << nb << " streams";
    }
}

// A cut before everything empties the queue.
TEST_F(Mux, DropFromTheStartEmptiesTheQueue)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    audio(s.get());
    kr_interleave_hold(s.get(), 1 << 20);
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // The video stream stays silent, so all five sound packets are still queued when the cut
    // comes.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(write(s.get(), 1, i * 20, i * 20, true, 20), 0);
    // The lowest possible time puts every packet past the cut, and the callback may be null when
    // the caller does not need to hear of the drops.
    kr_interleave_drop_from(s.get(), INT64_MIN, NXRational{1, 1000}, nullptr, nullptr);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    EXPECT_TRUE(rec.packets.empty());
}

// With one stream there is nothing to wait for, so an interleaved write reaches the muxer at once,
// without the trailer.
TEST_F(Mux, SingleStreamPassesThrough)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    ASSERT_EQ(write(s.get(), 0, 0, 0, true), 0);
    EXPECT_EQ(rec.packets.size(), 1u);
    EXPECT_EQ(s->streams[0]->nb_frames, 1);
}

TEST_F(Mux, InvalidPacketsAreRefused)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    NXStream *att = nx_format_new_stream(s.get(), nullptr);
    att->codecpar->codec_type = NXMEDIA_TYPE_ATTACHMENT;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    LogCapture log;
    // The context has streams 0 and 1, so index 5 must be refused before it is used to look up a
    // stream.
    EXPECT_EQ(write(s.get(), 5, 0, 0, true), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid packet stream index: 5\n"));
    EXPECT_EQ(write(s.get(), 1, 0, 0, false), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Received a packet for an attachment stream.\n"));
    EXPECT_EQ(write(s.get(), 0, 0, NX_NOPTS_VALUE, true, 1), 0) << "dts filled from pts";
}

TEST_F(Mux, AutomaticBitstreamFilterRuns)
{
    ContextPtr s = output(&fake_muxer);
    // The rate is set to the one in the ADTS header instead of the fixture's 48000.
    audio(s.get(), NXRational{1, 44100})->codecpar->sample_rate = 44100;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);

    // One ADTS frame: AAC LC, 44.1 kHz, stereo, 4 bytes of payload.
    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xA1, 0xB2, 0xC3, 0xD4};
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(pkt, sizeof(adts)), 0);
    memcpy(pkt->data, adts, sizeof(adts));
    pkt->pts = pkt->dts = 0;
    pkt->duration = 1024;
    LogCapture log;
    ASSERT_EQ(nx_interleaved_write_frame(s.get(), pkt), 0);
    nx_packet_destroy(&pkt);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);

    EXPECT_TRUE(log.contains("Automatically inserted bitstream filter 'aac_adtstoasc'; args=''\n"));
    ASSERT_EQ(rec.packets.size(), 1u);
    // The 7 header bytes are gone and the 4 payload bytes are left, so the muxer saw the filter's
    // output, not the packet that was sent.
    EXPECT_EQ(rec.packets[0].data, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(rec.checks, 1) << "the check finished after the first packet";
    EXPECT_EQ(rec.trailers, 1);

    // A stream is added after the trailer merely to have one for the failing filter lookup; it is
    // never written.
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    EXPECT_EQ(kr_stream_add_bitstream_filter(st, "nosuchfilter", nullptr), NXERROR_BSF_NOT_FOUND);
    EXPECT_TRUE(log.contains("Unknown bitstream filter 'nosuchfilter'\n"));
}

TEST_F(Mux, FlushRequestsAndUncodedFrames)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    // A null packet asks the muxer itself to flush. The fake one does not declare that it can, so
    // the call reports 1 and its packet callback is not given a null packet.
    EXPECT_EQ(nx_write_frame(s.get(), nullptr), 1) << "no flush support";
    EXPECT_EQ(nx_write_uncoded_frame_query(s.get(), 0), NXERROR(ENOSYS));
    EXPECT_EQ(nx_write_uncoded_frame(s.get(), 0, nx_frame_alloc()), NXERROR(ENOSYS));
    // Neither variable is initialised, and since the query fails they must not be read.
    int64_t dts, wall;
    EXPECT_EQ(nx_get_output_timestamp(s.get(), 0, &dts, &wall), NXERROR(ENOSYS));
}

TEST_F(Mux, MuxerTimestampOffsetAndPeek)
{
    ContextPtr s = output(&fake_muxer);
    video(s.get());
    video(s.get());
    // The offset is in microseconds, so 2000 is 2 ms, or 2 ticks of the streams' 1/1000 time base.
    s->output_ts_offset = 2000;
    ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0);
    int64_t offset = 0;
    EXPECT_EQ(kr_get_muxer_ts_offset(s.get(), 1, &offset), 0);
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(kr_get_muxer_ts_offset(s.get(), 2, &offset), NXERROR(EINVAL));
    // Stream 0 has nothing queued, which keeps this packet in the queue where the peek can find
    // it.
    ASSERT_EQ(write(s.get(), 1, 7, 7, true), 0);
    const NXPacket *peek = kr_interleaved_peek(s.get(), 1);
    ASSERT_NE(peek, nullptr);
    // The queued packet still has its own dts. The offset is added on the way to the muxer, which
    // receives 7 + 2 = 9.
    EXPECT_EQ(peek->dts, 7);
    EXPECT_EQ(kr_interleaved_peek(s.get(), 0), nullptr);
    ASSERT_EQ(nx_write_trailer(s.get()), 0);
    EXPECT_EQ(rec.packets[0].dts, 9);
}
