// Sample descriptions of MOV/MP4 tracks: hand-built entries and the stsd
// boxes of the test files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxformat/demux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of hex digits into one byte, so "1210" gives 0x12, 0x10. The bound i + 1 < size
// drops an odd last digit, and std::stoi throws if a pair does not start with a hex digit.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds the payload only, without the box's own size and type: version, 24 bits of flags, entry
// count, entries. The count comes from the vector, so it matches the content; tests that need a
// wrong count write the bytes by hand.
BoxBytes stsd(const std::vector<BoxBytes> &entries, unsigned version = 0)
{
    BoxBytes b = BoxBytes().u8(version).u24(0).u32(static_cast<uint32_t>(entries.size()));
    for (const BoxBytes &e : entries)
        b.append(e);
    return b;
}

// A sample entry: format, 6 reserved bytes, data reference index 1, fields.
BoxBytes entry(const char *format, const BoxBytes &fields)
{
    return box(format, BoxBytes().zeros(6).u16(1).append(fields));
}

// The fixed part is 70 bytes: 16 up to the size, 18 with the dimensions, 32 for the name and 4 at
// the end. With the 16 bytes that entry() puts in front, a sample entry without children takes 86
// bytes. Child boxes must follow directly after.
BoxBytes video_fields(unsigned width, unsigned height, const std::string &name = "",
                      const BoxBytes &children = {})
{
    BoxBytes b = BoxBytes().u16(0).u16(0).fourcc("appl").u32(0).u32(0);
    b.u16(width).u16(height).u32(0x480000).u32(0x480000).u32(0).u16(1);
    // The name is a counted string in a field of 32 bytes: one length byte, the text, then zeros.
    // It may have at most 31 bytes, since a longer one would make the unsigned padding count wrap
    // round.
    b.u8(static_cast<unsigned>(name.size())).str(name).zeros(31 - name.size());
    b.u16(24).u16(0xFFFF);
    return b.append(children);
}

// Writes the 20 bytes common to the sound entry versions. What follows them depends on the
// version, so the caller passes either the further version fields or the child boxes in extra.
BoxBytes sound_fields(unsigned version, unsigned channels, unsigned bits, unsigned rate,
                      const BoxBytes &extra = {})
{
    BoxBytes b = BoxBytes().u16(version).u16(0).u32(0);
    // The rate is 16.16 fixed point, so it holds at most 65535 Hz: 48000 becomes 0xBB800000, while
    // the high bits of 96000 would be lost.
    b.u16(channels).u16(bits).u16(0).u16(0).u32(rate << 16);
    return b.append(extra);
}

// Gives null for a missing key, which lets a test tell an absent entry from an empty one. The
// string belongs to the stream's metadata and must not be freed or kept longer than it.
const char *meta(const NXStream *st, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(st->metadata, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// Bad counts must be refused before anything is stored in the track. The count 9 cannot fit a
// 64-byte payload: the 56 bytes after the count hold seven 8-byte entry headers. 1025 would fit
// its 20000 bytes by that measure, so it tests a limit on the count itself.
TEST(MovStsd, EntryCountsAreChecked)
{
    const struct {
        uint32_t count;
        size_t box_size;
    } cases[] = {{0, 64}, {1025, 20000}, {9, 64}, {0xFFFFFFFF, 64}};
    for (const auto &t : cases) {
        MovFixture m;
        LogCapture log;
        BoxBytes b = BoxBytes().u32(0).u32(t.count).zeros(t.box_size - 8);
        EXPECT_EQ(m.run(kr_mov_read_stsd, "stsd", b), NXERROR_INVALIDDATA);
        // The message prints the count as a signed number, so 0xFFFFFFFF is looked for as -1.
        EXPECT_TRUE(log.contains("invalid STSD entries " + std::to_string(static_cast<int>(t.count)) + "\n"))
            << log.text();
        EXPECT_EQ(m.sc->extradata, nullptr);
    }
}

// An entry's size includes its own 8 bytes of size and format, so 7 cannot be valid. The failure
// must leave no configuration array and a count of 0.
TEST(MovStsd, EntryOfSevenBytesIsInvalid)
{
    MovFixture m;
    LogCapture log;
    EXPECT_EQ(m.run(kr_mov_read_stsd, "stsd", BoxBytes().u32(0).u32(1).u32(7).fourcc("avc1").zeros(8)),
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("invalid size 7 in stsd\n"));
    EXPECT_EQ(m.sc->extradata, nullptr);
    EXPECT_EQ(m.sc->stsd_count, 0);
}

// Four bytes cannot hold the 6 reserved bytes and the 2-byte data reference index, so the index is
// not read and 1 stands in for it. The entry still counts.
TEST(MovStsd, ShortEntryKeepsDataReferenceOne)
{
    MovFixture m(NXMEDIA_TYPE_DATA);
    // A 12-byte entry: the header, then 4 bytes of content.
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", BoxBytes().u32(0).u32(1).u32(12).fourcc("gpmd").u32(0)), 0);
    EXPECT_EQ(m.sc->dref_id, 1);
    EXPECT_EQ(m.sc->stsd_count, 1);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_BIN_DATA);
}

// The skipped entry is still counted in stsd_count, while sample_entry_filter names the one kept,
// entry 0. The two widths differ so that a second entry overwriting the first would show.
TEST(MovStsd, SecondFormatIsSkipped)
{
    MovFixture m;
    LogCapture log;
    BoxBytes b = stsd({entry("avc1", video_fields(320, 240)), entry("hvc1", video_fields(640, 480))});
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", b), 0);
    EXPECT_TRUE(log.contains("multiple fourcc not supported\n"));
    EXPECT_EQ(m.sc->stsd_count, 2);
    EXPECT_EQ(m.sc->sample_entry_filter, 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(m.par->width, 320);
}

// Entries of one format are all kept, so the filter stays at -1, unlike when formats differ. The
// two configurations have 4 and 5 bytes, which shows a mix-up of the slots; the codec parameters
// carry the first.
TEST(MovStsd, EveryEntryKeepsItsConfiguration)
{
    MovFixture m;
    BoxBytes first = video_fields(320, 240, "", box("avcC", BoxBytes().bytes({1, 0x42, 0, 0x1E})));
    BoxBytes second = video_fields(320, 240, "", box("avcC", BoxBytes().bytes({1, 0x64, 0, 0x28, 0xFF})));
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("avc1", first), entry("avc1", second)})), 0);
    EXPECT_EQ(m.sc->stsd_count, 2);
    EXPECT_EQ(m.sc->sample_entry_filter, -1);
    ASSERT_EQ(m.sc->extradata_size[0], 4);
    ASSERT_EQ(m.sc->extradata_size[1], 5);
    EXPECT_EQ(m.sc->extradata[1][1], 0x64);
    EXPECT_EQ(m.extradata(), (Bytes{1, 0x42, 0, 0x1E}));
    EXPECT_EQ(kr_sti(m.st)->need_parsing, KR_STREAM_PARSE_HEADERS);

    LogCapture log;
    // The same fixture is used on purpose: its track already holds configurations from the first
    // read, and a second stsd must not replace them.
    EXPECT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("avc1", first)})), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Duplicate stsd found in this track.\n"));
}

// The odd sizes 641 and 481 must come through unrounded, and a depth of 24 must not bring in a
// palette.
TEST(MovStsd, VideoEntryFields)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("jpeg", video_fields(641, 481, "Photo - JPEG"))})), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_MJPEG);
    EXPECT_EQ(m.par->width, 641);
    EXPECT_EQ(m.par->height, 481);
    EXPECT_EQ(m.par->bits_per_coded_sample, 24);
    EXPECT_STREQ(meta(m.st, "encoder"), "Photo - JPEG");
    EXPECT_STREQ(meta(m.st, "vendor_id"), "appl");
    EXPECT_EQ(m.sc->has_palette, 0);

    // With isom set, the vendor field is not reported. The codec tag comes from the compressor
    // name instead of the entry's format; the extra " x" at the end shows that the beginning of
    // the name is enough.
    MovFixture iso;
    iso.c.isom = 1;
    ASSERT_EQ(iso.run(kr_mov_read_stsd, "stsd",
                      stsd({entry("raw ", video_fields(64, 64, "Planar Y'CbCr 8-bit 4:2:0 x"))})), 0);
    EXPECT_EQ(meta(iso.st, "vendor_id"), nullptr);
    EXPECT_EQ(iso.par->codec_tag, kr_mov_tag("I420"));
}

// The entry has no avcC child, so the extradata must be made up from the format and the picture
// size. It has to land both in the codec parameters and in slot 0 of the track. A width of 1000
// has no match and leaves extradata null.
TEST(MovStsd, AvcIntraWithoutParameterSetsGetsFixedOnes)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("ai12", video_fields(1920, 1080))})), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_H264);
    EXPECT_GT(m.par->extradata_size, 0);
    EXPECT_EQ(m.sc->extradata_size[0], m.par->extradata_size);

    MovFixture other;
    ASSERT_EQ(other.run(kr_mov_read_stsd, "stsd", stsd({entry("ai12", video_fields(1000, 1080))})), 0);
    EXPECT_EQ(other.par->extradata, nullptr);
}

TEST(MovStsd, IsoSoundVersionOneIsReadAsVersionZero)
{
    // Without the QuickTime brand and with stsd version 1, the entry's
    // version fields are absent: the child boxes follow the 20 bytes.
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.c.isom = 1;
    // In the layout tag 0x650002 the low 16 bits are the channel count, 2. The channel bitmap and
    // the number of descriptions that follow are zero.
    BoxBytes chan = box("chan", BoxBytes().u32(0).u32(0x650002).u32(0).u32(0));
    // Both versions are 1 here, the entry's and the stsd's. Reading 16 bytes of version 1 fields
    // would swallow the start of the chan box, and the stereo mask expected below would not be
    // found.
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("mp4a", sound_fields(1, 2, 16, 48000, chan))}, 1)), 0);
    EXPECT_EQ(m.par->sample_rate, 48000);
    EXPECT_EQ(m.par->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(m.par->ch_layout.u.mask, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(m.sc->samples_per_frame, 0u);
}

TEST(MovStsd, SoundVersionOneAndTwoFields)
{
    MovFixture v1(NXMEDIA_TYPE_AUDIO);
    // Samples per packet, bytes per packet, bytes per frame and bytes per sample: 3 bytes for each
    // of 2 channels make a frame of 6.
    BoxBytes extra = BoxBytes().u32(1).u32(3).u32(6).u32(3);
    ASSERT_EQ(v1.run(kr_mov_read_stsd, "stsd", stsd({entry("sowt", sound_fields(1, 2, 24, 48000, extra))})), 0);
    EXPECT_EQ(v1.par->codec_id, NX_CODEC_ID_PCM_S24LE);
    EXPECT_EQ(v1.sc->samples_per_frame, 1u);
    EXPECT_EQ(v1.sc->bytes_per_frame, 6u);
    EXPECT_EQ(v1.sc->sample_size, 6u);
    EXPECT_STREQ(meta(v1.st, "vendor_id"), "[0][0][0][0]");

    // Version 2: rate as a double, 32-bit channel count, lpcm flags
    // (float, little-endian).
    MovFixture v2(NXMEDIA_TYPE_AUDIO);
    // The double is 48000.0. The common fields say 3 channels and a rate of 1, so the expected 6
    // channels and 48000 Hz can only come from these version 2 fields.
    BoxBytes v2extra = BoxBytes().u32(72).u64(0x40E7700000000000ULL).u32(6).u32(0x7F000000);
    // Big-endian would be flag 0x2, which is clear, hence the little-endian float codec. 6
    // channels of 32 bits give the sample size of 24 bytes.
    v2extra.u32(32).u32(0x1 | 0x8).u32(24).u32(1);
    ASSERT_EQ(v2.run(kr_mov_read_stsd, "stsd", stsd({entry("lpcm", sound_fields(2, 3, 16, 1, v2extra))})), 0);
    EXPECT_EQ(v2.par->sample_rate, 48000);
    EXPECT_EQ(v2.par->ch_layout.nb_channels, 6);
    EXPECT_EQ(v2.par->codec_id, NX_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(v2.sc->sample_size, 24u);

    MovFixture bad(NXMEDIA_TYPE_AUDIO);
    LogCapture log;
    // The rate is a NaN, which has no integer value; the reader must report it as -1 and refuse
    // the entry.
    BoxBytes huge = BoxBytes().u32(72).u64(0x7FF8000000000000ULL).u32(2).u32(0).u32(16).u32(0).u32(4).u32(1);
    EXPECT_EQ(bad.run(kr_mov_read_stsd, "stsd", stsd({entry("lpcm", sound_fields(2, 2, 16, 1, huge))})),
              NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid sample rate -1\n"));
}

// The format is four zero bytes, so the codec follows from the 16 bits per sample alone. One
// channel of 16 bits gives a sample size of 2.
TEST(MovStsd, SoundFormatZeroPicksPcmBySampleSize)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({box("\0\0\0\0", BoxBytes().zeros(6).u16(1).append(sound_fields(0, 1, 16, 8000)))})), 0);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_PCM_S16BE);
    EXPECT_EQ(m.sc->sample_size, 2u);
}

// The entry's rate is 0, so the track's time scale is used in its place. It must be set before the
// read, as the fallback happens while the entry is parsed.
TEST(MovStsd, AudioRateFallsBackToMediaTimeScale)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    m.sc->time_scale = 22050;
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("twos", sound_fields(0, 1, 8, 0))})), 0);
    EXPECT_EQ(m.par->sample_rate, 22050);
    EXPECT_EQ(m.par->codec_id, NX_CODEC_ID_PCM_S8);
}

// The entry says 2 channels at 44100 Hz, the configuration 6 at 96000, and the configuration must
// win. The extradata keeps the 8-byte box header in front of the 28 bytes, which makes 36.
TEST(MovStsd, AlacConfigurationGivesChannelsAndRate)
{
    MovFixture m(NXMEDIA_TYPE_AUDIO);
    BoxBytes alac = BoxBytes().u32(0).u32(4096).u8(0).u8(16).u8(40).u8(10).u8(14).u8(6);
    alac.u16(255).u32(0).u32(0).u32(96000);
    ASSERT_EQ(alac.size(), 28u);
    BoxBytes fields = sound_fields(0, 2, 16, 44100, box("alac", alac));
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("alac", fields)})), 0);
    EXPECT_EQ(m.par->extradata_size, 36);
    EXPECT_EQ(m.par->ch_layout.nb_channels, 6);
    EXPECT_EQ(m.par->sample_rate, 96000);
}

// After a reserved word come the flags, time scale, frame duration and frames per second. Scale
// over duration is the frame rate: 30000/1001, counted as 30.
TEST(MovStsd, TimecodeEntry)
{
    MovFixture m(NXMEDIA_TYPE_DATA);
    BoxBytes tmcd = BoxBytes().u32(0).u32(0x3).u32(30000).u32(1001).u8(30);
    ASSERT_EQ(m.run(kr_mov_read_stsd, "stsd", stsd({entry("tmcd", tmcd)})), 0);
    EXPECT_EQ(m.sc->tmcd_flags, 3u);
    EXPECT_EQ(m.sc->tmcd_nb_frames, 30);
    EXPECT_EQ(m.st->avg_frame_rate.num, 30000);
    EXPECT_EQ(m.st->avg_frame_rate.den, 1001);
    EXPECT_EQ(meta(m.st, "reel_name"), nullptr);

    MovFixture named(NXMEDIA_TYPE_DATA);
    // The last zero byte is reserved and stands between the frame count and the child boxes. The
    // name box holds a 16-bit length, a 16-bit language code and the text.
    BoxBytes with_name = BoxBytes().u32(0).u32(0).u32(25).u32(1).u8(25).u8(0);
    with_name.append(box("name", BoxBytes().u16(5).u16(0).str("Reel1")));
    ASSERT_EQ(named.run(kr_mov_read_stsd, "stsd", stsd({entry("tmcd", with_name)})), 0);
    EXPECT_STREQ(meta(named.st, "reel_name"), "Reel1");
}

TEST(MovStsd, TruncatedBoxFreesConfigurations)
{
    MovFixture m;
    // Two entries announced; the first one is cut short.
    BoxBytes b = BoxBytes().u32(0).u32(2).append(entry("avc1", video_fields(320, 240)));
    // The entry still claims its 86 bytes while 82 are left. The box size passed below is taken
    // after the cut, so it agrees with the data and the entry alone runs past the end.
    b.b.resize(b.size() - 4);
    LogCapture log;
    MemFile f(b.b);
    EXPECT_EQ(kr_mov_read_stsd(&m.c, f.pb, KRMovBox{kr_mov_tag("stsd"), static_cast<int64_t>(b.size())}),
              NXERROR_EOF);
    EXPECT_TRUE(log.contains("reached eof, corrupted STSD atom\n"));
    // The room made for the two announced entries must be given back on failure, and the count
    // reset with it so that nothing indexes the freed arrays.
    EXPECT_EQ(m.sc->extradata, nullptr);
    EXPECT_EQ(m.sc->stsd_count, 0);
}

// The flag is set when the 8 bytes after wide are an mdat header of size 0 and more data follows.
// The first case has no data behind the header and the second has another type. All three share
// one context, so the flag must still be 0 before the last.
TEST(MovWide, MarksWrappedMdat)
{
    MovFixture m;
    ASSERT_EQ(m.run(kr_mov_read_wide, "wide", BoxBytes().u32(0).fourcc("mdat")), 0);
    EXPECT_EQ(m.c.found_mdat, 0);
    ASSERT_EQ(m.run(kr_mov_read_wide, "wide", BoxBytes().u32(0).fourcc("free").u32(1)), 0);
    EXPECT_EQ(m.c.found_mdat, 0);
    ASSERT_EQ(m.run(kr_mov_read_wide, "wide", BoxBytes().u32(0).fourcc("mdat").u32(1)), 0);
    EXPECT_EQ(m.c.found_mdat, 1);
}

// The stsd payloads of h264-main-aac.mp4 and h264-pcm-s16le.mov.
const char main_aac_video[] =
    "0000000000000001000000bf61766331000000000000000100000000000000000000000000000000014000f00048"
    "00000048000000000000000100000000000000000000000000000000000000000000000000000000000000000018"
    "ffff0000003261766343014d400dffe1001b674d400deca0a0fd80b506060640000003004000000f23c50a658001"
    "000468ebecb20000001462747274000000000020000000031de800000013636f6c726e636c780006000600060000"
    "000010706173700000000100000001";
const char main_aac_audio[] =
    "00000000000000010000004b6d703461000000000000000100000000000000000002001000000000ac4400000000"
    "002765736473000000000319000200041140150000000002fc6d0001eac105021210060102";
const char pcm_mov_video[] =
    "0000000000000001000000ce61766331000000000000000100000000000000000000020000000200014000f00048"
    "00000048000000000000000100000000000000000000000000000000000000000000000000000000000000000018"
    "ffff00000034617663430164000dffe1001c6764000dacb60a0fd80b50606064000003000400000300f23c50ab80"
    "01000568eaccb22c0000001462747274000000000020000000036bc800000012636f6c726e636c63000600060006"
    "0000000a6669656c01000000001070617370000000010000000100000000";
const char pcm_mov_audio[] =
    "000000000000000100000024736f7774000000000000000100000000000000000002001000000000bb800000";

// The strings start at the version and flags, after the box header, so the result goes to the
// reader like that of stsd().
BoxBytes hex_box(const char *hex)
{
    const Bytes b = from_hex(hex);
    return BoxBytes().raw(b.data(), b.size());
}

TEST(MovStsdFiles, Mp4H264AndAac)
{
    MovFixture v;
    v.c.isom = 1;
    ASSERT_EQ(v.run(kr_mov_read_stsd, "stsd", hex_box(main_aac_video)), 0);
    EXPECT_EQ(v.par->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(v.par->width, 320);
    EXPECT_EQ(v.par->height, 240);
    EXPECT_EQ(v.par->extradata_size, 42);
    EXPECT_EQ(v.par->extradata[1], 0x4D); // Main profile
    EXPECT_EQ(v.par->color_primaries, NXCOL_PRI_SMPTE170M);
    EXPECT_EQ(v.par->color_range, NXCOL_RANGE_MPEG);
    EXPECT_EQ(v.sc->h_spacing, 1);
    EXPECT_EQ(v.sc->v_spacing, 1);
    EXPECT_EQ(meta(v.st, "vendor_id"), nullptr);

    MovFixture a(NXMEDIA_TYPE_AUDIO);
    a.c.isom = 1;
    ASSERT_EQ(a.run(kr_mov_read_stsd, "stsd", hex_box(main_aac_audio)), 0);
    EXPECT_EQ(a.par->codec_id, NX_CODEC_ID_AAC);
    EXPECT_EQ(a.par->sample_rate, 44100);
    EXPECT_EQ(a.par->ch_layout.nb_channels, 2);
    // The decoder configuration taken out of the esds box. Its bits 00010 0100 0010 mean AAC-LC,
    // frequency index 4 (44100 Hz) and 2 channels, in line with the values above.
    EXPECT_EQ(a.extradata(), (Bytes{0x12, 0x10}));
}

TEST(MovStsdFiles, QuickTimeH264AndPcm)
{
    MovFixture v;
    ASSERT_EQ(v.run(kr_mov_read_stsd, "stsd", hex_box(pcm_mov_video)), 0);
    EXPECT_EQ(v.par->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(v.par->extradata[1], 0x64); // High profile
    EXPECT_EQ(v.par->field_order, 1);     // progressive
    EXPECT_EQ(v.par->color_primaries, NXCOL_PRI_SMPTE170M);
    // A QuickTime nclc color box has no range flag, so the range stays unspecified, while the MP4
    // case above gets one.
    EXPECT_EQ(v.par->color_range, NXCOL_RANGE_UNSPECIFIED);

    MovFixture a(NXMEDIA_TYPE_AUDIO);
    ASSERT_EQ(a.run(kr_mov_read_stsd, "stsd", hex_box(pcm_mov_audio)), 0);
    EXPECT_EQ(a.par->codec_id, NX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(a.par->sample_rate, 48000);
    EXPECT_EQ(a.par->ch_layout.nb_channels, 2);
    EXPECT_EQ(a.sc->sample_size, 4u);
    EXPECT_EQ(a.par->bits_per_coded_sample, 16);
}

} // namespace

namespace {

// Opens a file of tests/data through the demuxer.
struct OpenedFile {
    NXFormatContext *s = nullptr;
    // Result of the open. Tests assert on it before they touch s.
    int ret;
    explicit OpenedFile(const char *name)
    {
        ret = nx_format_open_input(&s, test_data_path(name).c_str(), &kr_mov_demuxer, nullptr);
    }
    // Runs also when a test stops early at a failed ASSERT, so the context is closed on each way
    // out.
    ~OpenedFile() { nx_format_close_input(&s); }
    // A copy would hold the same context and close it a second time.
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;
    // The index is not checked, so a test must assert nb_streams first.
    const NXCodecParameters *par(unsigned i) const { return s->streams[i]->codecpar; }
};

// Reads the sample descriptions through a full open, so later steps of the demuxer are covered
// too: values that the reader tests find in the track or codec parameters must still be there in
// the finished streams.
TEST(MovStsdFiles, StreamParametersThroughTheDemuxer)
{
    OpenedFile mp4("h264-main-aac.mp4");
    ASSERT_EQ(mp4.ret, 0);
    ASSERT_EQ(mp4.s->nb_streams, 2u);
    EXPECT_EQ(mp4.par(0)->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(mp4.par(0)->width, 320);
    EXPECT_EQ(mp4.par(0)->extradata_size, 42);
    EXPECT_EQ(mp4.par(0)->color_primaries, NXCOL_PRI_SMPTE170M);
    // The stream's aspect ratio is what becomes of the h_spacing and v_spacing that the reader
    // stores in the track.
    EXPECT_EQ(mp4.s->streams[0]->sample_aspect_ratio.num, 1);
    EXPECT_EQ(mp4.s->streams[0]->sample_aspect_ratio.den, 1);
    EXPECT_EQ(mp4.par(1)->codec_id, NX_CODEC_ID_AAC);
    EXPECT_EQ(mp4.par(1)->sample_rate, 44100);
    EXPECT_EQ(mp4.par(1)->ch_layout.nb_channels, 2);
    ASSERT_EQ(mp4.par(1)->extradata_size, 2);
    EXPECT_EQ(mp4.par(1)->extradata[0], 0x12);

    OpenedFile mov("h264-pcm-s16le.mov");
    ASSERT_EQ(mov.ret, 0);
    ASSERT_EQ(mov.s->nb_streams, 2u);
    EXPECT_EQ(mov.par(0)->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(mov.par(0)->field_order, 1);
    EXPECT_EQ(mov.par(1)->codec_id, NX_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(mov.par(1)->sample_rate, 48000);
    EXPECT_EQ(mov.par(1)->bits_per_coded_sample, 16);

    OpenedFile mp3("h264-mp3-editlist.mp4");
    ASSERT_EQ(mp3.ret, 0);
    ASSERT_EQ(mp3.s->nb_streams, 2u);
    EXPECT_EQ(mp3.par(1)->codec_type, NXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(mp3.par(1)->codec_id, NX_CODEC_ID_MP3);
}

} // namespace
