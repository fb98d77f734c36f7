// MP4 / QuickTime muxer: packet intake through the mux API (timestamps,
// repairs, flags, sample descriptions, subtitles, cover images) and chunk
// numbering.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/mux.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/support/log_capture.h"

namespace {

class MovIntake : public MovMuxFixture {
protected:
    KRMovMuxTrack *track(int i) { return &mov()->tracks[i]; }

    void header() { ASSERT_EQ(nx_format_write_header(s.get(), nullptr), 0); }

    struct Sample {
        int64_t pts, duration;
        movbuild::Bytes data;
        bool operator==(const Sample &) const = default;
    };
    // Every sample of the written file's stream, also those at the track's
    // end.
    std::vector<Sample> samples_written(int stream)
    {
        MovInput in(file.data, true, {{"ignore_editlist", "1"}});
        EXPECT_EQ(in.ret, 0);
        std::vector<Sample> got;
        if (in.ret == 0)
            for (const movbuild::Packet &p : movbuild::read_packets(in.s))
                if (p.stream == stream)
                    got.push_back({p.pts, p.duration, p.data});
        return got;
    }

    // Straight to the muxer's callback, for timestamps the core refuses.
    int write_direct(NXPacket *pkt)
    {
        const int ret = kr_mov_write_packet(s.get(), pkt);
        nx_packet_destroy(&pkt);
        return ret;
    }
};

TEST_F(MovIntake, FirstSamplesSetTheTrackTimeline)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 3000)), 0);
    EXPECT_EQ(track(0)->start_dts, 0);
    EXPECT_EQ(track(0)->track_duration, 3000);
    ASSERT_EQ(write(packet(0, 3000, 9000, 3000, 16, 0)), 0);
    ASSERT_EQ(write(packet(0, 6000, 6000, 3000, 16, 0)), 0);

    const KRMovMuxTrack *t = track(0);
    ASSERT_EQ(t->entry_count, 3);
    EXPECT_EQ(t->track_duration, 9000);
    EXPECT_EQ(t->samples[1].cts, 6000);
    EXPECT_EQ(t->end_pts, 12000);
    EXPECT_EQ(t->start_cts, 0);
    EXPECT_TRUE(t->flags & KR_MOV_TRACK_CTTS);
    EXPECT_EQ(t->has_keyframes, 1);
    EXPECT_EQ(t->samples[0].flags, static_cast<uint32_t>(KR_MOV_SYNC_SAMPLE));
    EXPECT_EQ(t->samples[1].flags, 0u);
    EXPECT_EQ(t->media_sample_count, 3);
    EXPECT_EQ(mov()->mdat_size, 48u);
}

TEST_F(MovIntake, ReorderedLeadingSamplesKeepTheTrackAsLongAsItsSamples)
{
    // B-frames behind an edit list: dts from -200, presentation from 0.
    // The sample at dts 0 has a smaller offset than the first one but is
    // shown later, so the start stays at 0 and the track lasts 400.
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, -200, 0, 100)), 0);
    ASSERT_EQ(write(packet(0, -100, 300, 100, 16, 0)), 0);
    ASSERT_EQ(write(packet(0, 0, 100, 100, 16, 0)), 0);
    ASSERT_EQ(write(packet(0, 100, 200, 100, 16, 0)), 0);
    const KRMovMuxTrack *t = track(0);
    EXPECT_EQ(t->start_dts + t->start_cts, 0);
    EXPECT_EQ(t->end_pts, 400);
    // A leading sample shown earlier does move the start.
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, -200, 100, 100)), 0);
    ASSERT_EQ(write(packet(0, -100, 0, 100, 16, 0)), 0);
    EXPECT_EQ(track(0)->start_dts + track(0)->start_cts, 0);
}

TEST_F(MovIntake, NegativeCtsOffsetsShiftTheDts)
{
    open(&kr_mp4_muxer, "negative_cts_offsets");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, 0, 2, 1)), 0);
    ASSERT_EQ(write(packet(0, 1, 1, 1, 16, 0)), 0);
    const KRMovMuxTrack *t = track(0);
    EXPECT_EQ(t->dts_shift, 2);
    ASSERT_EQ(t->entry_count, 2);
    EXPECT_EQ(t->samples[0].dts, 2);
    EXPECT_EQ(t->samples[0].cts, 0);
    EXPECT_EQ(t->samples[1].dts, 3);
    EXPECT_EQ(t->samples[1].cts, -2);
}

TEST_F(MovIntake, OutOfRangeDtsIsRepaired)
{
    struct Case {
        int64_t dts;
        int64_t stored_dts;
        bool repaired;
    } cases[] = {
        {5, 11, true},            // below the previous dts
        {10, 10, false},          // same dts: the previous sample lasts 0
        {10 + 2147483646LL, 10 + 2147483646LL, false},
        {10 + 2147483647LL, 11, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dts);
        open();
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
        header();
        ASSERT_EQ(write(packet(0, 10, 10, 0)), 0);
        LogCapture log;
        ASSERT_EQ(write_direct(packet(0, c.dts, c.dts, 0)), 0);
        const KRMovSample &e = track(0)->samples[1];
        EXPECT_EQ(e.dts, c.stored_dts);
        if (c.repaired) {
            const std::string msg = "Packet duration: " + std::to_string(c.dts - 10) +
                                    " / dts: " + std::to_string(c.dts) +
                                    " in stream 0 is out of range\n";
            EXPECT_TRUE(log.contains(msg)) << log.text();
            // The pts went with the repair.
            EXPECT_TRUE(log.contains("pts has no value\n"));
            EXPECT_EQ(e.cts, 0);
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// The step of each packet is measured from the dts its track's last sample
// was stored at, which need not be the one its packet came with: moved to
// 0 (no edit list, times made to start at 0), or to where the previous
// fragment's track ended; also after a subtitle's end sample was taken
// back, and after a fragment emptied the table.
TEST_F(MovIntake, StepIsMeasuredFromTheLastSampleAsStored)
{
    struct Case {
        const char *name;
        const char *movflags;
        bool make_zero;
        bool cut; // a fragment cut between the samples
        int64_t first_dts, second_dts;
        int64_t stored_dts;
    } cases[] = {
        {"as given: below it", nullptr, false, false, 10, 5, 11},
        {"as given: after it", nullptr, false, false, 10, 12, 12},
        {"moved to 0: after it", nullptr, true, false, 10, 5, 5},
        {"moved to 0: below it", nullptr, true, false, 10, -3, 1},
        {"after a cut, continuing the fragment before", "frag_every_frame", false, true, 10, 30, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(&kr_mp4_muxer, c.movflags);
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        if (c.make_zero) {
            ASSERT_GE(nx_opt_set(s->priv_data, "use_editlist", "0", 0), 0);
            s->avoid_negative_ts = NXFMT_AVOID_NEG_TS_MAKE_ZERO;
        }
        header();
        ASSERT_EQ(write_direct(packet(0, c.first_dts, c.first_dts, 10, 4)), 0);
        if (c.cut) {
            ASSERT_EQ(write_direct(packet(0, c.first_dts + 10, c.first_dts + 10, 10, 4)), 0);
        }
        LogCapture log;
        ASSERT_EQ(write_direct(packet(0, c.second_dts, c.second_dts, 10, 4)), 0);
        const KRMovMuxTrack *t = track(0);
        ASSERT_GE(t->entry_count, 1);
        EXPECT_EQ(t->samples[t->entry_count - 1].dts, c.stored_dts);
        EXPECT_EQ(log.contains("is out of range"), c.stored_dts != c.second_dts) << log.text();
    }
}

// After a subtitle's end sample is taken back, the next step is measured
// from the subtitle before it.
TEST_F(MovIntake, StepAfterATakenBackEndIsMeasuredFromTheSampleBefore)
{
    const movbuild::Bytes text = {0, 4, 'a', 'b', 'c', 'd'};
    open();
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
    header();
    NXPacket *first = packet(0, 0, 0, 500, 6);
    memcpy(first->data, text.data(), text.size());
    ASSERT_EQ(write(first), 0);
    ASSERT_EQ(write(packet(1, 600, 600, 100)), 0);
    const KRMovMuxTrack *t = track(0);
    ASSERT_EQ(t->entry_count, 2); // the end at 500
    kr_mov_take_back_subtitle_end(s.get(), track(0), 500);
    ASSERT_EQ(t->entry_count, 1);
    LogCapture log;
    NXPacket *second = packet(0, 200, 200, 100, 6);
    memcpy(second->data, text.data(), text.size());
    ASSERT_EQ(write_direct(second), 0);
    ASSERT_EQ(t->entry_count, 2);
    EXPECT_EQ(t->samples[1].dts, 200);
    EXPECT_FALSE(log.contains("is out of range")) << log.text();
    // The track's record no longer held its last sample: the table did.
    EXPECT_GT(mov()->step_table_looks, 0u);
}

TEST_F(MovIntake, InvalidDurationIsRefusedAndLeavesTheTrack)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 10)), 0);
    for (int64_t duration : {-1LL, 2147483648LL}) {
        LogCapture log;
        EXPECT_EQ(write_direct(packet(0, 10, 10, duration)), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Application provided duration: " + std::to_string(duration) +
                                 " in stream 0 is invalid\n"));
    }
    EXPECT_EQ(track(0)->entry_count, 1);
    EXPECT_EQ(track(0)->track_duration, 10);
    EXPECT_EQ(write_direct(packet(0, 10, 10, 2147483647)), 0);
}

TEST_F(MovIntake, MissingPtsTakesTheDts)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    LogCapture log;
    ASSERT_EQ(write_direct(packet(0, 0, NX_NOPTS_VALUE, 5)), 0);
    EXPECT_TRUE(log.contains("pts has no value\n"));
    EXPECT_EQ(track(0)->samples[0].pts, 0);
    EXPECT_EQ(track(0)->samples[0].cts, 0);
    EXPECT_FALSE(track(0)->flags & KR_MOV_TRACK_CTTS);
}

TEST_F(MovIntake, PtsTooFarFromDtsIsRefused)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    LogCapture log;
    EXPECT_EQ(write_direct(packet(0, 0, 1LL << 32, 5)), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("pts/dts pair unsupported\n"));
    EXPECT_EQ(track(0)->entry_count, 0);
}

TEST_F(MovIntake, EmptyPacketsAreNotStored)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write_direct(packet(0, 0, 0, 5, 0)), 0);
    EXPECT_EQ(track(0)->entry_count, 0);
    EXPECT_EQ(track(0)->start_dts, NX_NOPTS_VALUE);
    EXPECT_EQ(mov()->mdat_size, 0u);
}

TEST_F(MovIntake, SamplesPointAtTheirBytesInTheFile)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 3600, 30, NX_PKT_FLAG_KEY, 0x10)), 0);
    ASSERT_EQ(write(packet(1, 0, 0, 1024, 7, NX_PKT_FLAG_KEY, 0x80)), 0);
    ASSERT_EQ(write(packet(0, 3600, 3600, 3600, 20, 0, 0x40)), 0);
    nxio_flush(file.pb);

    struct Want {
        int track, entry, size;
        uint8_t fill;
    } wants[] = {{0, 0, 30, 0x10}, {1, 0, 7, 0x80}, {0, 1, 20, 0x40}};
    for (const Want &w : wants) {
        const KRMovSample &e = track(w.track)->samples[w.entry];
        ASSERT_EQ(e.size, static_cast<uint32_t>(w.size));
        ASSERT_LE(static_cast<size_t>(e.pos) + e.size, file.data.size());
        for (int i = 0; i < w.size; i++)
            ASSERT_EQ(file.data[e.pos + i], static_cast<uint8_t>(w.fill + i));
    }
    // The payload sits right behind the media-data header.
    EXPECT_EQ(track(0)->samples[0].pos, mov()->mdat_pos + 8);
}

TEST_F(MovIntake, SampleArrayGrowsInSteps)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(write(packet(0, i, i, 1, 1)), 0);
    EXPECT_EQ(track(0)->samples_capacity, 1024u);
    ASSERT_EQ(write(packet(0, 1024, 1024, 1, 1)), 0);
    EXPECT_EQ(track(0)->samples_capacity, 2048u);
    EXPECT_EQ(track(0)->entry_count, 1025);
    EXPECT_EQ(track(0)->samples[1024].dts, 1024);
}

TEST_F(MovIntake, KeyAndDisposableFlags)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 1, 4, NX_PKT_FLAG_KEY)), 0);
    ASSERT_EQ(write(packet(0, 1, 1, 1, 4, NX_PKT_FLAG_DISPOSABLE)), 0);
    ASSERT_EQ(write(packet(0, 2, 2, 1, 4, NX_PKT_FLAG_KEY | NX_PKT_FLAG_DISPOSABLE)), 0);
    const KRMovMuxTrack *t = track(0);
    EXPECT_EQ(t->samples[0].flags, static_cast<uint32_t>(KR_MOV_SYNC_SAMPLE));
    EXPECT_EQ(t->samples[1].flags, static_cast<uint32_t>(KR_MOV_DISPOSABLE_SAMPLE));
    EXPECT_EQ(t->samples[2].flags,
              static_cast<uint32_t>(KR_MOV_SYNC_SAMPLE | KR_MOV_DISPOSABLE_SAMPLE));
    EXPECT_EQ(t->has_keyframes, 2);
    EXPECT_EQ(t->has_disposable, 2);
}

TEST_F(MovIntake, NewExtradataSelectsOrAddsDescriptions)
{
    open();
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    const uint8_t first[] = {0, 0, 1, 0xb0, 1};
    const uint8_t second[] = {0, 0, 1, 0xb0, 2, 3};
    st->codecpar->extradata =
        static_cast<uint8_t *>(nx_mallocz(sizeof(first) + NX_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, first, sizeof(first));
    st->codecpar->extradata_size = sizeof(first);
    header();

    auto with_config = [](NXPacket *pkt, const uint8_t *data, size_t size) {
        uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_NEW_EXTRADATA, size);
        memcpy(sd, data, size);
        return pkt;
    };
    ASSERT_EQ(write(packet(0, 0, 0, 1)), 0);
    ASSERT_EQ(write(with_config(packet(0, 1, 1, 1), second, sizeof(second))), 0);
    ASSERT_EQ(write(packet(0, 2, 2, 1)), 0);
    ASSERT_EQ(write(with_config(packet(0, 3, 3, 1), first, sizeof(first))), 0);
    ASSERT_EQ(write(with_config(packet(0, 4, 4, 1), second, sizeof(second))), 0);

    const KRMovMuxTrack *t = track(0);
    ASSERT_EQ(t->stsd_count, 2);
    ASSERT_EQ(t->extradata_size[1], static_cast<int>(sizeof(second)));
    EXPECT_EQ(memcmp(t->extradata[1], second, sizeof(second)), 0);
    const int want[] = {0, 1, 1, 0, 1};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(t->samples[i].stsd_index, want[i]) << i;
}

TEST_F(MovIntake, FirstConfigurationComesFromTheFirstPacketForInBandCodecs)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 1, 9, NX_PKT_FLAG_KEY, 0x21)), 0);
    ASSERT_EQ(write(packet(1, 0, 0, 1, 9)), 0);
    ASSERT_EQ(track(0)->extradata_size[0], 9);
    EXPECT_EQ(track(0)->extradata[0][0], 0x21);
    EXPECT_EQ(track(1)->extradata_size[0], 0);
}

TEST_F(MovIntake, OpenSubtitlesAreClosedOnceByLaterPackets)
{
    open();
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
    header();
    ASSERT_EQ(write(packet(0, 0, 0, 500, 6)), 0);
    ASSERT_EQ(write(packet(2, 0, 0, 100)), 0);
    ASSERT_EQ(write(packet(2, 600, 600, 100, 16, 0)), 0);
    ASSERT_EQ(write(packet(2, 700, 700, 100, 16, 0)), 0);

    // The first text track got one empty end sample at 500; the second, with
    // nothing yet, one at 0; later packets add no more.
    const KRMovMuxTrack *t0 = track(0);
    ASSERT_EQ(t0->entry_count, 2);
    EXPECT_EQ(t0->samples[1].dts, 500);
    EXPECT_EQ(t0->samples[1].size, 2u);
    EXPECT_EQ(t0->last_sample_is_subtitle_end, 1);
    EXPECT_EQ(track(1)->entry_count, 1);
    EXPECT_EQ(track(1)->samples[0].dts, 0);

    // A new subtitle opens the track again; building the end samples leaves
    // the packet being written alone.
    LogCapture log;
    ASSERT_EQ(write(packet(0, 800, 800, 50, 6)), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(t0->last_sample_is_subtitle_end, 0);
    EXPECT_EQ(t0->samples[2].dts, 800);
    EXPECT_EQ(t0->samples[2].size, 6u);
    ASSERT_EQ(write(packet(2, 900, 900, 100, 16, 0)), 0);
    ASSERT_EQ(t0->entry_count, 4);
    EXPECT_EQ(t0->samples[3].dts, 850);
}

// A last subtitle that states no duration is closed at the trailer by an
// empty sample at the track's end; one that states its duration is not.
TEST_F(MovIntake, TrailerClosesALastSubtitleOfNoDuration)
{
    const movbuild::Bytes text = {0, 4, 'a', 'b', 'c', 'd'}, end = {0, 0};
    for (const NXOutputFormat *fmt : {&kr_mp4_muxer, &kr_mov_muxer}) {
        for (const int64_t last_duration : {0, 300}) {
            SCOPED_TRACE(std::string(fmt->name) + (last_duration ? ", a duration" : ", none"));
            open(fmt);
            stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
            header();
            NXPacket *first = packet(0, 0, 0, 500, 6);
            memcpy(first->data, text.data(), text.size());
            ASSERT_EQ(write(first), 0);
            NXPacket *last = packet(0, 1000, 1000, last_duration, 6);
            memcpy(last->data, text.data(), text.size());
            ASSERT_EQ(write(last), 0);
            ASSERT_EQ(nx_write_trailer(s.get()), 0);

            std::vector<Sample> want = {{0, 500, text}, {500, 500, end}};
            if (last_duration)
                want.push_back({1000, 300, text});
            else
                want.insert(want.end(), {{1000, 0, text}, {1000, 0, end}});
            EXPECT_EQ(samples_written(0), want);
        }
    }
}

// A last subtitle that states its length and ends before the pictures
// do ends the track: the end sample that the later pictures added closes
// nothing and is taken back at the trailer.
TEST_F(MovIntake, LastSubtitleBeforeLaterPicturesGetsNoEndSample)
{
    const movbuild::Bytes text = {0, 4, 'a', 'b', 'c', 'd'};
    for (const NXOutputFormat *fmt : {&kr_mp4_muxer, &kr_mov_muxer}) {
        SCOPED_TRACE(fmt->name);
        open(fmt);
        stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        header();
        NXPacket *cue = packet(0, 0, 0, 500, 6);
        memcpy(cue->data, text.data(), text.size());
        ASSERT_EQ(write(cue), 0);
        for (int64_t t = 0; t < 1000; t += 100)
            ASSERT_EQ(write(packet(1, t, t, 100)), 0);
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
        EXPECT_EQ(samples_written(0), (std::vector<Sample>{{0, 500, text}}));
    }
}

// A gap between two subtitles is closed by an empty sample at the first
// one's end, also where a fragment was cut between them (a picture's key
// frame before that end: the cut empties the sample table, not the
// track), so that the second stays at its own time.
TEST_F(MovIntake, GapBetweenSubtitlesIsClosedAcrossAFragmentCut)
{
    const movbuild::Bytes text = {0, 4, 'a', 'b', 'c', 'd'}, end = {0, 0};
    for (const char *movflags : {(const char *)nullptr, "frag_keyframe+empty_moov"}) {
        SCOPED_TRACE(movflags ? movflags : "whole");
        open(&kr_mp4_muxer, movflags);
        stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        header();
        NXPacket *first = packet(0, 0, 0, 500, 6);
        memcpy(first->data, text.data(), text.size());
        ASSERT_EQ(write(first), 0);
        ASSERT_EQ(write(packet(1, 0, 0, 400)), 0);
        ASSERT_EQ(write(packet(1, 400, 400, 400)), 0);
        NXPacket *second = packet(0, 1000, 1000, 500, 6);
        memcpy(second->data, text.data(), text.size());
        ASSERT_EQ(write(second), 0);
        ASSERT_EQ(nx_write_trailer(s.get()), 0);

        EXPECT_EQ(samples_written(0), (std::vector<Sample>{{0, 500, text}, {500, 500, end}, {1000, 500, text}}));
    }
}

// Fragmented output: a subtitle keeps its time and its stated length
// across fragment cuts (a picture's key frame every 400 ms), each gap is
// closed once, where the next subtitle shows it, and nothing follows the
// last subtitle. Fragments place the first subtitle by their decode time;
// a movie box's table (the first, or hybrid output's whole one) holds it
// there with an empty sample from 0.
TEST_F(MovIntake, FragmentedSubtitlesKeepTheirTimesAndLengths)
{
    const movbuild::Bytes text = {0, 4, 'a', 'b', 'c', 'd'}, end = {0, 0};
    struct Cue {
        int64_t at, duration;
    };
    const Cue cues[] = {{300, 200}, {900, 200}, {1300, 100}};
    for (const char *movflags : {"frag_keyframe+empty_moov", "frag_keyframe", "frag_keyframe+empty_moov+separate_moof",
                                 "frag_keyframe+empty_moov+hybrid_fragmented", "frag_keyframe+empty_moov+negative_cts_offsets"}) {
        SCOPED_TRACE(movflags);
        open(&kr_mp4_muxer, movflags);
        stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        header();
        LogCapture log;
        size_t next = 0;
        for (int64_t t = 0; t < 2000; t += 100) {
            for (; next < std::size(cues) && cues[next].at <= t; next++) {
                NXPacket *cue = packet(0, cues[next].at, cues[next].at, cues[next].duration, 6);
                memcpy(cue->data, text.data(), text.size());
                ASSERT_EQ(write(cue), 0);
            }
            ASSERT_EQ(write(packet(1, t, t, 100, 16, t % 400 ? 0 : NX_PKT_FLAG_KEY)), 0);
        }
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
        EXPECT_EQ(log.text(), "");

        std::vector<Sample> want = {{300, 200, text}, {500, 400, end}, {900, 200, text},
                                    {1100, 200, end}, {1300, 100, text}};
        if (!strstr(movflags, "empty_moov") || strstr(movflags, "hybrid"))
            want.insert(want.begin(), {0, 300, end});
        EXPECT_EQ(samples_written(0), want);
    }
}

// A fragment cut by a packet of a track that has nothing in the fragment
// yet (every frame its own fragment, or a size limit) leaves that track's
// end where it is: the packet that waits in the interleaving queue comes
// after the one being written. Every sample stays at its time, and the
// duration check has nothing to say.
TEST_F(MovIntake, CutByATrackWithNothingPendingKeepsItsEnd)
{
    for (const char *movflags : {"empty_moov+frag_every_frame", "frag_every_frame"}) {
        SCOPED_TRACE(movflags);
        open(&kr_mp4_muxer, movflags);
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
        header();
        LogCapture log;
        // The first stream runs a packet ahead, so that its next packet
        // waits in the queue while one of it is written.
        const auto put = [&](int st, int64_t t) {
            NXPacket *pkt = packet(st, t, t, 100);
            const int ret = nx_interleaved_write_frame(s.get(), pkt);
            nx_packet_destroy(&pkt);
            return ret;
        };
        ASSERT_EQ(put(0, 0), 0);
        for (int64_t t = 0; t < 1000; t += 100) {
            if (t + 100 < 1000) {
                ASSERT_EQ(put(0, t + 100), 0);
            }
            ASSERT_EQ(put(1, t + 10), 0);
        }
        ASSERT_EQ(nx_write_trailer(s.get()), 0);
        EXPECT_EQ(log.text(), "");
        for (int st = 0; st < 2; st++) {
            const std::vector<Sample> got = samples_written(st);
            ASSERT_EQ(got.size(), 10u);
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].pts, static_cast<int64_t>(i) * 100 + (st && i ? 10 : 0)) << st << " " << i;
                EXPECT_EQ(got[i].duration, st && !i ? 110 : 100) << st << " " << i;
            }
        }
    }
}

// Each packet may end the open subtitles of the text tracks: it visits
// those, not every track, however many other tracks the file has (999
// tracks of PCM cost each packet a look at all of them); and its step is
// measured from its track's record, not from the end of the track's
// sample table (a line of its own for every packet of many tracks).
struct TrackCountRow {
    const char *name;
    int other_tracks;
};

class MovIntakeTrackCount : public MovIntake,
                            public ::testing::WithParamInterface<TrackCountRow> {};

TEST_P(MovIntakeTrackCount, APacketVisitsTheTextTracksAlone)
{
    const int others = GetParam().other_tracks;
    open();
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
    for (int i = 0; i < others; i++)
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 1000});
    stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_MOV_TEXT, {1, 1000});
    header();
    const int last = others + 1;
    ASSERT_EQ(write_direct(packet(0, 0, 0, 100, 6)), 0);
    ASSERT_EQ(write_direct(packet(last, 0, 0, 150, 6)), 0);
    constexpr int kRounds = 4;
    for (int r = 0; r < kRounds; r++) {
        for (int i = 1; i <= others; i++)
            ASSERT_EQ(write_direct(packet(i, 100 * r, 100 * r, 100)), 0);
    }
    // Both subtitles ended where they did, once.
    ASSERT_EQ(track(0)->entry_count, 2);
    EXPECT_EQ(track(0)->samples[1].dts, 100);
    ASSERT_EQ(track(last)->entry_count, 2);
    EXPECT_EQ(track(last)->samples[1].dts, 150);
    const uint64_t packets = 2 + static_cast<uint64_t>(kRounds) * others;
    EXPECT_EQ(mov()->tracks_visited, 2 * packets);
    // Each packet's step was measured from its track's record.
    EXPECT_EQ(mov()->step_table_looks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MovIntakeTrackCount,
                         ::testing::Values(TrackCountRow{"OneOtherTrack", 1},
                                           TrackCountRow{"FiveHundredOtherTracks", 500}),
                         [](const ::testing::TestParamInfo<TrackCountRow> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(MovIntake, OnlyTheFirstCoverPictureIsKept)
{
    open();
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    NXStream *cover = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_PNG);
    cover->disposition = NX_DISPOSITION_ATTACHED_PIC;
    header();
    LogCapture log;
    ASSERT_EQ(write(packet(1, 0, 0, 0, 10, NX_PKT_FLAG_KEY, 1)), 0);
    ASSERT_EQ(write(packet(1, 1, 1, 0, 12, NX_PKT_FLAG_KEY, 2)), 0);
    EXPECT_EQ(log.text(), "Got more than one picture in stream 1, ignoring.\n");
    log.clear();
    ASSERT_EQ(write(packet(1, 2, 2, 0, 14, NX_PKT_FLAG_KEY, 3)), 0);
    EXPECT_EQ(log.text(), "");
    const KRMovMuxTrack *t = track(1);
    EXPECT_EQ(t->entry_count, 0);
    ASSERT_EQ(t->cover_image->size, 10);
    EXPECT_EQ(t->cover_image->data[0], 1);
}

TEST_F(MovIntake, MovGreyRawVideoIsInverted)
{
    open(&kr_mov_muxer);
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO);
    st->codecpar->format = NX_PIX_FMT_MONOB;
    st->codecpar->width = 16;
    st->codecpar->height = 2;
    st->codecpar->codec_tag = KR_MOV_TAG('r', 'a', 'w', ' ');
    st->codecpar->bits_per_coded_sample = 1;
    header();
    // Rows of 16 one-bit pixels are 2 bytes, already QuickTime's stride.
    ASSERT_EQ(write(packet(0, 0, 0, 1, 4, NX_PKT_FLAG_KEY, 0xF0)), 0);
    nxio_flush(file.pb);
    const KRMovSample &e = track(0)->samples[0];
    ASSERT_EQ(e.size, 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(file.data[e.pos + i], static_cast<uint8_t>(~(0xF0 + i))) << i;
}

TEST(MovChunks, ContiguousSamplesShareChunksUpToTheLimit)
{
    struct Case {
        const char *name;
        std::vector<KRMovSample> samples;
        std::vector<int> chunk_num;
        std::vector<int> in_chunk; // samples_in_chunk of the chunk-opening entries
    };
    auto sample = [](int64_t pos, uint32_t size, int stsd = 0, int entries = 1) {
        KRMovSample e = {};
        e.pos = pos;
        e.size = size;
        e.stsd_index = stsd;
        e.entries = e.samples_in_chunk = entries;
        return e;
    };
    const std::vector<Case> cases = {
        {"three of 400000 bytes",
         {sample(100, 400000), sample(400100, 400000), sample(800100, 400000)},
         {1, 0, 2},
         {2, 0, 1}},
        {"exactly 0xFFFFF bytes",
         {sample(0, 0xFFFFE), sample(0xFFFFE, 1), sample(0xFFFFF, 1)},
         {1, 0, 2},
         {2, 0, 1}},
        {"gap between samples", {sample(0, 10), sample(11, 10)}, {1, 2}, {1, 1}},
        {"description change", {sample(0, 10), sample(10, 10, 1), sample(20, 10, 1)},
         {1, 2, 0}, {1, 2, 0}},
        {"media samples counted", {sample(0, 8, 0, 4), sample(8, 8, 0, 4)}, {1, 0}, {8, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KRMovMuxTrack trk = {};
        std::vector<KRMovSample> samples = c.samples;
        trk.samples = samples.data();
        trk.entry_count = static_cast<int>(samples.size());
        kr_mov_build_chunks(&trk);
        int chunks = 0;
        for (size_t i = 0; i < samples.size(); i++) {
            EXPECT_EQ(samples[i].chunk_num, c.chunk_num[i]) << i;
            if (samples[i].chunk_num) {
                EXPECT_EQ(samples[i].samples_in_chunk, c.in_chunk[i]) << i;
                chunks++;
            }
        }
        EXPECT_EQ(trk.chunk_count, chunks);
    }
}

} // namespace
