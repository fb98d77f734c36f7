// MP4 / QuickTime muxer: the sample table boxes written from hand-filled
// sample arrays, chunk building and the bit-rate box.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

namespace {

const char *const stbl = "moov/trak/mdia/minf/stbl/";

// Reads a box as big-endian words. The default start skips size and type, so the first word is
// version and flags; 12 skips those too, and 16 also skips the grouping type of sbgp. Up to three
// trailing bytes are ignored.
std::vector<uint32_t> words(const Box &b, size_t from = 8)
{
    std::vector<uint32_t> out;
    for (size_t i = from; i + 4 <= b.size; i += 4)
        out.push_back(rb32(b.data + i));
    return out;
}

using W = std::vector<uint32_t>;

TEST_F(MovBoxes, SttsMergesEqualDurations)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4, 64, 48, {1001, 30000});
    ASSERT_GE(init(), 0);
    // Fixes the scale whatever init chose, so that a frame at 30000/1001 per second lasts exactly
    // 1001 ticks.
    track(0)->timescale = 30000;
    add_samples(track(0), 1000, 100, 1001);
    const Bytes stts_file = moov();
    const Box stts = find_box(stts_file, std::string(stbl) + "stts");
    ASSERT_TRUE(stts);
    // The box is 8 bytes of head, 4 of version and flags, 4 of run count and one 8-byte run: 0x3E8
    // = 1000 samples of 0x3E9 = 1001 ticks.
    const Bytes golden = {0, 0, 0, 24, 's', 't', 't', 's', 0, 0, 0, 0,
                          0, 0, 0, 1,  0,   0,   3,   0xE8, 0, 0, 3, 0xE9};
    EXPECT_EQ(stts.bytes(), golden);
}

TEST_F(MovBoxes, SttsRunsFollowDurationChanges)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    // Repeated calls append to the same track. The last sample has the duration of the first three
    // but is not next to them, so it must form a run of its own.
    add_samples(track(0), 3, 100, 512);
    add_samples(track(0), 2, 100, 1024);
    add_samples(track(0), 1, 100, 512);
    const Bytes stts_file = moov();
    const Box stts = find_box(stts_file, std::string(stbl) + "stts");
    // After version and flags come the run count, 3, and then pairs of sample count and duration.
    EXPECT_EQ(words(stts), (W{0, 3, 3, 512, 2, 1024, 1, 512}));
}

TEST_F(MovBoxes, ConstantRateAudioHasOneTimeEntry)
{
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_PCM_S16LE, 48000, 2);
    ASSERT_GE(init(), 0);
    // A precondition: the single time entry expected below is for audio that is not marked as
    // variable rate.
    ASSERT_EQ(track(0)->audio_vbr, 0);
    // Entries of 480 samples each, as packed PCM arrives.
    add_samples(track(0), 5, 480 * 4, 480, 1, 1000, 0, 480);
    const Bytes out = moov();
    // The five table entries vanish from the output: 5 * 480 = 2400 samples of one tick each. The
    // size box likewise gives 4 bytes a sample, two channels of 16 bits.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stts")), (W{0, 1, 2400, 1}));
    // One size per covered sample.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stsz")), (W{0, 4, 2400}));
}

TEST_F(MovBoxes, ChunksJoinContiguousSamplesUpToTheLimit)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    // 800000 bytes fit in one chunk, 1200000 do not.
    add_samples(track(0), 3, 400000, 1);
    const Bytes out = moov();
    EXPECT_EQ(track(0)->chunk_count, 2);
    // The runs read as first chunk, samples per chunk, description: chunk 1 holds two samples and
    // chunk 2 holds one. Chunks and descriptions are numbered from 1.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stsc")),
              (W{0, 2, 1, 2, 1, 2, 1, 1}));
    // The second chunk starts where the two samples of the first end, at 1000 + 2 * 400000.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stco")), (W{0, 2, 1000, 801000}));
}

TEST_F(MovBoxes, ChunkBreaksAtGapsAndDescriptionChanges)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // Ten-byte samples laid end to end from offset 1000. Moving samples 2 to 5 on by 5 leaves one
    // gap only, before sample 2; sample 4 starts at 1045, just where sample 3 ends, so nothing but
    // the description can cause the second break.
    add_samples(t, 6, 10, 1);
    t->samples[2].pos += 5; // gap before sample 2
    t->samples[3].pos += 5;
    t->samples[4].stsd_index = 1; // samples 4 and 5 use a second description
    t->samples[5].stsd_index = 1;
    t->samples[4].pos += 5;
    t->samples[5].pos += 5;
    // The two configuration arrays run in parallel with a slot for each description, so they must
    // grow together with the count. The new slot is set to an empty configuration before the movie
    // box is written.
    t->stsd_count = 2;
    t->extradata = static_cast<uint8_t **>(nx_realloc(t->extradata, 2 * sizeof(uint8_t *)));
    t->extradata_size = static_cast<int32_t *>(nx_realloc(t->extradata_size, 2 * sizeof(int32_t)));
    t->extradata[1] = nullptr;
    t->extradata_size[1] = 0;

    const Bytes out = moov();
    // The chunks are samples 0 and 1, 2 and 3, 4 and 5. Chunk 2 repeats chunk 1's layout and gets
    // no stsc run, so the second run starts at chunk 3.
    EXPECT_EQ(t->chunk_count, 3);
    // Same samples per chunk throughout, yet the description change opens a run.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stsc")),
              (W{0, 2, 1, 2, 1, 3, 2, 2}));
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stco")), (W{0, 3, 1000, 1025, 1045}));
    const Box stsd = find_box(out, std::string(stbl) + "stsd");
    EXPECT_EQ(rb32(stsd.data + 12), 2u);
}

TEST_F(MovBoxes, ChunkOffsetsWidenPerTrack)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    // The first sample starts 100 bytes below 4 GiB and the second exactly at 0x100000000. Both
    // share one chunk whose offset, 0xFFFFFF9C, would still fit in 32 bits, so the wide box must
    // be chosen for the later sample.
    add_samples(track(0), 2, 100, 1, 1, 0x100000000LL - 100);
    // This sample ends at 0xFFFFFF64, below the limit, so its track keeps 32-bit offsets although
    // the other track needs wide ones.
    add_samples(track(1), 1, 100, 1, 1, 0xFFFFFF00LL);
    const Bytes out = moov();
    const Box co64 = find_box(out, "moov/trak/mdia/minf/stbl/co64");
    ASSERT_TRUE(co64);
    EXPECT_EQ(rb32(co64.data + 12), 1u);
    // The 64-bit offset is checked as a high and a low word.
    EXPECT_EQ(rb32(co64.data + 16), 0u);
    EXPECT_EQ(rb32(co64.data + 20), 0xFFFFFF9Cu);
    EXPECT_TRUE(find_box(out, "moov/trak#1/mdia/minf/stbl/stco"));
    EXPECT_FALSE(find_box(out, "moov/trak#1/mdia/minf/stbl/co64"));
}

// After version and flags the box holds a common size and the sample count. A common size of 0
// announces a table of separate sizes, which is why samples that are all empty cannot be written
// with a common size of 0.
TEST_F(MovBoxes, SampleSizes)
{
    struct Case {
        std::vector<uint32_t> sizes;
        W expected;
    } cases[] = {
        {{7, 7, 7}, {0, 7, 3}},
        {{7, 7, 8}, {0, 0, 3, 7, 7, 8}},
        {{0, 0}, {0, 1, 2}}, // a constant size is at least 1
    };
    for (const Case &c : cases) {
        open(&kr_mp4_muxer);
        video(NX_CODEC_ID_MPEG4);
        ASSERT_GE(init(), 0);
        for (uint32_t size : c.sizes)
            add_samples(track(0), 1, size, 1);
        EXPECT_EQ(words(find_box(moov(), std::string(stbl) + "stsz")), c.expected);
    }
}

TEST_F(MovBoxes, SyncSamplesListedOnlyWhenSomeAreNotSync)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    // With a key frame at every third sample, indices 0, 3 and 6 are sync samples, listed by their
    // numbers from 1.
    add_samples(track(0), 7, 10, 1, 3);
    EXPECT_EQ(words(find_box(moov(), std::string(stbl) + "stss")), (W{0, 3, 1, 4, 7}));

    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    // Every sample is a key frame here. Without an stss box a reader takes all samples as sync
    // samples, so the box would add nothing.
    add_samples(track(0), 4, 10, 1, 1);
    EXPECT_FALSE(find_box(moov(), std::string(stbl) + "stss"));
}

TEST_F(MovBoxes, PartialSyncAndDependenciesAndCompositionOffsets)
{
    open(&kr_mov_muxer);
    video(NX_CODEC_ID_MPEG2VIDEO);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // An interval of 0 marks no key frames, which leaves the sample flags to be set by hand. The
    // track's counters and flags below are then set to agree with them.
    add_samples(t, 4, 10, 1, 0);
    t->samples[0].flags = KR_MOV_SYNC_SAMPLE;
    t->samples[2].flags = KR_MOV_PARTIAL_SYNC_SAMPLE;
    t->samples[3].flags = KR_MOV_DISPOSABLE_SAMPLE;
    t->has_keyframes = 1;
    t->has_disposable = 1;
    t->flags |= KR_MOV_TRACK_STPS | KR_MOV_TRACK_CTTS;
    t->samples[1].cts = 2;
    t->samples[2].cts = 2;
    const Bytes out = moov();
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "stps")), (W{0, 1, 3}));
    const Box sdtp = find_box(out, std::string(stbl) + "sdtp");
    // One byte for each sample: 0x20 says it depends on no other, 0x10 that it does, and 0x08 is
    // added when nothing depends on it. The partial sync sample is treated like an ordinary
    // dependent one.
    EXPECT_EQ(Bytes(sdtp.data + 12, sdtp.data + sdtp.size), (Bytes{0x20, 0x10, 0x10, 0x18}));
    // The offsets 0, 2, 2, 0 make three runs, since only neighbouring equal values merge.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "ctts")), (W{0, 3, 1, 0, 2, 2, 1, 0}));
}

TEST_F(MovBoxes, NegativeCtsOffsetsUseVersionOne)
{
    open(&kr_mp4_muxer, "frag_keyframe+negative_cts_offsets");
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    add_samples(t, 2, 10, 1, 1, 1000, -1);
    t->flags |= KR_MOV_TRACK_CTTS;
    const Bytes ctts_file = moov();
    const Box ctts = find_box(ctts_file, std::string(stbl) + "ctts");
    ASSERT_TRUE(ctts);
    EXPECT_EQ(ctts.data[8], 1);
    // One run of two samples with offset -1, stored in two's complement. Version 0 would have the
    // field read as unsigned, hence the version check above.
    EXPECT_EQ(words(ctts, 12), (W{1, 2, 0xFFFFFFFF}));
}

TEST_F(MovBoxes, AacRollGroup)
{
    open(&kr_mp4_muxer);
    audio(NX_CODEC_ID_AAC);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 10, 300, 1024);
    const Bytes out = moov();
    const Bytes sgpd_golden = {0, 0, 0, 26, 's', 'g', 'p', 'd', 1, 0, 0, 0, 'r', 'o', 'l',
                               'l', 0, 0, 0, 2, 0, 0, 0, 1, 0xFF, 0xFF};
    // The last two bytes are the roll distance, -1 as a signed 16-bit value: decoding has to start
    // one packet early.
    EXPECT_EQ(find_box(out, std::string(stbl) + "sgpd").bytes(), sgpd_golden);
    // A single run puts all ten samples into group 1.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "sbgp"), 16), (W{1, 10, 1}));
}

TEST_F(MovBoxes, OpusRollGroupsCoverThePreroll)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_OPUS);
    set_extradata(st, Bytes(19, 0));
    ASSERT_GE(init(), 0);
    set_config(track(0), Bytes(19, 0));
    add_samples(track(0), 10, 100, 960); // 20 ms packets
    const Bytes out = moov();
    const Box sgpd = find_box(out, std::string(stbl) + "sgpd");
    ASSERT_TRUE(sgpd);
    EXPECT_EQ(rb32(sgpd.data + 20), 1u);
    EXPECT_EQ(rb16(sgpd.data + 24), 0xFFFC); // -4
    // Four packets of 20 ms make up the 80 ms preroll. The first four packets lack that many
    // predecessors and go to group 0, meaning no group; the other six use group 1.
    EXPECT_EQ(words(find_box(out, std::string(stbl) + "sbgp"), 16), (W{2, 4, 0, 6, 1}));
}

TEST_F(MovBoxes, OpusRollDistanceAbove32WritesNoGroups)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_OPUS);
    set_extradata(st, Bytes(19, 0));
    ASSERT_GE(init(), 0);
    set_config(track(0), Bytes(19, 0));
    // At 48000 Hz, 80 ms is 3840 ticks, so packets of 100 ticks need 3840 / 100 rounded up, 39.
    // The track has 40 packets, enough to supply them, so it is the limit of 32 that suppresses
    // the groups.
    add_samples(track(0), 40, 100, 100); // 39 earlier packets needed
    const Bytes out = moov();
    EXPECT_FALSE(find_box(out, std::string(stbl) + "sgpd"));
    // Leaving the groups out must not cut the sample table short: the other boxes are still
    // written.
    EXPECT_TRUE(find_box(out, std::string(stbl) + "stco"));
}

TEST_F(MovBoxes, BitRateBox)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4);
    // With no declared rate, a value can come only from the samples.
    st->codecpar->bit_rate = 0;
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // Nothing to report: no box.
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) { EXPECT_EQ(kr_mov_write_btrt(pb, t), 0); })
                  .size(),
              0u);
    t->timescale = 1000;
    // 1000 bytes over 1000 ticks at a scale of 1000 is 8000 bits per second, 0x1F40, written as
    // both maximum and average.
    add_samples(t, 4, 250, 250); // 1000 bytes a second
    const Bytes golden = {0, 0, 0, 20, 'b', 't', 'r', 't', 0, 0, 0, 0,
                          0, 0, 0x1F, 0x40, 0, 0, 0x1F, 0x40};
    EXPECT_EQ(write_to_bytes([&](NXIOContext *pb) { EXPECT_EQ(kr_mov_write_btrt(pb, t), 20); }),
              golden);
}

TEST_F(MovBoxes, SubtitleEntries)
{
    struct Case {
        uint32_t tag;
        Bytes payload; // after the 16-byte entry head
        int result;
    } cases[] = {
        {KR_MOV_TAG('s', 't', 'p', 'p'),
         [] {
             // The array size includes the terminator, so the namespace string ends properly; the
             // two added zeros are two further strings, both empty.
             const char ns[] = "http://www.w3.org/ns/ttml";
             Bytes b(ns, ns + sizeof(ns));
             b.push_back(0);
             b.push_back(0);
             return b;
         }(),
         0},
        {KR_MOV_TAG('d', 'f', 'x', 'p'), {}, 0},
        {KR_MOV_TAG('t', 't', 'm', 'l'), {}, NXERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        open(&kr_mp4_muxer);
        NXStream *st = nx_format_new_stream(s.get(), nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = NX_CODEC_ID_TTML;
        st->codecpar->codec_tag = KR_MOV_TAG('s', 't', 'p', 'p');
        st->time_base = {1, 1000};
        ASSERT_GE(init(), 0);
        // Init sees the same valid tag in all cases. The tag under test is put on the track
        // afterwards, so it is the sample entry writer that meets it.
        track(0)->tag = c.tag;
        add_samples(track(0), 1, 10, 10);
        LogCapture log;
        Bytes out;
        const Bytes all = write_to_bytes([&](NXIOContext *pb) {
            // Success returns a positive size, which min turns into 0; an error code is negative
            // and passes through unchanged.
            EXPECT_EQ(std::min(kr_mov_write_moov(pb, mov(), s.get()), 0), c.result);
        });
        if (c.result < 0) {
            EXPECT_TRUE(log.contains("Unknown codec tag 'ttml' utilized for TTML stream with "
                                     "index 0 (track id 1)!\n"));
            continue;
        }
        const Box stsd = find_box(all, std::string(stbl) + "stsd");
        ASSERT_TRUE(stsd);
        const uint8_t *entry = stsd.data + 16;
        const uint32_t size = rb32(entry);
        // The entry's own size bounds the copy. Its first 16 bytes are size, type, reserved bytes
        // and the data reference index. A bit-rate box at the end takes 20 bytes, so its type is
        // found 16 bytes before the end.
        out.assign(entry + 16, entry + size);
        // The bit-rate box, when written, closes the entry.
        if (out.size() >= 20 && !memcmp(out.data() + out.size() - 16, "btrt", 4))
            out.resize(out.size() - 20);
        EXPECT_EQ(out, c.payload);
        EXPECT_EQ(!!find_box(all, "moov/trak/mdia/minf/sthd"),
                  c.tag == KR_MOV_TAG('s', 't', 'p', 'p'));
    }
}

TEST_F(MovBoxes, TimecodeEntry)
{
    open(&kr_mov_muxer);
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    st->codecpar->codec_type = NXMEDIA_TYPE_DATA;
    st->codecpar->codec_tag = KR_MOV_TAG('t', 'm', 'c', 'd');
    st->time_base = {1, 30000};
    // The rate of 29.97 is not whole: the entry keeps it exactly as 30000 / 1001, while its
    // one-byte frame count is rounded up to 30.
    st->avg_frame_rate = {30000, 1001};
    nx_dict_set(&st->metadata, "reel_name", "reel", 0);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    t->timescale = 30000;
    t->timecode_flags = 1;
    add_samples(t, 1, 4, 1001);
    const Bytes out = moov();
    const Box tmcd = find_box(out, std::string(stbl) + "stsd/tmcd");
    ASSERT_TRUE(tmcd);
    EXPECT_EQ(rb32(tmcd.data + 20), 1u);     // drop-frame flag
    EXPECT_EQ(rb32(tmcd.data + 24), 30000u); // time scale
    EXPECT_EQ(rb32(tmcd.data + 28), 1001u);  // frame duration
    EXPECT_EQ(tmcd.data[32], 30);            // frames per second
    // The fixed fields end at byte 34, where the child boxes begin. If none is there, at(0) throws
    // and the test fails instead of reading past the end.
    const Box name(children(tmcd.data + 34, tmcd.size - 34).at(0));
    EXPECT_EQ(name.type, "name");
    EXPECT_EQ(rb16(name.data + 8), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name.data) + 12, 4), "reel");
    // MOV timecode tracks get a generic media header with the timecode info.
    EXPECT_TRUE(find_box(out, "moov/trak/mdia/minf/gmhd/tmcd/tcmi"));

    // The rate is read from the stream while the movie box is written, so changing it after init
    // is enough to provoke the errors.
    st->avg_frame_rate = {0, 1};
    LogCapture log;
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("avg_frame_rate not set for tmcd track.\n"));
    // Frames per second are stored in one byte, so 255 is the largest value that fits.
    st->avg_frame_rate = {256, 1};
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("fps 256 is too large\n"));
}

} // namespace
