// The mux stage over a fake muxer writing to a temporary file: timestamp
// repair, the size limit, sample-exact copied audio, stream-copy trimming,
// the muxer thread under the scheduler, stream readiness, the trailer with
// its statistics and the emptiness checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_mux_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "stage_tasks.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the mux stage against fake container formats that record the timestamps and size of the
// packets reaching them and pass the payload on to a temporary file. Most tests build an output
// file by hand, push packets through the write or filter step, and compare the recorded list, the
// return code and the log; the threaded ones let a demuxer task feed the muxer through the
// scheduler. The record, the trailer counter and the two option globals outlive a test, so the
// fixture resets them before each one. A test that goes through several cases also clears or
// rebuilds what it reuses.
struct Written {
    int stream;
    int64_t pts, dts;
    int size;
};

// This is global because the muxer callbacks are plain functions and cannot reach the fixture. It
// holds what passed the stage after repair, rescaling and trimming.
std::vector<Written> written;
int trailers;

int fake_header(NXFormatContext *)
{
    return 0;
}
// Recording happens at the very end of the path, so a packet the stage drops or refuses leaves no
// entry.
int fake_packet(NXFormatContext *s, NXPacket *pkt)
{
    written.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size});
    // Writing the payload and nothing else makes the file size equal the sum of the packet sizes.
    // The size limit and statistics tests count on that.
    if (s->pb)
        nxio_write(s->pb, pkt->data, pkt->size);
    return 0;
}
int fake_trailer(NXFormatContext *)
{
    trailers++;
    return 0;
}

// Without timestamp flags the dts of a stream has to grow with each packet, so after 10 the lowest
// accepted value is 11.
const NXOutputFormat strict_muxer = {.name = "tstrict", .long_name = "strict test muxer",
                                     .write_header = fake_header, .write_packet = fake_packet,
                                     .write_trailer = fake_trailer};
// The non-strict flag lets a dts repeat but not go back, so after 10 the lowest accepted value is
// 10.
const NXOutputFormat lax_muxer = {.name = "tlax", .long_name = "lax test muxer",
                                  .flags = NXFMT_TS_NONSTRICT, .write_header = fake_header,
                                  .write_packet = fake_packet, .write_trailer = fake_trailer};
// A format without timestamps skips the monotonic check, so even a dts far behind the previous one
// passes unchanged.
const NXOutputFormat nots_muxer = {.name = "tnots", .long_name = "untimed test muxer",
                                   .flags = NXFMT_NOTIMESTAMPS, .write_header = fake_header,
                                   .write_packet = fake_packet, .write_trailer = fake_trailer};

struct StreamCfg {
    NXMediaType type;
    NXCodecID codec;
};

class MuxStage : public ::testing::Test {
protected:
    // The fixture owns the output file and both packets. make_file stores into this pointer
    // without freeing what was there, so a test that builds several files must free each one
    // before the next.
    OutputFile *of = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXPacket *hb = nx_packet_create();
    std::string path;

    void SetUp() override
    {
        // gtest makes a new fixture object for each test, but these globals keep their values
        // within the process. Without the reset, a test that sets xerror or abort_on_flags would
        // change the outcome of later ones.
        written.clear();
        trailers = 0;
        xerror = 0;
        abort_on_flags = 0;
        // mkstemp writes the chosen name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/korvid_mux_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Just the unique name is needed; make_file opens the path again through the library's own
        // writer.
        close(fd);
        path = tmpl;
    }
    void TearDown() override
    {
        output_file_free(&of);
        nx_packet_destroy(&pkt);
        nx_packet_destroy(&hb);
        unlink(path.c_str());
    }

    // The structures are filled by hand in place of the option code. Passing false for header
    // leaves the file unopened for the scheduler to finish. The assertions return from this helper
    // alone, not from the calling test.
    void make_file(const NXOutputFormat *fmt, const std::vector<StreamCfg> &streams,
                   bool header = true)
    {
        of = static_cast<OutputFile *>(nx_mallocz(sizeof(*of)));
        ASSERT_NE(of, nullptr);
        // The url points into path's buffer, so path must not be changed while the file is in use.
        of->url = path.c_str();
        // The memory is zeroed, but zero would be a real limit or start time here. The maximum
        // values mean no limit and the no-timestamp value means no start was given.
        of->recording_time = INT64_MAX;
        of->start_time = NX_NOPTS_VALUE;
        of->limit_filesize = INT64_MAX;
        // -1 marks a file that is not attached to a scheduler. The threaded fixture replaces it
        // with a real index.
        of->sch_idx = -1;
        ASSERT_GE(nx_format_alloc_output_context(&of->ctx, fmt, nullptr, path.c_str()), 0);
        ASSERT_GE(nxio_open2(&of->ctx->pb, path.c_str(), NXIO_FLAG_WRITE, nullptr, nullptr), 0);
        of->streams = static_cast<OutputStream **>(
            nx_calloc(streams.size(), sizeof(*of->streams)));
        for (const StreamCfg &c : streams) {
            auto *ost = static_cast<OutputStream *>(nx_mallocz(sizeof(OutputStream)));
            of->streams[of->nb_streams] = ost;
            ost->file = of;
            // The index is taken before the increment, so the first stream gets 0 and nb_streams
            // ends as the number of filled slots.
            ost->index = of->nb_streams++;
            ost->type = c.type;
            ost->st = nx_format_new_stream(of->ctx, nullptr);
            ost->st->codecpar->codec_type = c.type;
            ost->st->codecpar->codec_id = c.codec;
            // Milliseconds match the default time base of packet(), so timestamps pass without
            // rescaling unless a test changes one of the two.
            ost->st->time_base = NXRational{1, 1000};
            if (c.type == NXMEDIA_TYPE_AUDIO) {
                // The rate and the frame size of 1024 samples are what the sample-exact rescale of
                // copied audio works from.
                ost->st->codecpar->sample_rate = 48000;
                ost->st->codecpar->frame_size = 1024;
                nx_channel_layout_default(&ost->st->codecpar->ch_layout, 2);
            } else if (c.type == NXMEDIA_TYPE_VIDEO) {
                ost->st->codecpar->width = 64;
                ost->st->codecpar->height = 48;
            }
            // The copy is made after the type-specific fields are set, so that par_in holds the
            // sample rate or picture size as well.
            ost->par_in = nx_codec_params_create();
            nx_codec_params_copy(ost->par_in, ost->st->codecpar);
            // No previous dts exists yet, so the first packet has nothing to be compared with and
            // sets the reference.
            ost->last_mux_dts = NX_NOPTS_VALUE;
            ost->sq_idx_mux = -1;
            ost->sch_idx = -1;
            ost->copy_prior_start = -1;
            ost->quality = -1;
        }
        if (!header)
            return;
        // The header comes after all streams exist, and the flag is set by hand because the call
        // bypasses mux_write_header. output_file_finish checks this flag before it writes the
        // trailer.
        ASSERT_GE(nx_format_write_header(of->ctx, nullptr), 0);
        of->header_written = 1;
    }

    // One packet is reused for all calls: the returned pointer belongs to the fixture, and the
    // next call overwrites its contents.
    NXPacket *packet(int64_t pts, int64_t dts, int size = 10, int flags = NX_PKT_FLAG_KEY,
                     NXRational tb = {1, 1000})
    {
        // The clear drops the previous payload and properties, including an estimate set earlier.
        // For that reason estimate() has to be called after packet(), not before.
        nx_packet_clear(pkt);
        EXPECT_EQ(nx_packet_new_payload(pkt, size), 0);
        pkt->pts = pts;
        pkt->dts = dts;
        pkt->flags = flags;
        pkt->time_base = tb;
        return pkt;
    }

    // The demuxer's estimate of a copied packet's dts, in microseconds.
    void estimate(NXPacket *p, int64_t dts_us)
    {
        // The estimate lives in a side record attached to the packet, and the writable form is
        // requested because the value is about to change.
        FrameSideRecord *fsr = packet_side_record_writable(p);
        ASSERT_NE(fsr, nullptr);
        fsr->dts_estimate = dts_us;
    }
};

// last_dts stands for the packet written before. A null message means the text is not compared,
// though the level still is.
struct RepairCase {
    const char *name;
    const NXOutputFormat *fmt;
    NXMediaType type;
    int64_t last_dts, pts, dts;
    int64_t want_pts, want_dts;
    int level; // -1: no message
    const char *message;
};

TEST_F(MuxStage, TimestampsAreRepairedForTheContainer)
{
    // With a previous dts of 2, pts 3 and dts 5, the middle value is 3 and both timestamps take
    // it. In the strict video case dts 10 repeats, so it moves to 11 while pts 12 is already high
    // enough. In the audio case pts 9 would fall below the new dts of 11 and is raised with it.
    const RepairCase cases[] = {
        {"dts after pts becomes the median", &strict_muxer, NXMEDIA_TYPE_VIDEO, 2, 3, 5, 3, 3,
         NX_LOG_WARNING, "Invalid DTS: 5 PTS: 3, replacing by guess\n"},
        {"repeated video dts in a strict muxer", &strict_muxer, NXMEDIA_TYPE_VIDEO, 10, 12, 10,
         12, 11, NX_LOG_WARNING,
         "Non-monotonic DTS; previous: 10, current: 10; changing to 11. This may result in "
         "incorrect timestamps in the output file.\n"},
        {"audio a tick behind is only a debug note", &strict_muxer, NXMEDIA_TYPE_AUDIO, 10, 9,
         9, 11, 11, NX_LOG_DEBUG,
         "Non-monotonic DTS; previous: 10, current: 9; changing to 11. This may result in "
         "incorrect timestamps in the output file.\n"},
        {"a lax muxer accepts a repeated dts", &lax_muxer, NXMEDIA_TYPE_VIDEO, 10, 10, 10, 10,
         10, -1, nullptr},
        {"a lax muxer still refuses a step back", &lax_muxer, NXMEDIA_TYPE_VIDEO, 10, 9, 9, 10,
         10, NX_LOG_WARNING, nullptr},
        {"an untimed muxer is not checked", &nots_muxer, NXMEDIA_TYPE_VIDEO, 10, 3, 3, 3, 3, -1,
         nullptr},
        {"the first packet sets the reference", &strict_muxer, NXMEDIA_TYPE_VIDEO,
         NX_NOPTS_VALUE, 7, 7, 7, 7, -1, nullptr},
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run inside one test, so SetUp does not clear the record between them.
        written.clear();
        make_file(c.fmt, {{c.type, c.type == NXMEDIA_TYPE_VIDEO ? NX_CODEC_ID_RAWVIDEO
                                                                 : NX_CODEC_ID_PCM_S16LE}});
        // Encoded streams: no sample-exact rescale for audio.
        of->streams[0]->enc = nullptr;
        // A zero sample rate keeps the sample-exact audio rescale out, so the dts under test
        // reaches the repair as given.
        if (c.type == NXMEDIA_TYPE_AUDIO)
            of->streams[0]->st->codecpar->sample_rate = 0;
        // This plants the history of an earlier packet without having to write one, which would
        // add to the record.
        of->streams[0]->last_mux_dts = c.last_dts;
        LogCapture log;
        ASSERT_EQ(mux_write_packet(of, of->streams[0], packet(c.pts, c.dts)), 0);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].pts, c.want_pts);
        EXPECT_EQ(written[0].dts, c.want_dts);
        // The repaired value is what is remembered, so the next packet is measured against what
        // was really written and not against the faulty input.
        EXPECT_EQ(of->streams[0]->last_mux_dts, c.want_dts);
        const auto entries = log.entries();
        // Cases with level -1 need a silent log, which shows that the timestamps were accepted and
        // not repaired to the same numbers.
        if (c.level < 0) {
            EXPECT_TRUE(entries.empty()) << log.text();
        } else {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].level, c.level);
            if (c.message) {
                EXPECT_EQ(log.text(), c.message);
            }
        }
        output_file_free(&of);
    }
}

TEST_F(MuxStage, XerrorMakesNonMonotonicDtsFatal)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
    xerror = 1;
    of->streams[0]->last_mux_dts = 10;
    LogCapture log;
    // The same repeat that is repaired with a warning by default becomes an error under xerror.
    // The packet is refused before the muxer sees it, so the record stays empty.
    EXPECT_EQ(mux_write_packet(of, of->streams[0], packet(10, 10)), NXERROR(EINVAL));
    EXPECT_TRUE(written.empty());
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);
}

TEST_F(MuxStage, SizeLimitEndsTheFileAfterAtMostOneMorePacket)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
    // The size is compared before a packet is written, so the file may pass the limit by less than
    // one packet: with 60-byte packets it stops at 120.
    of->limit_filesize = 100;
    ASSERT_EQ(mux_write_packet(of, of->streams[0], packet(0, 0, 60)), 0);
    // On disk the file now lags behind what the write buffer holds.
    nxio_flush(of->ctx->pb);
    int ret = 0;
    // The bound of ten makes a limit that never triggers end in a failed check instead of an
    // endless loop.
    for (int n = 1; n < 10 && ret == 0; n++)
        ret = mux_write_packet(of, of->streams[0], packet(n, n, 60));
    EXPECT_EQ(ret, NXERROR_EOF);
    // 0 and 60 bytes are below the limit; at 120 the third packet is dropped.
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(output_file_size(of), 120);
    EXPECT_LE(output_file_size(of), 100 + 60);
    // The dropped third packet is not counted. The counter is atomic, hence the explicit load.
    EXPECT_EQ(of->streams[0]->packets_written.load(), 2u);
}

TEST_F(MuxStage, CopiedAudioIsRescaledSampleExactly)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC}});
    of->streams[0]->st->time_base = NXRational{1, 48000};
    // 1024-sample frames at 48 kHz given in milliseconds (21.33 ms each).
    const int64_t ms[] = {0, 21, 43, 64};
    for (int64_t t : ms)
        ASSERT_EQ(mux_write_packet(of, of->streams[0], packet(t, t, 10, 1)), 0);
    ASSERT_EQ(written.size(), 4u);
    // A plain conversion of 0, 21, 43 and 64 ms at 48 samples per millisecond would give 0, 1008,
    // 2064 and 3072. The rescale uses the frame length to undo the rounding to milliseconds and
    // lands on 0, 1024, 2048 and 3072.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(written[i].dts, 1024 * i) << i;
        EXPECT_EQ(written[i].pts, 1024 * i) << i;
    }
}

TEST_F(MuxStage, CopiedAudioWithoutDtsIsRescaledPlainly)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC}});
    of->streams[0]->st->time_base = NXRational{1, 48000};
    // The capture is there to absorb log output; its content is not checked.
    LogCapture quiet;
    ASSERT_EQ(mux_write_packet(of, of->streams[0], packet(10, NX_NOPTS_VALUE)), 0);
    ASSERT_EQ(written.size(), 1u);
    // 10 ms at 48 samples per millisecond is 480, a direct conversion with no use of the frame
    // length.
    EXPECT_EQ(written[0].pts, 480);
    // A packet without a dts leaves the reference unset, so a later packet would still be treated
    // as the first one.
    EXPECT_EQ(of->streams[0]->last_mux_dts, NX_NOPTS_VALUE);
}

TEST_F(MuxStage, StreamCopyStartsAtAKeyPacket)
{
    struct Case {
        const char *name;
        int copyinkf;
        int copypriorss;
        int64_t copy_start_us;
        std::vector<int> keys;    // per packet at 0, 100, 200 ... ms
        std::vector<int64_t> want; // dts of the written packets
    };
    // With the start at 150 ms and the option at 0, the packets at 0 and 100 ms are dropped
    // although both are key packets, and 200 ms is the first one kept. Once a key packet has been
    // accepted, non-key ones such as 300 ms follow freely.
    const Case cases[] = {
        {"leading non-key packets are dropped", 0, -1, NX_NOPTS_VALUE, {0, 0, 1, 0}, {200, 300}},
        {"-copyinkf keeps them", 1, -1, NX_NOPTS_VALUE, {0, 0, 1, 0}, {0, 100, 200, 300}},
        {"-copypriorss 0: a key before the copy start is dropped", 0, 0, 150000, {1, 1, 1, 0},
         {200, 300}},
        {"-copypriorss unset: packets before the copy start are kept", 0, -1, 150000,
         {1, 1, 1, 0}, {0, 100, 200, 300}},
        {"-copypriorss 1: packets before the copy start are kept", 0, 1, 150000, {1, 1, 1, 0},
         {0, 100, 200, 300}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
        OutputStream *ost = of->streams[0];
        ost->copy_initial_nonkeyframes = c.copyinkf;
        ost->copy_prior_start = c.copypriorss;
        // INT64_MIN places the start before any timestamp, so no packet can count as early in the
        // cases that set none.
        ost->ts_copy_start = c.copy_start_us == NX_NOPTS_VALUE ? INT64_MIN : c.copy_start_us;
        for (size_t i = 0; i < c.keys.size(); i++) {
            const int64_t t = 100 * (int64_t)i;
            NXPacket *p = packet(t, t, 10, c.keys[i] ? NX_PKT_FLAG_KEY : 0);
            // The filter judges times by this estimate in microseconds, while t is in
            // milliseconds.
            estimate(p, t * 1000);
            bool eof = false;
            // A dropped packet also returns 0, so dropping shows up solely as a missing entry in
            // the record.
            ASSERT_EQ(mux_packet_filter(of, ost, p, hb, &eof), 0);
            EXPECT_FALSE(eof);
        }
        std::vector<int64_t> got;
        for (const Written &w : written)
            got.push_back(w.dts);
        EXPECT_EQ(got, c.want);
        // The next case builds a new file into the same pointer, and the old one would leak
        // without this.
        output_file_free(&of);
    }
}

TEST_F(MuxStage, StreamCopyShiftsByTheStartAndStopsAtTheRecordingTime)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
    // Both values are in microseconds: the file covers input time from 1.0 s up to but not
    // including 1.5 s.
    of->start_time = 1000000;
    of->recording_time = 500000;
    OutputStream *ost = of->streams[0];
    ost->ts_copy_start = INT64_MIN;
    bool eof = false;

    // Before the file's start: dropped.
    NXPacket *p = packet(900, 900);
    estimate(p, 900000);
    ASSERT_EQ(mux_packet_filter(of, ost, p, hb, &eof), 0);
    // At 1.2 s: written at 0.2 s.
    p = packet(1200, 1200);
    estimate(p, 1200000);
    ASSERT_EQ(mux_packet_filter(of, ost, p, hb, &eof), 0);
    // At start + recording time: the stream ends.
    p = packet(1500, 1500);
    estimate(p, 1500000);
    EXPECT_EQ(mux_packet_filter(of, ost, p, hb, &eof), NXERROR_EOF);
    // The end is reported twice, through the return code and through the flag, and the test holds
    // both to it.
    EXPECT_TRUE(eof);

    // The single written packet is the one at 1200 ms, shifted by the 1000 ms start to 200.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].pts, 200);
    EXPECT_EQ(written[0].dts, 200);
}

TEST_F(MuxStage, FinishReportsStatisticsAndMergesErrors)
{
    // The audio stream gets no packets on purpose. That is no error without an abort flag, and the
    // report must still list it with zero counts.
    make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO},
                              {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC}});
    // Three packets of 2048 bytes make 6144 bytes, which is exactly 6 KiB in the summary line.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mux_write_packet(of, of->streams[0], packet(i, i, 2048)), 0);
    LogCapture log;
    EXPECT_EQ(output_file_finish(of), 0);
    EXPECT_EQ(trailers, 1);
    EXPECT_TRUE(log.contains("Output file #0 (" + path + "):\n"));
    EXPECT_TRUE(log.contains("  Output stream #0:0 (video): "));
    EXPECT_TRUE(log.contains("3 packets muxed (6144 bytes); "));
    EXPECT_TRUE(log.contains("  Output stream #0:1 (audio): "));
    EXPECT_TRUE(log.contains("0 packets muxed (0 bytes); "));
    EXPECT_TRUE(log.contains("  Total: 3 packets (6144 bytes) muxed\n"));
    // The overhead is zero because the fake muxer adds nothing around the payload: file size and
    // stream bytes are both 6144.
    EXPECT_TRUE(log.contains("video:6KiB audio:0KiB subtitle:0KiB other streams:0KiB global "
                             "headers:0KiB muxing overhead: 0.000000%\n"));
    EXPECT_EQ(output_file_size(of), 6144);
}

TEST_F(MuxStage, EmptyOutputsWarnOrFail)
{
    struct Case {
        int abort_on;
        int want;
        int level;
        const char *message;
    };
    // The same empty file passes with a warning when no flag is set, and fails with a fatal
    // message when either the whole output or a single stream is required to be non-empty.
    const Case cases[] = {
        {0, 0, NX_LOG_WARNING,
         "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if "
         "used)\n"},
        {ABORT_ON_FLAG_EMPTY_OUTPUT, NXERROR(EINVAL), NX_LOG_FATAL,
         "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if "
         "used)\n"},
        {ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM, NXERROR(EINVAL), NX_LOG_FATAL,
         "Empty output stream\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
        abort_on_flags = c.abort_on;
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(output_file_finish(of), c.want);
        // Finishing logs other lines too, so the expected one is searched for. The flag keeps the
        // level check from being skipped unnoticed when the message never appears.
        bool found = false;
        for (const LogEntry &e : log.entries())
            if (e.text == c.message) {
                EXPECT_EQ(e.level, c.level);
                found = true;
            }
        EXPECT_TRUE(found) << log.text();
        output_file_free(&of);
    }
}

TEST_F(MuxStage, FileWithoutHeaderFailsAtTheTrailer)
{
    make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}});
    // make_file did write a header, so clearing the flag imitates a file whose streams never all
    // became ready. Finishing must then fail without calling the trailer.
    of->header_written = 0;
    LogCapture log;
    EXPECT_EQ(output_file_finish(of), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Nothing was written into output file, because at least one of its "
                          "streams received no packets.\n");
    EXPECT_EQ(trailers, 0);
}

// A demuxer task that sends n packets of 100 bytes, 10 ms apart, then ends.
struct FeedArg {
    // The fixture initialises this struct by position, so the order of the members matters.
    const NXClass *klass;
    Scheduler *sch;
    int n;
};
int feed_task(void *arg)
{
    auto *f = static_cast<FeedArg *>(arg);
    NXPacket *p = nx_packet_create();
    int ret = 0;
    // The loop ends at the first failed send, which is how the task learns that the muxer takes no
    // more packets.
    for (int i = 0; i < f->n && ret >= 0; i++) {
        nx_packet_new_payload(p, 100);
        p->pts = p->dts = 10 * i;
        p->duration = 10;
        p->flags = NX_PKT_FLAG_KEY;
        p->time_base = NXRational{1, 1000};
        // The stream is copied, so the trimming step needs a dts estimate: 10000 microseconds per
        // packet, matching the 10 ms spacing above.
        FrameSideRecord *fsr = packet_side_record_writable(p);
        fsr->dts_estimate = 10000 * i;
        ret = scheduler_demux_send(f->sch, 0, p, 0);
    }
    nx_packet_destroy(&p);
    // Every consumer is done: the normal end of a demuxer.
    return ret == NXERROR_EOF || ret == NXERROR_EXIT ? 0 : ret;
}

class MuxThread : public MuxStage {
protected:
    // Members are initialised in the order of declaration. sch has to stand before feed, which
    // stores its value.
    Scheduler *sch = scheduler_alloc();
    FeedArg feed{&test_task_class, sch, 0};

    void TearDown() override
    {
        // The scheduler holds pointers to the output file and to feed, so it is released before
        // the base class frees the file.
        scheduler_free(&sch);
        MuxStage::TearDown();
    }

    // The demuxer feeds one copied stream of the file; the file is opened
    // without a header, which the scheduler writes.
    void wire()
    {
        make_file(&strict_muxer, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO}}, false);
        OutputStream *ost = of->streams[0];
        ost->ts_copy_start = INT64_MIN;

        // Nodes and their streams are added before they are connected, since the connection names
        // them by index. The checks for index 0 back up the literal zeros used there.
        ASSERT_EQ(scheduler_add_demuxer(sch, feed_task, &feed), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        of->sch = sch;
        of->sch_idx = scheduler_add_muxer(sch, mux_stage_thread, mux_write_header, of, 0, 8);
        ASSERT_EQ(of->sch_idx, 0);
        ost->sch_idx = scheduler_add_mux_stream(sch, 0);
        ASSERT_EQ(ost->sch_idx, 0);
        // The zeroed single entry maps the muxer's scheduler stream 0 to output stream 0.
        of->sch_stream_idx = static_cast<unsigned *>(nx_mallocz(sizeof(unsigned)));
        of->nb_sch_stream_idx = 1;
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
        ASSERT_EQ(output_stream_ready(of, ost, nullptr), 0);
    }

};

TEST_F(MuxThread, AllPacketsAreWrittenUntilEveryStreamFinished)
{
    // wire() hands the scheduler a pointer to feed, so the task reads n when it runs. It has to be
    // set before run_scheduler.
    feed.n = 5;
    wire();
    LogCapture log;
    ASSERT_EQ(run_scheduler(sch), 0);
    EXPECT_EQ(of->header_written, 1);
    EXPECT_TRUE(log.contains("All streams finished\n"));
    EXPECT_EQ(written.size(), 5u);
    EXPECT_EQ(of->streams[0]->packets_written.load(), 5u);
    EXPECT_EQ(output_file_finish(of), 0);
    EXPECT_EQ(trailers, 1);
}

TEST_F(MuxThread, SizeLimitEndsTheMuxerNormally)
{
    // Far more packets are offered than fit, so the run can finish early only if the muxer's end
    // also stops the demuxer. feed_task turns that end-of-file result into success.
    feed.n = 1000;
    wire();
    of->limit_filesize = 1000;
    LogCapture log;
    ASSERT_EQ(run_scheduler(sch), 0);
    EXPECT_TRUE(log.contains("Muxer returned EOF\n"));
    // Ten packets of 100 bytes bring the file to exactly 1000. The eleventh finds the limit
    // reached and is dropped, so being equal to the limit already ends the file.
    EXPECT_EQ(written.size(), 10u);
    EXPECT_EQ(output_file_finish(of), 0);
    EXPECT_LE(output_file_size(of), 1000 + 100);
}

} // namespace
