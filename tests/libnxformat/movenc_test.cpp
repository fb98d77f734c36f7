// MP4 / QuickTime muxer: options and initialisation through the mux API,
// the file-type box, box size patching and the shared track operations.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxformat/mux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Takes the characters from the lowest byte upwards, the order in which these tags are packed.
std::string fourcc(uint32_t tag)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(tag >> (8 * i));
    return s;
}

class MovMux : public MovMuxFixture {
protected:
    // Returns the result instead of asserting it, because several tests expect a failure. Options
    // and streams have to be set between open and this call.
    int init() { return nx_format_init_output(s.get(), nullptr); }

    // The brands of the file-type box, major brand and minor version first.
    std::vector<std::string> ftyp()
    {
        // Writes into a growing memory buffer, so calling this leaves the fixture's own output
        // untouched.
        NXIOContext *dyn = nullptr;
        EXPECT_EQ(nxio_open_dyn_buf(&dyn), 0);
        EXPECT_EQ(kr_mov_write_ftyp(dyn, s.get()), 0);
        uint8_t *buf = nullptr;
        const int size = nxio_close_dyn_buf(dyn, &buf);
        std::vector<std::string> out;
        // A function that returns a value cannot use the fatal ASSERT macros, so a failed check
        // here is recorded and parsing carries on.
        EXPECT_GE(size, 16);
        EXPECT_EQ(static_cast<int>(buf[0] << 24 | buf[1] << 16 | buf[2] << 8 | buf[3]), size);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 4, 4), "ftyp");
        out.emplace_back(reinterpret_cast<char *>(buf) + 8, 4);
        // The minor version is a number, not a tag, and joins the list in decimal: 0x200 appears
        // as "512".
        const uint32_t minor = static_cast<uint32_t>(buf[12] << 24 | buf[13] << 16 |
                                                     buf[14] << 8 | buf[15]);
        out.push_back(std::to_string(minor));
        for (int i = 16; i + 4 <= size; i += 4)
            out.emplace_back(reinterpret_cast<char *>(buf) + i, 4);
        // Closing the dynamic buffer hands its memory to the caller, who must free it.
        nx_free(buf);
        return out;
    }
};

using Brands = std::vector<std::string>;

// No option is given, so the mode and the bit-rate box setting follow from the muxer descriptor
// alone: the box is off for MOV and on for MP4.
TEST_F(MovMux, ModeFollowsTheDescriptor)
{
    open(&kr_mov_muxer);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    EXPECT_EQ(mov()->mode, KR_MOV_MODE_MOV);
    EXPECT_EQ(mov()->tracks[0].mode, KR_MOV_MODE_MOV);
    EXPECT_EQ(mov()->write_btrt, 0);

    open(&kr_mp4_muxer);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_GE(init(), 0);
    EXPECT_EQ(mov()->mode, KR_MOV_MODE_MP4);
    EXPECT_EQ(mov()->write_btrt, 1);
    EXPECT_EQ(fourcc(mov()->tracks[0].tag), "mp4v");
}

// Options set here may switch on others that they rely on: delay_moov, for instance, has to bring
// both empty_moov and fragmenting with it.
TEST_F(MovMux, MovflagsImpliedByOthers)
{
    struct Case {
        const char *flags;
        int must_have;
    } cases[] = {
        {"delay_moov", KR_MOV_FLAG_EMPTY_MOOV | KR_MOV_FLAG_FRAGMENT},
        {"dash", KR_MOV_FLAG_DEFAULT_BASE_MOOF | KR_MOV_FLAG_EMPTY_MOOV | KR_MOV_FLAG_FRAGMENT},
        {"cmaf", KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS | KR_MOV_FLAG_DEFAULT_BASE_MOOF |
                     KR_MOV_FLAG_EMPTY_MOOV | KR_MOV_FLAG_FRAGMENT},
        {"hybrid_fragmented", KR_MOV_FLAG_FRAGMENT},
        {"frag_keyframe", KR_MOV_FLAG_FRAGMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        open(&kr_mp4_muxer, c.flags);
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
        ASSERT_GE(init(), 0);
        // Masking with the required bits makes only a missing flag fail; further flags set by init
        // are accepted.
        EXPECT_EQ(mov()->movflags & c.must_have, c.must_have);
    }
}

TEST_F(MovMux, OptionConflictsAreRefused)
{
    open(&kr_mp4_muxer, "hybrid_fragmented+faststart");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    LogCapture log;
    EXPECT_EQ(init(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Setting both hybrid_fragmented and faststart is not supported.\n"));

    // default_base_moof drops omit_tfhd_offset, so interleaving is accepted.
    open(&kr_mp4_muxer, "frag_keyframe+default_base_moof+omit_tfhd_offset");
    // Private options go in after open has made the context and before init, which is where the
    // combination is judged.
    ASSERT_GE(nx_opt_set(s->priv_data, "frag_interleave", "2", 0), 0);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    EXPECT_GE(init(), 0);
    EXPECT_FALSE(mov()->movflags & KR_MOV_FLAG_OMIT_TFHD_OFFSET);

    open(&kr_mp4_muxer, "frag_keyframe+separate_moof");
    ASSERT_GE(nx_opt_set(s->priv_data, "frag_interleave", "2", 0), 0);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    // Drops earlier messages so that the check below can be met only by this init call.
    log.clear();
    EXPECT_EQ(init(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Sample interleaving in fragments is mutually exclusive with "
                             "omit_tfhd_offset and separate_moof\n"));
}

// The last argument of open makes the output non-seekable. An ordinary MP4 is then refused with
// ESPIPE, while fragmented output is accepted.
TEST_F(MovMux, NonSeekableOutputNeedsFragments)
{
    LogCapture log;
    open(&kr_mp4_muxer, nullptr, false);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    EXPECT_EQ(init(), NXERROR(ESPIPE));
    EXPECT_TRUE(log.contains("mp4 needs a seekable output: to write to a pipe or FIFO, use "
                             "-movflags frag_keyframe+empty_moov (or WebM)\n"));

    // The message above recommends empty_moov as well, but fragmenting by key frame is already
    // enough for init to succeed.
    open(&kr_mp4_muxer, "frag_keyframe", false);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    EXPECT_GE(init(), 0);

    open(&kr_mp4_muxer, "frag_keyframe", false);
    // Fragmenting does not rescue this option on a non-seekable output, and the error is EINVAL,
    // not the ESPIPE of the first case.
    ASSERT_GE(nx_opt_set(s->priv_data, "ism_lookahead", "1", 0), 0);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    EXPECT_EQ(init(), NXERROR(EINVAL));
}

TEST_F(MovMux, Mp4TagIsMatchedCaseInsensitively)
{
    open(&kr_mp4_muxer);
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    // The stream asks for the tag in upper case; the track must end up with the lower-case
    // spelling, not a copy of the request.
    st->codecpar->codec_tag = KR_MOV_TAG('A', 'V', 'C', '3');
    ASSERT_GE(init(), 0);
    EXPECT_EQ(fourcc(mov()->tracks[0].tag), "avc3");
}

// Without an override, a coarse time base is refined by doubling: 25 * 2^9 = 12800, with 6400
// still too small, and 24 * 2^9 = 12288. A base of 1/90000 is fine enough already, and an explicit
// value such as 600 is used unchanged.
TEST_F(MovMux, VideoTimescale)
{
    struct Case {
        NXRational tb;
        const char *override_ts;
        uint32_t expected;
    } cases[] = {
        {{1, 25}, nullptr, 12800},
        {{1, 24}, nullptr, 12288},
        {{1, 90000}, nullptr, 90000},
        {{1, 25}, "600", 600},
    };
    for (const Case &c : cases) {
        open(&kr_mp4_muxer);
        if (c.override_ts) {
            ASSERT_GE(nx_opt_set(s->priv_data, "video_track_timescale", c.override_ts, 0), 0);
        }
        NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, c.tb);
        ASSERT_GE(init(), 0);
        EXPECT_EQ(mov()->tracks[0].timescale, c.expected);
        // Init rewrites the stream's time base to match the track, so later packets have to use
        // the new one.
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, static_cast<int>(c.expected));
    }
}

TEST_F(MovMux, MovDvTags)
{
    struct Case {
        int w, h, fmt, den;
        const char *tag;
    } cases[] = {
        {720, 576, NX_PIX_FMT_YUV420P, 25, "dvcp"},
        {1280, 1080, NX_PIX_FMT_YUV422P, 25, "dvh5"},
        {1280, 1080, NX_PIX_FMT_YUV422P, 30, "dvh6"},
    };
    for (const Case &c : cases) {
        open(&kr_mov_muxer);
        // No frame rate is set, only the time base, and that alone must separate the last two
        // cases: same size and pixel format, but dvh5 at 25 and dvh6 at 30.
        NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_DVVIDEO, {1, c.den});
        st->codecpar->width = c.w;
        st->codecpar->height = c.h;
        st->codecpar->format = c.fmt;
        ASSERT_GE(init(), 0);
        EXPECT_EQ(fourcc(mov()->tracks[0].tag), c.tag);
    }
    open(&kr_mov_muxer);
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_DVVIDEO, {1, 25});
    st->codecpar->width = 1280;
    // A height of 1000 matches no DV format, so init fails instead of choosing a near tag.
    st->codecpar->height = 1000;
    LogCapture log;
    EXPECT_EQ(init(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("unsupported height for dv codec\n"));
}

TEST_F(MovMux, MovXdcamTags)
{
    open(&kr_mov_muxer);
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG2VIDEO, {1, 25});
    st->codecpar->width = 1920;
    st->codecpar->height = 1080;
    st->codecpar->format = NX_PIX_FMT_YUV422P;
    st->codecpar->field_order = 2;
    st->avg_frame_rate = {25, 1};
    ASSERT_GE(init(), 0);
    EXPECT_EQ(fourcc(mov()->tracks[0].tag), "xd5c");

    open(&kr_mov_muxer);
    // Identical to the stream above except for the rate. At 24 frames per second no XDCAM tag is
    // chosen here, and the track falls back to the general MPEG-2 tag.
    st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG2VIDEO, {1, 24});
    st->codecpar->width = 1920;
    st->codecpar->height = 1080;
    st->codecpar->format = NX_PIX_FMT_YUV422P;
    st->codecpar->field_order = 2;
    st->avg_frame_rate = {24, 1};
    ASSERT_GE(init(), 0);
    EXPECT_EQ(fourcc(mov()->tracks[0].tag), "m2v1");
}

TEST_F(MovMux, AudioChecks)
{
    LogCapture log;
    open(&kr_mp4_muxer);
    // A sample rate of 8000 Hz is refused at the default compliance level. The same stream is
    // accepted with a warning once strictness is lowered to -1.
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3)->codecpar->sample_rate = 8000;
    EXPECT_EQ(init(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("track 0: muxing mp3 at 8000hz is not standard, to mux anyway "
                             "set strict to -1\n"));

    open(&kr_mp4_muxer);
    // Has to be set before init, which decides between the error and the warning.
    s->strict_std_compliance = -1;
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3)->codecpar->sample_rate = 8000;
    log.clear();
    EXPECT_GE(init(), 0);
    EXPECT_TRUE(log.contains("track 0: muxing mp3 at 8000hz is not standard in MP4\n"));

    open(&kr_mov_muxer);
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_OPUS);
    log.clear();
    EXPECT_EQ(init(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("only supported in MP4.\n"));
}

TEST_F(MovMux, TracksAndEnabling)
{
    // Timed ID3 metadata needs fragmented output.
    open(&kr_mp4_muxer, "frag_keyframe");
    NXStream *v1 = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    stream(NXMEDIA_TYPE_DATA, NX_CODEC_ID_TIMED_ID3);
    NXStream *v2 = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264);
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
    stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
    v1->disposition = NX_DISPOSITION_DEFAULT;
    v2->disposition = NX_DISPOSITION_DEFAULT;
    ASSERT_GE(init(), 0);
    // Five streams give four tracks, so from the metadata stream on a track's index is no longer
    // its stream's index: track 1 belongs to stream 2.
    ASSERT_EQ(mov()->nb_tracks, 4);
    EXPECT_EQ(mov()->nb_stream_tracks, 4);
    EXPECT_EQ(mov()->tracks[1].st, v2) << "the timed ID3 stream takes no track";
    EXPECT_EQ(mov()->per_stream_grouping, 1);
    // Both video streams are marked as default and both stay enabled. Neither audio stream is
    // marked, so the first of them is enabled in their place and the second is not.
    EXPECT_TRUE(mov()->tracks[0].flags & KR_MOV_TRACK_ENABLED);
    EXPECT_TRUE(mov()->tracks[1].flags & KR_MOV_TRACK_ENABLED);
    EXPECT_TRUE(mov()->tracks[2].flags & KR_MOV_TRACK_ENABLED);
    EXPECT_FALSE(mov()->tracks[3].flags & KR_MOV_TRACK_ENABLED);
}

// The expected lists hold the major brand, the minor version and then the compatible brands in
// order. A custom brand of three characters is ignored, while a longer one is cut to four and
// replaces both the major brand and the first compatible one.
TEST_F(MovMux, FileTypeBrands)
{
    struct Case {
        const NXOutputFormat *fmt;
        const char *flags;
        NXCodecID video;
        const char *brand;
        Brands expected;
    } cases[] = {
        {&kr_mp4_muxer, nullptr, NX_CODEC_ID_H264, nullptr,
         {"isom", "512", "isom", "iso2", "avc1", "mp41"}},
        {&kr_mp4_muxer, nullptr, NX_CODEC_ID_AV1, nullptr,
         {"isom", "512", "isom", "av01", "iso2", "mp41"}},
        {&kr_mp4_muxer, "cmaf", NX_CODEC_ID_H264, nullptr, {"iso6", "512", "iso6", "cmfc", "mp41"}},
        {&kr_mp4_muxer, "dash", NX_CODEC_ID_H264, nullptr, {"iso5", "512", "iso5", "iso6", "mp41"}},
        {&kr_mp4_muxer, "dash+global_sidx", NX_CODEC_ID_H264, nullptr,
         {"iso5", "512", "iso5", "iso6", "mp41", "dash"}},
        {&kr_mp4_muxer, "frag_keyframe", NX_CODEC_ID_H264, nullptr,
         {"isom", "512", "isom", "iso6", "iso2", "avc1", "mp41"}},
        {&kr_mov_muxer, nullptr, NX_CODEC_ID_H264, nullptr, {"qt  ", "512", "qt  "}},
        {&kr_mp4_muxer, nullptr, NX_CODEC_ID_MPEG4, "abc", {"isom", "512", "isom", "iso2", "mp41"}},
        {&kr_mp4_muxer, nullptr, NX_CODEC_ID_MPEG4, "abcde", {"abcd", "512", "abcd", "iso2", "mp41"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fmt->name) + " " + (c.flags ? c.flags : "") + " " +
                     (c.brand ? c.brand : ""));
        open(c.fmt, c.flags);
        // The brand has to be in place before init and the file-type box, so it is set straight
        // after open.
        if (c.brand) {
            ASSERT_GE(nx_opt_set(s->priv_data, "brand", c.brand, 0), 0);
        }
        stream(NXMEDIA_TYPE_VIDEO, c.video);
        ASSERT_GE(init(), 0);
        EXPECT_EQ(ftyp(), c.expected);
    }
}

TEST_F(MovMux, CoverImageDoesNotAddAvc1)
{
    open(&kr_mp4_muxer);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MJPEG)->disposition = NX_DISPOSITION_ATTACHED_PIC;
    ASSERT_GE(init(), 0);
    EXPECT_EQ(mov()->tracks[0].tag, 13u);
    EXPECT_NE(mov()->tracks[0].cover_image, nullptr);
    // The picture is a video stream, yet the list equals the one for plain MPEG-4 video: a cover
    // adds no codec brand.
    EXPECT_EQ(ftyp(), (Brands{"isom", "512", "isom", "iso2", "mp41"}));
}

// Tries both sides of the 32-bit limit. 0xFFFFFFF7 plus the 8-byte head is 0xFFFFFFFF and just
// fits. One byte more does not, so the header grows to 16 bytes by taking over the free box in
// front, and the 64-bit size becomes 0xFFFFFFF8 + 16 = 0x100000008.
TEST_F(MovMux, MdatSizePatch)
{
    struct Case {
        uint64_t size;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0xFFFFFFF7ull, {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0xff, 0xff, 0xff, 0xff, 'm', 'd', 'a', 't'}},
        {0xFFFFFFF8ull, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}},
    };
    for (const Case &c : cases) {
        NXIOContext *dyn = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&dyn), 0);
        const uint8_t head[] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
        nxio_write(dyn, head, sizeof(head));
        KRMovMuxContext ctx = {};
        // Position of the mdat size field. The 8 bytes before it belong to the free box and are
        // the room for a wide header.
        ctx.mdat_pos = 8;
        ctx.mdat_size = c.size;
        kr_mov_update_mdat_size(&ctx, dyn);
        // Goes back to the end of the 16 bytes before closing, since patching has moved the
        // position into the header.
        nxio_seek(dyn, 16, SEEK_SET);
        uint8_t *buf = nullptr;
        const int n = nxio_close_dyn_buf(dyn, &buf);
        ASSERT_EQ(n, 16);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), c.expected);
        nx_free(buf);
    }
}

TEST_F(MovMux, TrackIdsFollowStreamIndices)
{
    KRMovMuxContext ctx = {};
    NXStream st[3] = {};
    KRMovMuxTrack tracks[4] = {};
    for (int i = 0; i < 3; i++) {
        st[i].index = i;
        // The stream ids are 5, 7 and 9, chosen to differ from index + 1, so the two numbering
        // schemes cannot be confused.
        st[i].id = 5 + 2 * i;
        tracks[i].st = &st[i];
    }
    tracks[0].entry_count = 1;
    tracks[2].entry_count = 1;
    tracks[3].entry_count = 1; // chapter track without stream
    ctx.tracks = tracks;
    ctx.nb_tracks = 4;
    ctx.nb_stream_tracks = 3;
    kr_mov_assign_track_ids(&ctx);
    EXPECT_EQ(tracks[0].track_id, 1);
    // Track 1 has no samples and gets no id, but its number stays unused: track 2 still receives
    // 3, its stream index plus one.
    EXPECT_EQ(tracks[1].track_id, 0);
    EXPECT_EQ(tracks[2].track_id, 3);
    EXPECT_EQ(tracks[3].track_id, 4);
    EXPECT_EQ(ctx.track_ids_ok, 1);

    // Clears the first round's ids so that the checks below see only what the second call assigns.
    for (auto &t : tracks)
        t.track_id = 0;
    ctx.use_stream_ids_as_track_ids = 1;
    kr_mov_assign_track_ids(&ctx);
    EXPECT_EQ(tracks[0].track_id, 5);
    EXPECT_EQ(tracks[2].track_id, 9);
    // The chapter track has no stream to take an id from, so it gets one above the highest in use,
    // 9 + 1.
    EXPECT_EQ(tracks[3].track_id, 10);
}

TEST_F(MovMux, Int8MetadataAndLanguageLookup)
{
    open(&kr_mp4_muxer);
    nx_dict_set(&s->metadata, "rating", "300", 0);
    nx_dict_set(&s->metadata, "title", "X", 0);
    nx_dict_set(&s->metadata, "title-fra", "X", 0);
    NXIOContext *dyn = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&dyn), 0);
    kr_mov_write_int8_metadata(s.get(), dyn, "rtng", "rating");
    kr_mov_write_int8_metadata(s.get(), dyn, "tmpo", "absent");
    uint8_t *buf = nullptr;
    const int n = nxio_close_dyn_buf(dyn, &buf);
    // Only the first call may write anything, since the second names a key that is not set. One
    // item takes 8 bytes of box head, 16 bytes of data box fields and 1 byte of value.
    ASSERT_EQ(n, 25);
    // Only the low byte of the number is kept: 300 - 256 = 44.
    EXPECT_EQ(buf[24], 44);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 4, 4), "rtng");
    nx_free(buf);

    // Starts at a value that neither outcome uses, so a lookup that never sets it shows up in the
    // final check.
    int lang = -1;
    const NXDictionaryEntry *e = kr_mov_find_lang_metadata(s.get(), "title", &lang);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "title");
    // The plain title takes its language from a suffixed entry with the same text, so title-fra
    // supplies a nonzero code here. Once that entry's text differs, no language can be matched and
    // the result is 0.
    EXPECT_NE(lang, 0);
    nx_dict_set(&s->metadata, "title-fra", "Y", 0);
    kr_mov_find_lang_metadata(s.get(), "title", &lang);
    EXPECT_EQ(lang, 0);
}

} // namespace
