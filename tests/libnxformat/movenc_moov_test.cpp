// MP4 / QuickTime muxer: the movie box, track headers, edit lists, track
// references, handlers and media information headers.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// The explicit length keeps zero bytes in the result, which HandlerNames relies on when it
// compares a field of four zeros; without it the string would end at the first zero.
std::string str4(const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), 4); }

// The high word is widened before the shift, since shifting a 32-bit value by 32 places is
// undefined. The shift binds tighter than the OR, so the low word at p + 4 lands in the empty
// lower half.
uint64_t rb64(const uint8_t *p) { return static_cast<uint64_t>(rb32(p)) << 32 | rb32(p + 4); }

// The bytes are copied into the new entry, so callers may pass locals such as a matrix or a
// vector. A failed ASSERT_TRUE returns from this helper only; the calling test would run on. The
// tests here call it before init(), so the side data is in place when the muxer sets itself up.
void add_side_data(NXStream *st, NXPacketSideDataType type, const void *data, size_t size)
{
    NXPacketSideData *sd = nx_side_data_array_new(&st->codecpar->coded_side_data,
                                                  &st->codecpar->nb_coded_side_data, type, size);
    ASSERT_TRUE(sd);
    memcpy(sd->data, data, size);
}

// The audio track in the middle gets no samples, so both the number of trak boxes and the ids of
// the remaining ones can be checked.
TEST_F(MovBoxes, TracksWithoutSamplesAreLeftOut)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    audio(NX_CODEC_ID_AAC);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 25, 10, 512); // 1 s at 12800
    add_samples(track(2), 50, 10, 512); // 2 s
    const Bytes out = moov();

    EXPECT_EQ(children(find_box(out, "moov").payload(), find_box(out, "moov").payload_size())
                  .size(),
              4u); // mvhd, two trak, udta
    // In a version 0 tkhd the track id sits at 20, after the 8-byte box head, version and flags,
    // and two 4-byte times.
    EXPECT_EQ(rb32(find_box(out, "moov/trak/tkhd").data + 20), 1u);
    // The second trak written is the third stream, and its id stays 3: ids follow the stream
    // position and are not closed up when a track is left out.
    EXPECT_EQ(rb32(find_box(out, "moov/trak#1/tkhd").data + 20), 3u);

    const Box mvhd = find_box(out, "moov/mvhd");
    ASSERT_EQ(mvhd.size, 108u);
    EXPECT_EQ(rb32(mvhd.data + 20), 1000u); // movie time scale
    EXPECT_EQ(rb32(mvhd.data + 24), 2000u); // longest track, in ms
    // One past the highest id in use, which is 3. Counting the two written tracks would give 3 and
    // collide with an existing id.
    EXPECT_EQ(rb32(mvhd.data + 104), 4u);   // next track id
}

// Both tracks hold samples before the moov is written, so each zero checked below comes from the
// empty_moov flag and not from a lack of data.
TEST_F(MovBoxes, EmptyMoovLooksAsIfNothingWasWritten)
{
    open(&kr_mp4_muxer, "empty_moov");
    video(NX_CODEC_ID_MPEG4);
    audio(NX_CODEC_ID_AAC);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 25, 10, 512);
    add_samples(track(1), 10, 10, 1024);
    const Bytes out = moov();
    const Box mvhd = find_box(out, "moov/mvhd");
    EXPECT_EQ(rb32(mvhd.data + 24), 0u);
    EXPECT_EQ(rb32(mvhd.data + 104), 2u);
    // The sample count follows the box head, version and flags, and the common sample size, hence
    // offset 16.
    for (const char *path : {"moov/trak/mdia/minf/stbl/stsz", "moov/trak#1/mdia/minf/stbl/stsz"})
        EXPECT_EQ(rb32(find_box(out, path).data + 16), 0u) << path;
    // The samples are still there for the fragments.
    EXPECT_EQ(track(0)->entry_count, 25);
    EXPECT_TRUE(find_box(out, "moov/mvex"));
    // An 8-byte head plus one 32-byte trex for each of the two tracks, 72 bytes in total; any
    // further child box would change this size.
    EXPECT_EQ(find_box(out, "moov/mvex").size, 8u + 2 * 32);
}

// Video and audio share one movie so that the fields that differ by kind, namely alternate group,
// volume and picture size, can be compared in a single output.
TEST_F(MovBoxes, TrackHeader)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4, 640, 480);
    st->sample_aspect_ratio = {4, 3};
    audio(NX_CODEC_ID_AAC);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 25, 10, 512);
    add_samples(track(1), 47, 10, 1024);
    const Bytes out = moov();

    const Box v = find_box(out, "moov/trak/tkhd");
    // The size of a version 0 header. The offsets below depend on it, because version 1 widens the
    // times and the duration and so shifts the fields behind them; a mismatch therefore ends the
    // test.
    ASSERT_EQ(v.size, 92u);
    EXPECT_EQ(rb32(v.data + 8), 3u);     // version 0, enabled and in movie
    EXPECT_EQ(rb32(v.data + 28), 1000u); // duration in the movie time scale
    EXPECT_EQ(rb16(v.data + 42), 0);     // alternate group: video
    EXPECT_EQ(rb16(v.data + 44), 0);     // volume
    // The first and last matrix entries of an identity transform: 1.0 is 0x10000 in 16.16 fixed
    // point, but 0x40000000 in the last column, which is 2.30.
    EXPECT_EQ(rb32(v.data + 48), 0x10000u);
    EXPECT_EQ(rb32(v.data + 80), 0x40000000u);
    // 640 * 4 / 3 is 853.333; the fraction 0.333 * 65536 gives 21845, or 0x5555, in the low half
    // of the 16.16 value.
    EXPECT_EQ(rb32(v.data + 84), 853u * 0x10000 + 0x5555); // 640 * 4/3, rounded
    EXPECT_EQ(rb32(v.data + 88), 480u * 0x10000);

    const Box a = find_box(out, "moov/trak#1/tkhd");
    EXPECT_EQ(rb16(a.data + 42), 1);     // audio group
    EXPECT_EQ(rb16(a.data + 44), 0x100); // volume 1.0
    EXPECT_EQ(rb32(a.data + 28), 1003u); // 47 * 1024 / 48 rounded up
    EXPECT_EQ(rb32(a.data + 84), 0u);
}

// A quarter-turn matrix has to reach the tkhd entry by entry, while the 4:3 pixel aspect must
// leave the tkhd width alone in MOV mode.
TEST_F(MovBoxes, TrackHeaderTakesTheDisplayMatrix)
{
    open(&kr_mov_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4, 640, 480);
    const int32_t matrix[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
    add_side_data(st, NX_PKT_DATA_DISPLAYMATRIX, matrix, sizeof(matrix));
    st->sample_aspect_ratio = st->codecpar->sample_aspect_ratio = {4, 3};
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 10, 512);
    const Bytes out = moov();
    const Box v = find_box(out, "moov/trak/tkhd");
    // The cast back to a signed value is needed for the entry -0x10000, which is stored as
    // 0xFFFF0000 and would not compare equal as an unsigned number.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(static_cast<int32_t>(rb32(v.data + 48 + 4 * i)), matrix[i]);
    EXPECT_EQ(rb32(v.data + 84), 640u * 0x10000); // MOV keeps the coded width
    // MOV puts the aspect into a track aperture box instead.
    const Box tapt = find_box(out, "moov/trak/tapt");
    ASSERT_TRUE(tapt);
    const Box clef = find_box(out, "moov/trak/tapt/clef");
    // The aperture width is whole pixels: 853.333 becomes 853 with a zero fraction, unlike the MP4
    // tkhd width in TrackHeader, which keeps 0x5555.
    EXPECT_EQ(rb32(clef.data + 12), 853u * 0x10000);
    const Box enof = find_box(out, "moov/trak/tapt/enof");
    // The encoded aperture ignores the pixel aspect and stays at the coded 640.
    EXPECT_EQ(rb32(enof.data + 12), 640u * 0x10000);
}

// Entry durations count in the movie time scale of 1000, while media times count in the track's
// own scale of 12800. The media lasts 25 * 512 = 12800 ticks, or 1000 ms. A delay of 1024 ticks is
// 80 ms, which is why the second case starts with an 80 ms empty edit (media time -1) and the
// third keeps only 1000 - 80 = 920 ms.
TEST_F(MovBoxes, EditLists)
{
    struct Case {
        int64_t start_dts;
        int32_t cts;
        std::vector<int64_t> entries; // duration, media time per entry
    } cases[] = {
        {0, 0, {1000, 0}},
        // B-frame delay: an empty edit of the delay, then the media from its cts.
        {0, 1024, {80, -1, 1000, 1024}},
        // Priming samples before zero: the media starts at their end.
        {-1024, 0, {920, 1024}},
    };
    for (const Case &c : cases) {
        // Each case opens the muxer again, so start times and samples from the previous case do
        // not carry over into track 0.
        open(&kr_mp4_muxer);
        video(NX_CODEC_ID_MPEG4);
        ASSERT_GE(init(), 0);
        ASSERT_EQ(mov()->use_editlist, 1);
        KRMovMuxTrack *t = track(0);
        t->start_dts = c.start_dts;
        t->start_cts = c.cts;
        add_samples(t, 25, 10, 512, 1, 1000, c.cts);
        // Fixes the media length at one second for all three cases, so that the expected durations
        // differ only through the start values.
        t->track_duration = 25 * 512;
        const Bytes elst_file = moov();
        const Box elst = find_box(elst_file, "moov/trak/edts/elst");
        ASSERT_TRUE(elst);
        const size_t count = rb32(elst.data + 12);
        // The expected list is flat, two numbers per entry. The check has to stop the test, as the
        // loop below indexes c.entries by the count read from the file.
        ASSERT_EQ(count * 2, c.entries.size()) << c.cts;
        for (size_t i = 0; i < count; i++) {
            // Version 0 entries are 12 bytes each: duration, media time and rate. The signed casts
            // let the stored 0xFFFFFFFF compare equal to the -1 of an empty edit.
            EXPECT_EQ(static_cast<int32_t>(rb32(elst.data + 16 + 12 * i)), c.entries[2 * i]);
            EXPECT_EQ(static_cast<int32_t>(rb32(elst.data + 20 + 12 * i)), c.entries[2 * i + 1]);
            // A media rate of 1.0 in 16.16 fixed point, expected for empty edits too.
            EXPECT_EQ(rb32(elst.data + 24 + 12 * i), 0x10000u);
        }
    }
}

TEST_F(MovBoxes, FragmentedEditListLeavesTheLengthOpen)
{
    open(&kr_mp4_muxer, "frag_keyframe");
    video(NX_CODEC_ID_MPEG4);
    // The edit list is requested explicitly, and before init(), so the test does not depend on the
    // default chosen for fragmented output.
    ASSERT_GE(nx_opt_set(s->priv_data, "use_editlist", "1", 0), 0);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 25, 10, 512);
    const Bytes elst_file = moov();
    const Box elst = find_box(elst_file, "moov/trak/edts/elst");
    ASSERT_TRUE(elst);
    // The 25 samples already added last one second, yet the duration is written as 0, because the
    // fragments that follow can still extend the track.
    EXPECT_EQ(rb32(elst.data + 16), 0u);
}

// Two samples of 0x40000000 ticks add up to 0x80000000. That would still fit an unsigned 32-bit
// field but is one past the largest signed value, so the test sits exactly on the border where the
// wider header is expected.
TEST_F(MovBoxes, LongTracksUseVersionOne)
{
    open(&kr_mp4_muxer);
    audio(NX_CODEC_ID_AAC, 48000);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    add_samples(t, 2, 10, 0x40000000); // 12.4 hours at 48 kHz
    const Bytes out = moov();
    const Box mdhd = find_box(out, "moov/trak/mdia/mdhd");
    // Version 1 stores both times and the duration in 8 bytes each: 8 + 4 + 8 + 8 + 4 + 8 + 4 = 44
    // bytes, against 32 for version 0. The duration then starts at 32.
    ASSERT_EQ(mdhd.size, 44u);
    EXPECT_EQ(mdhd.data[8], 1);
    EXPECT_EQ(rb64(mdhd.data + 32), 0x80000000u);
    EXPECT_EQ(find_box(out, "moov/mvhd").size, 108u); // 44739243 ms still fit
}

// The same two samples as in LongTracksUseVersionOne: MP4 switches to the wider header, whereas
// MOV mode fails the whole moov with EINVAL.
TEST_F(MovBoxes, MovRefusesADurationItsMediaHeaderCannotHold)
{
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_AAC, 48000);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 2, 10, 0x40000000);
    LogCapture log;
    // The bytes are discarded; only the return value and the log line count. The log capture is
    // created first so that it exists while the box is written.
    write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_mov_write_moov(pb, mov(), s.get()), NXERROR(EINVAL));
    });
    EXPECT_TRUE(log.contains("FATAL error, file duration too long for timebase"));
}

// MP4 stores the name with a closing zero and MOV puts a length byte in front, 12 for
// SoundHandler. An empty name is a single zero byte in both forms. The fourth case also shows that
// empty_hdlr_name wins over a handler_name in the metadata.
TEST_F(MovBoxes, HandlerNames)
{
    struct Case {
        const NXOutputFormat *fmt;
        NXMediaType type;
        const char *handler_name;
        bool empty;
        const char *hdlr_type;
        Bytes name;
    } cases[] = {
        {&kr_mp4_muxer, NXMEDIA_TYPE_VIDEO, nullptr, false, "vide",
         {'V', 'i', 'd', 'e', 'o', 'H', 'a', 'n', 'd', 'l', 'e', 'r', 0}},
        {&kr_mov_muxer, NXMEDIA_TYPE_AUDIO, nullptr, false, "soun",
         {12, 'S', 'o', 'u', 'n', 'd', 'H', 'a', 'n', 'd', 'l', 'e', 'r'}},
        {&kr_mp4_muxer, NXMEDIA_TYPE_AUDIO, "Main", false, "soun", {'M', 'a', 'i', 'n', 0}},
        {&kr_mov_muxer, NXMEDIA_TYPE_VIDEO, "Main", true, "vide", {0}},
        {&kr_mp4_muxer, NXMEDIA_TYPE_VIDEO, nullptr, true, "vide", {0}},
    };
    for (const Case &c : cases) {
        open(c.fmt);
        NXStream *st = c.type == NXMEDIA_TYPE_VIDEO ? video(NX_CODEC_ID_MPEG4)
                                                    : audio(NX_CODEC_ID_AAC);
        if (c.handler_name)
            nx_dict_set(&st->metadata, "handler_name", c.handler_name, 0);
        if (c.empty) {
            ASSERT_GE(nx_opt_set(s->priv_data, "empty_hdlr_name", "1", 0), 0);
        }
        ASSERT_GE(init(), 0);
        add_samples(track(0), 1, 10, 10);
        const Bytes out = moov();
        const Box hdlr = find_box(out, "moov/trak/mdia/hdlr");
        ASSERT_TRUE(hdlr);
        const bool is_mov = c.fmt == &kr_mov_muxer;
        // The four zeros are built by count, since a literal of zeros converted to std::string
        // would come out empty.
        EXPECT_EQ(str4(hdlr.data + 12), is_mov ? "mhlr" : std::string(4, '\0'));
        EXPECT_EQ(str4(hdlr.data + 16), c.hdlr_type);
        // The name starts at 32, after the box head, version and flags, two 4-byte types and 12
        // further bytes, and runs to the end of the box. Comparing the whole rest also catches a
        // stray terminator or length byte.
        EXPECT_EQ(Bytes(hdlr.data + 32, hdlr.data + hdlr.size), c.name);
        // MOV adds the data handler inside the media information.
        const Box dhlr = find_box(out, "moov/trak/mdia/minf/hdlr");
        EXPECT_EQ(!!dhlr, is_mov);
        if (dhlr) {
            EXPECT_EQ(str4(dhlr.data + 12), "dhlr");
            EXPECT_EQ(str4(dhlr.data + 16), "url ");
        }
    }
}

// The media header and the handler are checked as a pair because neither settles the other: tx3g
// and mp4s share nmhd but differ in handler, while c608 and gpmd share gmhd.
TEST_F(MovBoxes, MediaHeadersByKind)
{
    struct Case {
        NXMediaType type;
        uint32_t tag;
        const char *header;
        const char *handler;
    } cases[] = {
        {NXMEDIA_TYPE_SUBTITLE, KR_MOV_TAG('t', 'x', '3', 'g'), "nmhd", "sbtl"},
        {NXMEDIA_TYPE_SUBTITLE, KR_MOV_TAG('s', 't', 'p', 'p'), "sthd", "subt"},
        {NXMEDIA_TYPE_SUBTITLE, KR_MOV_TAG('c', '6', '0', '8'), "gmhd", "clcp"},
        {NXMEDIA_TYPE_SUBTITLE, KR_MOV_TAG('m', 'p', '4', 's'), "nmhd", "subp"},
        {NXMEDIA_TYPE_DATA, KR_MOV_TAG('g', 'p', 'm', 'd'), "gmhd", "meta"},
    };
    for (const Case &c : cases) {
        open(&kr_mp4_muxer);
        video(NX_CODEC_ID_MPEG4);
        ASSERT_GE(init(), 0);
        KRMovMuxTrack *t = track(0);
        // The track goes through init() as plain video and is turned into the wanted kind only
        // afterwards. With no codec id left, the tag and media type have to decide, and both
        // copies of the tag are set so they agree.
        t->par->codec_type = c.type;
        t->par->codec_id = NX_CODEC_ID_NONE;
        t->par->codec_tag = c.tag;
        t->tag = c.tag;
        add_samples(t, 1, 10, 10);
        const Bytes out = moov();
        EXPECT_TRUE(find_box(out, std::string("moov/trak/mdia/minf/") + c.header)) << c.header;
        EXPECT_EQ(str4(find_box(out, "moov/trak/mdia/hdlr").data + 16), c.handler);
    }
}

// Side data and chapter are added before init(), which then places the chapter track behind the
// two streams, at index 2. The side data names its target by zero-based index while tref holds
// track ids, so index 0 is written as 1 and the chapter track as 3.
TEST_F(MovBoxes, TrackReferences)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    NXStream *a = audio(NX_CODEC_ID_AAC);
    const uint32_t fallback = 0; // the video track
    add_side_data(a, NX_PKT_DATA_FALLBACK_TRACK, &fallback, sizeof(fallback));
    ASSERT_TRUE(kr_new_chapter(s.get(), 0, {1, 1000}, 0, 1000, "one"));
    ASSERT_GE(init(), 0);
    ASSERT_EQ(mov()->chapter_track, 2);
    // Each track needs a sample, since tracks without any are left out of the moov.
    add_samples(track(0), 1, 10, 10);
    add_samples(track(1), 1, 10, 10);
    // The chapter track as its creation leaves it, with one sample.
    KRMovMuxTrack *chap = track(2);
    ASSERT_GE(kr_mov_create_chapter_track(s.get(), 2), 0);
    add_samples(chap, 1, 19, 1000);
    const Bytes out = moov();

    const Box vref = find_box(out, "moov/trak/tref");
    ASSERT_TRUE(vref);
    // The tref head takes 8 bytes and the size of the inner reference box 4 more, so its type is
    // at 12 and the first track id at 16.
    EXPECT_EQ(str4(vref.data + 12), "chap");
    EXPECT_EQ(rb32(vref.data + 16), 3u);
    // The fallback rule overrides the chapter reference of the audio track.
    const Box aref = find_box(out, "moov/trak#1/tref");
    EXPECT_EQ(str4(aref.data + 12), "fall");
    EXPECT_EQ(rb32(aref.data + 16), 1u);
    // The chapter track itself: text handler and generic media header.
    EXPECT_EQ(str4(find_box(out, "moov/trak#2/mdia/hdlr").data + 16), "text");
    EXPECT_TRUE(find_box(out, "moov/trak#2/mdia/minf/gmhd"));
    const Box text = find_box(out, "moov/trak#2/mdia/minf/stbl/stsd/text");
    ASSERT_TRUE(text);
    EXPECT_EQ(text.size, 16u + 43 + 20); // head, sample description, btrt
}

TEST_F(MovBoxes, ObjectDescriptorProfiles)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    audio(NX_CODEC_ID_AAC);
    ASSERT_GE(nx_opt_set(s->priv_data, "skip_iods", "0", 0), 0);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 10, 10);
    add_samples(track(1), 1, 10, 10);
    // The descriptor after the version field is a tag byte and a length of 7 spread over four
    // bytes, where a set top bit means that another length byte follows. Head 8, version 4, tag
    // and length 5, and body 7 make the 24 bytes.
    const Bytes golden = {0, 0, 0, 24, 'i', 'o', 'd', 's', 0, 0, 0, 0,
                          0x10, 0x80, 0x80, 0x80, 0x07, 0, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF};
    EXPECT_EQ(find_box(moov(), "moov/iods").bytes(), golden);
}

TEST_F(MovBoxes, TrackKindsAndName)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_AAC);
    // Three disposition bits are set but only two kind boxes may result, caption and dub; the
    // check for a third one guards against an extra box.
    st->disposition = NX_DISPOSITION_HEARING_IMPAIRED | NX_DISPOSITION_CAPTIONS |
                      NX_DISPOSITION_DUB;
    nx_dict_set(&st->metadata, "title", "Stereo", 0);
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 10, 10);
    const Bytes out = moov();
    const Box name = find_box(out, "moov/trak/udta/name");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name.payload()), name.payload_size()),
              "Stereo");
    const Box caption = find_box(out, "moov/trak/udta/kind");
    const Box dub = find_box(out, "moov/trak/udta/kind#1");
    ASSERT_TRUE(caption);
    ASSERT_TRUE(dub);
    EXPECT_FALSE(find_box(out, "moov/trak/udta/kind#2"));
    const char scheme[] = "urn:mpeg:dash:role:2011";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(caption.data) + 12), scheme);
    // The scheme is stored with its closing zero and the value follows directly. sizeof counts
    // that zero, 24 bytes here, so the value begins at 12 + 24 = 36.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(caption.data) + 12 + sizeof(scheme)),
              "caption");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dub.data) + 12 + sizeof(scheme)), "dub");
}

TEST_F(MovBoxes, MissingEditListIsReported)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4);
    ASSERT_GE(nx_opt_set(s->priv_data, "use_editlist", "0", 0), 0);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    add_samples(t, 2, 10, 10);
    // Moving the first sample from 0 to 5 is what makes an edit list necessary; the spacing of 10
    // stays as it was. With use_editlist off, the muxer can only warn and leave out edts.
    t->samples[0].dts = 5;
    t->samples[1].dts = 15;
    LogCapture log;
    const Bytes out = moov();
    EXPECT_FALSE(find_box(out, "moov/trak/edts"));
    EXPECT_TRUE(log.contains("Not writing any edit list even though one would have been required\n"));
}

TEST_F(MovBoxes, ProtectionSystemBoxes)
{
    open(&kr_mp4_muxer);
    NXStream *st = video(NX_CODEC_ID_MPEG4);
    // One init record: system id of 16 bytes, one key id of 16 bytes, 3 data bytes.
    Bytes sd;
    // Appends the highest byte first, so be32(16) adds 0, 0, 0, 16.
    auto be32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; i--)
            sd.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be32(1);  // records
    be32(16); // system id size
    be32(1);  // key ids
    be32(16); // key id size
    be32(3);  // data size
    for (int i = 0; i < 16; i++)
        sd.push_back(static_cast<uint8_t>(0xA0 + i));
    for (int i = 0; i < 16; i++)
        sd.push_back(static_cast<uint8_t>(i));
    sd.insert(sd.end(), {7, 8, 9});
    add_side_data(st, NX_PKT_DATA_ENCRYPTION_INIT_INFO, sd.data(), sd.size());
    ASSERT_GE(init(), 0);
    add_samples(track(0), 1, 10, 10);
    const Bytes pssh_file = moov();
    const Box pssh = find_box(pssh_file, "moov/pssh");
    ASSERT_TRUE(pssh);
    // Head, version and flags, system id, key id count, one key id, data size and data: 55 bytes.
    EXPECT_EQ(pssh.size, 8u + 4 + 16 + 4 + 16 + 4 + 3);
    // Version 1, the form of pssh that carries a list of key ids.
    EXPECT_EQ(pssh.data[8], 1);
    EXPECT_EQ(pssh.data[12], 0xA0);
    // The count follows the system id, 12 + 16 = 28; the data size comes after that count and one
    // key id, 28 + 4 + 16 = 48.
    EXPECT_EQ(rb32(pssh.data + 28), 1u);
    EXPECT_EQ(rb32(pssh.data + 48), 3u);
}

} // namespace
