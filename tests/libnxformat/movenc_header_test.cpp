// MP4 / QuickTime muxer: what the header writes and prepares (box layout,
// configurations from the streams, mono track counts, timecode tracks from
// metadata, the live-streaming manifest).
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/mux.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Reads a 32-bit big-endian number, the byte order of MP4 box fields. The first byte is widened to
// unsigned before its shift, so a value of 0x80 or more does not reach the sign bit of an int.
// There is no bounds check: pos + 3 must lie inside the buffer.
uint32_t rb32(const std::vector<uint8_t> &d, size_t pos)
{
    return static_cast<uint32_t>(d[pos]) << 24 | d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
}

// A box starts with a four-byte size and then its four-character type, so pos is the start of the
// box and the type is taken from pos + 4. At least eight bytes must follow pos.
std::string type_at(const std::vector<uint8_t> &d, size_t pos)
{
    return std::string(reinterpret_cast<const char *>(d.data()) + pos + 4, 4);
}

// Stands in for a demuxer or encoder that supplies a configuration. The zeroed padding lies beyond
// extradata_size and is not counted in it. An earlier pointer is simply overwritten, so call this
// once per stream, and before the header is written.
void set_extradata(NXCodecParameters *par, const void *data, size_t size)
{
    par->extradata = static_cast<uint8_t *>(nx_mallocz(size + NX_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, data, size);
    par->extradata_size = static_cast<int>(size);
}

// Adds the header step to the fixture. A test opens an output, adds and adjusts its streams, calls
// header(), and then looks at the muxer state through track() and at the written file through
// bytes().
class MovMuxHeader : public MovMuxFixture {
protected:
    // Points into the muxer's own track array. The tests ask for it only after header() or
    // nx_format_init_output() has succeeded, since that is when the tracks are set up.
    KRMovMuxTrack *track(int i) { return &mov()->tracks[i]; }
    int header() { return nx_format_write_header(s.get(), nullptr); }
    // Written data may still sit in the I/O buffer, so it is flushed before the file is looked at.
    // The result is a reference to the live file contents, not a snapshot.
    const std::vector<uint8_t> &bytes()
    {
        nxio_flush(file.pb);
        return file.data;
    }
};

// The header leaves three boxes: ftyp, an empty eight-byte placeholder and the eight-byte mdat
// header, hence ftyp_size + 16 bytes in all. The two formats differ in the placeholder's type.
TEST_F(MovMuxHeader, PlainFileStartsWithPlaceholderAndMediaDataHeader)
{
    struct Case {
        const NXOutputFormat *fmt;
        const char *placeholder;
    } cases[] = {{&kr_mp4_muxer, "free"}, {&kr_mov_muxer, "wide"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.placeholder);
        open(c.fmt);
        stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
        ASSERT_EQ(header(), 0);
        const std::vector<uint8_t> &d = bytes();
        const uint32_t ftyp_size = rb32(d, 0);
        EXPECT_EQ(type_at(d, 0), "ftyp");
        ASSERT_EQ(d.size(), ftyp_size + 16u);
        EXPECT_EQ(rb32(d, ftyp_size), 8u);
        EXPECT_EQ(type_at(d, ftyp_size), c.placeholder);
        EXPECT_EQ(mov()->mdat_pos, ftyp_size + 8);
        // The length of the media data is unknown while the header is written, so the size field
        // is still 0 here.
        EXPECT_EQ(rb32(d, ftyp_size + 8), 0u);
        EXPECT_EQ(type_at(d, ftyp_size + 8), "mdat");
    }
}

// The 1000 reserved bytes start right after ftyp. The usual eight-byte placeholder comes after
// them, which puts mdat at ftyp_size + 1000 + 8. The option lives in the muxer's private data, so
// it is set after open() and before header().
TEST_F(MovMuxHeader, ReservedMovieSpaceComesBeforeTheMediaData)
{
    open(&kr_mp4_muxer);
    ASSERT_GE(nx_opt_set(s->priv_data, "moov_size", "1000", 0), 0);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(header(), 0);
    const uint32_t ftyp_size = rb32(bytes(), 0);
    EXPECT_EQ(mov()->reserved_header_pos, ftyp_size);
    EXPECT_EQ(mov()->mdat_pos, ftyp_size + 1000 + 8);
}

// In contrast to a reserved size, faststart keeps no room in the file: mdat still follows ftyp and
// the eight-byte placeholder. Only the position is kept, with moov_size at -1.
TEST_F(MovMuxHeader, FaststartRemembersWhereTheMovieBoxGoes)
{
    open(&kr_mp4_muxer, "faststart");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(header(), 0);
    EXPECT_EQ(mov()->moov_size, -1);
    EXPECT_EQ(mov()->reserved_header_pos, rb32(bytes(), 0));
    EXPECT_EQ(mov()->mdat_pos, mov()->reserved_header_pos + 8);
}

// Fragmented output: "empty_moov" alone cuts at key frames, and the empty
// movie box follows the file-type box at once.
TEST_F(MovMuxHeader, EmptyMoovWritesTheMovieBoxAndCutsAtKeyFrames)
{
    open(&kr_mp4_muxer, "empty_moov");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(header(), 0);
    // The test passes nothing but "empty_moov", so this flag must have been added by the muxer
    // itself.
    EXPECT_TRUE(mov()->movflags & KR_MOV_FLAG_FRAG_KEYFRAME);
    EXPECT_EQ(mov()->moov_written, 1);
    const std::vector<uint8_t> &out = bytes();
    ASSERT_GT(out.size(), 16u);
    EXPECT_EQ(type_at(out, 0), "ftyp");
    const size_t moov = rb32(out, 0);
    EXPECT_EQ(type_at(out, moov), "moov");
    // The movie box has to end exactly at the end of the file, which shows that neither a
    // placeholder nor an mdat header was written after it.
    EXPECT_EQ(moov + rb32(out, moov), out.size());
}

TEST_F(MovMuxHeader, StreamConfigurationsAreCopied)
{
    open();
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    const uint8_t config[] = {0, 0, 1, 0xb0, 0xf5};
    set_extradata(st->codecpar, config, sizeof(config));
    ASSERT_EQ(header(), 0);
    // The size is asserted first because the comparisons below read that many bytes, and the
    // padding, from the track's copy.
    ASSERT_EQ(track(0)->extradata_size[0], static_cast<int>(sizeof(config)));
    EXPECT_EQ(memcmp(track(0)->extradata[0], config, sizeof(config)), 0);
    // The copy carries the zero padding readers rely on.
    for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(track(0)->extradata[0][sizeof(config) + i], 0);
}

// The palette text holds RGB colours in hex, and the track configuration holds 16 entries of four
// bytes, so 64 bytes. Each entry reads as 0, Y, Cr, Cb: white ffffff gives 235, 128, 128 and black
// 000000 gives 16, 128, 128. A missing colour is a plain 0 and so differs from black.
TEST_F(MovMuxHeader, DvdSubtitlePaletteBecomesYCrCb)
{
    struct Case {
        const char *extradata;
        int width, height;
        uint32_t first, second;
    } cases[] = {
        {"size: 720x576\r\norg: 0, 0\r\npalette: ffffff, 000000, ff0000, 00ff00, 0000ff, "
         "101010, 101010, 101010, 101010, 101010, 101010, 101010, 101010, 101010, 101010, "
         "808080\n",
         720, 576, 235u << 16 | 128 << 8 | 128, 16u << 16 | 128 << 8 | 128},
        // Without a size line the picture is 720x480; missing colours are 0.
        {"palette: ffffff\n", 720, 480, 235u << 16 | 128 << 8 | 128, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        open();
        NXStream *st = stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_DVD_SUBTITLE);
        set_extradata(st->codecpar, c.extradata, strlen(c.extradata));
        ASSERT_EQ(header(), 0);
        const KRMovMuxTrack *t = track(0);
        ASSERT_EQ(t->extradata_size[0], 64);
        const std::vector<uint8_t> cfg(t->extradata[0], t->extradata[0] + 64);
        EXPECT_EQ(rb32(cfg, 0), c.first);
        EXPECT_EQ(rb32(cfg, 4), c.second);
        // Pure red: Y 81, Cr 239, Cb 90.
        if (c.height == 576) {
            EXPECT_EQ(rb32(cfg, 8), 81u << 16 | 239 << 8 | 90);
        }
        EXPECT_EQ(t->height, c.height);
        // The size found in the text is also written back to the stream's own parameters, not just
        // to the track.
        EXPECT_EQ(st->codecpar->width, c.width);
        EXPECT_EQ(st->codecpar->height, c.height);
    }
}

// Track 0 is mono, and its two fields depend on the other audio tracks of the same language. A
// second mono track counts in multichannel_as_mono only when the languages match. Separate left
// and right tracks set mono_as_fc, whereas one stereo track holding both channels leaves it at -1.
TEST_F(MovMuxHeader, MonoTracksCountEachOther)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> masks; // layouts of the audio tracks, track 0 mono
        std::vector<const char *> langs;
        int mono_as_fc, multichannel_as_mono;
    } cases[] = {
        {"two mono, same language", {NX_CH_LAYOUT_MONO, NX_CH_LAYOUT_MONO}, {"eng", "eng"}, -1, 1},
        {"two mono, other language", {NX_CH_LAYOUT_MONO, NX_CH_LAYOUT_MONO}, {"eng", "fre"}, -1,
         0},
        {"mono beside left and right",
         {NX_CH_LAYOUT_MONO, NX_CH_FRONT_LEFT, NX_CH_FRONT_RIGHT},
         {"eng", "eng", "eng"},
         2,
         0},
        {"mono beside stereo", {NX_CH_LAYOUT_MONO, NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT},
         {"eng", "eng"}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        for (size_t i = 0; i < c.masks.size(); i++) {
            NXStream *st = stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
            nx_channel_layout_from_mask(&st->codecpar->ch_layout, c.masks[i]);
            nx_dict_set(&st->metadata, "language", c.langs[i], 0);
        }
        ASSERT_EQ(header(), 0);
        EXPECT_EQ(track(0)->mono_as_fc, c.mono_as_fc);
        EXPECT_EQ(track(0)->multichannel_as_mono, c.multichannel_as_mono);
    }
}

// Ten hours are 36000 seconds. At 25 frames per second that is frame 900000, stored as the
// four-byte sample, while the sample's pts holds the same time in milliseconds, 36000000. The
// timecode track comes after the stream tracks, so it is track 1, and points back to the video
// through src_track and st.
TEST_F(MovMuxHeader, TimecodeMetadataMakesATimecodeTrack)
{
    open();
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1, 25});
    st->avg_frame_rate = {25, 1};
    nx_dict_set(&s->metadata, "timecode", "10:00:00:00", 0);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(mov()->nb_meta_tmcd, 1);
    ASSERT_EQ(mov()->nb_tracks, 2);
    const KRMovMuxTrack *t = track(1);
    EXPECT_EQ(t->tag, KR_MOV_TAG('t', 'm', 'c', 'd'));
    EXPECT_EQ(t->src_track, 0);
    // 12800 is 25 * 512, so one frame lasts a whole number of ticks.
    EXPECT_EQ(t->timescale, 12800u);
    EXPECT_EQ(t->st, st);
    ASSERT_NE(t->par, nullptr);
    EXPECT_EQ(t->par->codec_type, NXMEDIA_TYPE_DATA);
    ASSERT_EQ(t->entry_count, 1);
    EXPECT_EQ(t->samples[0].pts, 36000000);
    EXPECT_EQ(t->samples[0].flags, static_cast<uint32_t>(KR_MOV_SYNC_SAMPLE));
    const std::vector<uint8_t> &d = bytes();
    ASSERT_EQ(t->samples[0].size, 4u);
    EXPECT_EQ(rb32(d, static_cast<size_t>(t->samples[0].pos)), 900000u);
    // The header has already written a sample, but it belongs to the timecode track; the video
    // track must stay empty.
    EXPECT_EQ(track(0)->entry_count, 0);
}

TEST_F(MovMuxHeader, DropFrameTimecodeIsFlagged)
{
    open(&kr_mov_muxer);
    NXStream *st = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4, {1001, 30000});
    st->avg_frame_rate = {30000, 1001};
    // The semicolon asks for drop-frame counting, which skips labels 00 and 01 at the start of a
    // minute unless the minute is a multiple of ten. So 00:01:00;02 directly follows 00:00:59;29:
    // 60 * 30 + 2 - 2 = 1800. The tag is set on the stream here, not on the whole output.
    nx_dict_set(&st->metadata, "timecode", "00:01:00;02", 0);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(mov()->nb_meta_tmcd, 1);
    EXPECT_EQ(track(1)->timecode_flags & 1, 1u);
    // 00:01:00;02 is frame 1800 in drop-frame counting.
    EXPECT_EQ(rb32(bytes(), static_cast<size_t>(track(1)->samples[0].pos)), 1800u);
}

class MovMuxManifest : public MovMuxHeader {
protected:
    // The manifest box of an initialised fragmented output, minus its
    // header, identifier and version.
    std::string manifest()
    {
        // Initialising creates the tracks without writing a header, so the manifest can be
        // produced on its own. The configurations are not yet in the tracks at this point, and the
        // loop below puts them there.
        EXPECT_GE(nx_format_init_output(s.get(), nullptr), 0);
        // The configurations as the header takes them from the streams.
        for (int i = 0; i < mov()->nb_stream_tracks; i++) {
            KRMovMuxTrack *t = track(i);
            const NXCodecParameters *par = t->par;
            nx_free(t->extradata[0]);
            t->extradata[0] = static_cast<uint8_t *>(
                nx_mallocz(par->extradata_size + NX_INPUT_BUFFER_PADDING_SIZE));
            // A stream without a configuration may have a null pointer, which memcpy must not be
            // given even for a length of 0.
            if (par->extradata_size)
                memcpy(t->extradata[0], par->extradata, par->extradata_size);
            t->extradata_size[0] = par->extradata_size;
        }
        NXIOContext *dyn = nullptr;
        EXPECT_EQ(nxio_open_dyn_buf(&dyn), 0);
        kr_mov_write_isml_manifest(dyn, mov(), s.get());
        uint8_t *buf = nullptr;
        // Closing hands the buffer to the caller. It is copied into the vector first and then
        // freed.
        const int size = nxio_close_dyn_buf(dyn, &buf);
        const std::vector<uint8_t> d(buf, buf + size);
        nx_free(buf);
        EXPECT_EQ(rb32(d, 0), static_cast<uint32_t>(size));
        EXPECT_EQ(type_at(d, 0), "uuid");
        // The box header takes bytes 0 to 7 and the 16-byte identifier bytes 8 to 23, so these two
        // checks cover its first and last byte. Four bytes of version and flags follow, and the
        // text starts at 28.
        EXPECT_EQ(d[8], 0xA5);
        EXPECT_EQ(d[23], 0x66);
        return std::string(reinterpret_cast<const char *>(d.data()) + 28, d.size() - 28);
    }
};

// The isml flag does not turn on fragmentation by itself. The refusal comes before anything is
// written, so the file stays empty.
TEST_F(MovMuxManifest, PlainOutputIsRefused)
{
    open(&kr_mp4_muxer, "isml");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    LogCapture log;
    EXPECT_EQ(header(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("isml needs fragmented output\n"));
    EXPECT_TRUE(bytes().empty());
}

TEST_F(MovMuxManifest, DescribesAudioAndVideoTracks)
{
    open(&kr_mp4_muxer, "isml+frag_keyframe");
    NXStream *v = stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264, {1, 25});
    // An avcC record with one four-byte parameter set (67 42 C0 1E) and one of two bytes (68 CE).
    // The manifest gives them in hex, with each length replaced by the start code 00000001.
    const uint8_t avcc[] = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 4, 0x67, 0x42, 0xc0, 0x1e,
                            1, 0, 2, 0x68, 0xce};
    set_extradata(v->codecpar, avcc, sizeof(avcc));
    v->codecpar->bit_rate = 1000000;
    NXStream *a = stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
    // As an AudioSpecificConfig this reads object type 2, rate index 3 (48 kHz) and two channels.
    // The manifest prints the bytes unchanged as 1190.
    const uint8_t asc[] = {0x11, 0x90};
    set_extradata(a->codecpar, asc, sizeof(asc));
    // The expected FourCC AACH follows this profile, not the object type 2 in the configuration
    // bytes.
    a->codecpar->profile = 4;
    a->codecpar->bit_rate = 128000;
    nx_dict_set(&a->metadata, "language", "fre", 0);
    // This disposition adds "_cc" to the track name and the language adds "_fre", giving
    // audio_fre_cc. The video has neither, so its name is plain and its language is und.
    a->disposition = NX_DISPOSITION_HEARING_IMPAIRED;
    const std::string text = manifest();
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<smil xmlns=\"http://www.w3.org/2001/SMIL20/Language\">\n"
        "<head>\n"
        "<meta name=\"creator\" content=\"" KR_LIBNXFORMAT_IDENT "\" />\n"
        "</head>\n"
        "<body>\n"
        "<switch>\n"
        "<video systemBitrate=\"1000000\">\n"
        "<param name=\"systemBitrate\" value=\"1000000\" valuetype=\"data\"/>\n"
        "<param name=\"trackID\" value=\"1\" valuetype=\"data\"/>\n"
        "<param name=\"systemLanguage\" value=\"und\" valuetype=\"data\"/>\n"
        "<param name=\"trackName\" value=\"video\" valuetype=\"data\"/>\n"
        "<param name=\"CodecPrivateData\" value=\"000000016742C01E0000000168CE\" "
        "valuetype=\"data\"/>\n"
        "<param name=\"FourCC\" value=\"H264\" valuetype=\"data\"/>\n"
        "<param name=\"MaxWidth\" value=\"64\" valuetype=\"data\"/>\n"
        "<param name=\"MaxHeight\" value=\"48\" valuetype=\"data\"/>\n"
        "<param name=\"DisplayWidth\" value=\"64\" valuetype=\"data\"/>\n"
        "<param name=\"DisplayHeight\" value=\"48\" valuetype=\"data\"/>\n"
        "</video>\n"
        "<audio systemBitrate=\"128000\">\n"
        "<param name=\"systemBitrate\" value=\"128000\" valuetype=\"data\"/>\n"
        "<param name=\"trackID\" value=\"2\" valuetype=\"data\"/>\n"
        "<param name=\"systemLanguage\" value=\"fre\" valuetype=\"data\"/>\n"
        "<param name=\"trackName\" value=\"audio_fre_cc\" valuetype=\"data\"/>\n"
        "<param name=\"FourCC\" value=\"AACH\" valuetype=\"data\"/>\n"
        "<param name=\"CodecPrivateData\" value=\"1190\" valuetype=\"data\"/>\n"
        "<param name=\"AudioTag\" value=\"255\" valuetype=\"data\"/>\n"
        "<param name=\"Channels\" value=\"2\" valuetype=\"data\"/>\n"
        "<param name=\"SamplingRate\" value=\"48000\" valuetype=\"data\"/>\n"
        "<param name=\"BitsPerSample\" value=\"16\" valuetype=\"data\"/>\n"
        "<param name=\"PacketSize\" value=\"4\" valuetype=\"data\"/>\n"
        "</audio>\n"
        "</switch>\n"
        "</body>\n"
        "</smil>\n";
    EXPECT_EQ(text, want);
}

TEST_F(MovMuxManifest, BitexactLeavesOutTheCreatorAndTextIsEscaped)
{
    open(&kr_mp4_muxer, "isml+frag_keyframe");
    // fflags is an option of the format context itself, not of the muxer's private data, and must
    // be set before manifest() initialises the output.
    ASSERT_GE(nx_opt_set(s.get(), "fflags", "bitexact", 0), 0);
    NXStream *a = stream(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3);
    a->codecpar->sample_rate = 44100;
    // Holds the five characters that XML reserves. The language appears twice in the manifest, as
    // systemLanguage and inside trackName, and has to be escaped in both places.
    nx_dict_set(&a->metadata, "language", "a\"<&>'", 0);
    const std::string text = manifest();
    EXPECT_EQ(text.find("creator"), std::string::npos);
    EXPECT_NE(text.find("<param name=\"systemLanguage\" value=\"a&quot;&lt;&amp;&gt;&apos;\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<param name=\"trackName\" value=\"audio_a&quot;&lt;&amp;&gt;&apos;\""),
              std::string::npos);
    EXPECT_EQ(text.find("FourCC"), std::string::npos);
    // An empty configuration still gives its (empty) line.
    EXPECT_NE(text.find("<param name=\"CodecPrivateData\" value=\"\""), std::string::npos);
}

} // namespace
