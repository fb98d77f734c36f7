// The format dump, the hexadecimal dump and the packet dump, as exact text
// over hand-built contexts.
#include "libnxformat/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dovi_meta.h"
#include "libnxutil/iamf.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "libnxutil/video_side_data.h"
#include "tests/support/log_capture.h"

namespace {

// Has no flags, so the dump leaves out stream and group ids; ids_fmt below sets NXFMT_SHOW_IDS and
// gets them in brackets, as in #0:0[0x5].
const NXInputFormat in_fmt = [] {
    NXInputFormat f{};
    f.name = "fakein";
    return f;
}();
const NXInputFormat ids_fmt = [] {
    NXInputFormat f{};
    f.name = "fakeids";
    f.flags = NXFMT_SHOW_IDS;
    return f;
}();
const NXOutputFormat out_fmt = [] {
    NXOutputFormat f{};
    f.name = "fakeout";
    return f;
}();

// Builds a context by hand and turns it into dump text. Streams are numbered in the order in which
// video() and audio() are called, and the expected texts depend on that order.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = nxformat_alloc_context();
        s->iformat = &in_fmt;
    }
    void TearDown() override
    {
        s->iformat = nullptr;
        s->oformat = nullptr;
        nx_format_free_context(s);
    }

    // What the dump logs at info level and below.
    std::string dump(int is_output = 0, int level = NX_LOG_INFO)
    {
        LogCapture log(level);
        nx_log_set_level(level); // the codec description reads the level too
        // Outputs are dumped under index 1 and inputs under 0, which is where the #1:0 and #0:0 of
        // the expected texts come from.
        nx_dump_format(s, is_output ? 1 : 0, is_output ? "out.fake" : "in.fake", is_output);
        return log.text();
    }

    NXStream *video(int w = 1920, int h = 1080)
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = NX_CODEC_ID_H264;
        st->codecpar->format = NX_PIX_FMT_YUV420P;
        st->codecpar->width = w;
        st->codecpar->height = h;
        st->time_base = {1, 12800};
        st->avg_frame_rate = {25, 1};
        st->r_frame_rate = {25, 1};
        return st;
    }

    NXStream *audio()
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = NX_CODEC_ID_AAC;
        st->codecpar->format = NX_SAMPLE_FMT_FLTP;
        st->codecpar->sample_rate = 48000;
        nx_channel_layout_default(&st->codecpar->ch_layout, 2);
        st->time_base = {1, 48000};
        return st;
    }

    // The lines of the dump that belong to stream #0:i, without the rest.
    std::string stream_line(int i)
    {
        const std::string text = dump();
        const std::string head = "  Stream #0:" + std::to_string(i);
        const size_t at = text.find(head);
        if (at == std::string::npos)
            return "";
        return text.substr(at, text.find('\n', at) - at + 1);
    }

    NXFormatContext *s = nullptr;
};

// Copies the bytes into an entry the stream owns, so a temporary may be passed. A failed ASSERT_NE
// returns from this helper only, not from the calling test.
void add_side_data(NXStream *st, NXPacketSideDataType type, const void *data, size_t size)
{
    NXPacketSideData *sd = nx_side_data_array_new(&st->codecpar->coded_side_data,
                                                  &st->codecpar->nb_coded_side_data, type, size);
    ASSERT_NE(sd, nullptr);
    memcpy(sd->data, data, size);
}

// Covers the whole layout in one text: container metadata, timing, chapters, the program with its
// two streams, then under "No Program" the stream that no program names.
TEST_F(DumpTest, InputWithMetadataChaptersProgramsAndStreams)
{
    nx_dict_set(&s->metadata, "title", "Demo", 0);
    // A newline starts a continuation line with an empty key column, and the carriage return in
    // the next value becomes a space.
    nx_dict_set(&s->metadata, "comment", "first\nsecond", 0);
    nx_dict_set(&s->metadata, "encoder", "a\rb", 0);
    // In microseconds. Rounding adds 5000, half of a hundredth of a second, which makes exactly
    // 3600 seconds and so 01:00:00.00.
    s->duration = 3599995000;
    s->start_time = -1500000;
    s->bit_rate = 128000;
    kr_new_chapter(s, 0, {1, 1000}, 0, 1500, "Intro");
    kr_new_chapter(s, 1, {1, 1000}, 1500, 4000, "Main");

    NXStream *v = video();
    v->time_base = {1, 1000000};
    v->avg_frame_rate = v->r_frame_rate = {30000, 1001};
    // The display ratio is 4:3 times 1920:1080, that is 4/3 * 16/9 = 64/27.
    v->sample_aspect_ratio = {4, 3};
    v->start_time = 1500000;
    v->disposition = NX_DISPOSITION_DEFAULT | NX_DISPOSITION_FORCED;
    // The language goes in brackets after the stream number. It is the sole entry here, so no
    // Metadata block follows; the audio stream also has a handler name and gets a block with that
    // entry alone.
    nx_dict_set(&v->metadata, "language", "eng", 0);

    NXStream *a = audio();
    nx_dict_set(&a->metadata, "language", "fre", 0);
    nx_dict_set(&a->metadata, "handler_name", "Sound", 0);
    // Track gain, track peak, album gain, album peak. Gains count in 1/100000, so -600000 is -6.0;
    // peaks are fractions of 2^32, so 1 << 31 is 0.5. INT32_MIN as a gain and 0 as a peak mean
    // unknown.
    const uint32_t gain[4] = {static_cast<uint32_t>(-600000), 1u << 31,
                              static_cast<uint32_t>(INT32_MIN), 0};
    add_side_data(a, NX_PKT_DATA_REPLAYGAIN, gain, sizeof(gain));

    NXStream *sub = nx_format_new_stream(s, nullptr);
    sub->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;
    sub->codecpar->codec_id = NX_CODEC_ID_MOV_TEXT;
    sub->time_base = {1, 1000};
    sub->disposition = NX_DISPOSITION_CAPTIONS | NX_DISPOSITION_HEARING_IMPAIRED;

    NXProgram *prog = nx_new_program(s, 1);
    nx_dict_set(&prog->metadata, "name", "Prog", 0);
    nx_program_add_stream(s, 1, 0);
    nx_program_add_stream(s, 1, 1);

    EXPECT_EQ(dump(),
              "Input #0, fakein, from 'in.fake':\n"
              "  Metadata:\n"
              "    title           : Demo\n"
              "    comment         : first\n"
              "                    : second\n"
              "    encoder         : a b\n"
              "  Duration: 01:00:00.00, start: -1.500000, bitrate: 128 kb/s\n"
              "  Chapters:\n"
              "    Chapter #0:0: start 0.000000, end 1.500000\n"
              "      Metadata:\n"
              "        title           : Intro\n"
              "    Chapter #0:1: start 1.500000, end 4.000000\n"
              "      Metadata:\n"
              "        title           : Main\n"
              "  Program 1 Prog\n"
              "    Metadata:\n"
              "      name            : Prog\n"
              "  Stream #0:0(eng): Video: h264, yuv420p, 1920x1080, SAR 4:3 DAR 64:27, 29.97 fps, "
              "29.97 tbr, 1000k tbn, start 1.500000 (default) (forced)\n"
              "  Stream #0:1(fre): Audio: aac, 48000 Hz, stereo, fltp\n"
              "    Metadata:\n"
              "      handler_name    : Sound\n"
              "    Side data:\n"
              "      Replay Gain: track gain - -6.000000, track peak - 0.500000, album gain - "
              "unknown, album peak - unknown, \n"
              "  No Program\n"
              "  Stream #0:2: Subtitle: mov_text (hearing impaired) (captions)\n");
}

// Durations round to hundredths: 3599994999 + 5000 stays just short of the hour and prints
// 00:59:59.99. At INT64_MAX that addition would overflow; the expected .77 is the plain truncation
// of .775807. Bit rates are cut to whole thousands, so 1500 prints as 1 kb/s, and -0.5 seconds
// keeps its sign although its whole part is zero.
TEST_F(DumpTest, DurationStartAndBitRate)
{
    struct Case {
        int64_t duration, start, bit_rate;
        const char *line;
    } cases[] = {
        {3599995000, NX_NOPTS_VALUE, 0, "  Duration: 01:00:00.00, bitrate: N/A\n"},
        {3599994999, NX_NOPTS_VALUE, 0, "  Duration: 00:59:59.99, bitrate: N/A\n"},
        {NX_NOPTS_VALUE, 0, 1500, "  Duration: N/A, start: 0.000000, bitrate: 1 kb/s\n"},
        {90061250000, -500000, 0, "  Duration: 25:01:01.25, start: -0.500000, bitrate: N/A\n"},
        {INT64_MAX, 1234567, 0, "  Duration: 2562047788:00:54.77, start: 1.234567, bitrate: N/A\n"},
    };
    for (const Case &c : cases) {
        s->duration = c.duration;
        s->start_time = c.start;
        s->bit_rate = c.bit_rate;
        EXPECT_EQ(dump(), std::string("Input #0, fakein, from 'in.fake':\n") + c.line);
    }
}

TEST_F(DumpTest, OutputHasNoDurationLine)
{
    s->iformat = nullptr;
    s->oformat = &out_fmt;
    s->duration = 1000000;
    // The dump numbers chapters by position, so id 7 appears as #1:0. A null title leaves no
    // Metadata block.
    kr_new_chapter(s, 7, {1, 10}, 5, 25, nullptr);
    NXStream *st = audio();
    st->codecpar->bit_rate = 128000;
    EXPECT_EQ(dump(1), "Output #1, fakeout, to 'out.fake':\n"
                       "  Chapters:\n"
                       "    Chapter #1:0: start 0.500000, end 2.500000\n"
                       "  Stream #1:0: Audio: aac, 48000 Hz, stereo, fltp, 128 kb/s\n");
}

TEST_F(DumpTest, VideoRatesAndTimeBase)
{
    // avg becomes fps, r becomes tbr and the inverted tb becomes tbn; a rate with a zero numerator
    // or denominator is left out. Whole multiples of 1000 are shortened, so 90000 gives 90k while
    // 12800 stays in full. Rates with a fraction get two decimals, except 1/1000, which would show
    // as 0.00 and gets four.
    struct Case {
        NXRational avg, r, tb;
        const char *tail;
    } cases[] = {
        {{25, 1}, {25, 1}, {1, 12800}, ", 25 fps, 25 tbr, 12800 tbn\n"},
        {{30000, 1001}, {0, 0}, {1, 1000000}, ", 29.97 fps, 1000k tbn\n"},
        {{0, 1}, {0, 1}, {1, 90000}, ", 90k tbn\n"},
        {{24000, 1001}, {24, 1}, {0, 0}, ", 23.98 fps, 24 tbr\n"},
        {{1, 1000}, {0, 0}, {0, 0}, ", 0.0010 fps\n"},
        {{0, 0}, {0, 0}, {0, 0}, "\n"},
    };
    NXStream *st = video(640, 480);
    for (const Case &c : cases) {
        st->avg_frame_rate = c.avg;
        st->r_frame_rate = c.r;
        st->time_base = c.tb;
        EXPECT_EQ(stream_line(0), std::string("  Stream #0:0: Video: h264, yuv420p, 640x480") + c.tail)
            << c.tail;
    }
}

TEST_F(DumpTest, StreamIdsLanguageAndMetadataOnlyLanguage)
{
    s->iformat = &ids_fmt;
    NXStream *st = audio();
    // ids_fmt makes the id visible, in hexadecimal, ahead of the language.
    st->id = 0x1f;
    nx_dict_set(&st->metadata, "language", "ger", 0);
    EXPECT_EQ(dump(), "Input #0, fakeids, from 'in.fake':\n"
                      "  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A\n"
                      "  Stream #0:0[0x1f](ger): Audio: aac, 48000 Hz, stereo, fltp\n");
}

TEST_F(DumpTest, SameAspectRatioAsTheCodecIsNotRepeated)
{
    NXStream *st = video(720, 576);
    st->sample_aspect_ratio = {16, 15};
    // 32:30 equals 16:15 as a ratio, so only the codec's value appears, unreduced and in square
    // brackets. DAR is 720 * 32 : 576 * 30 = 4:3.
    st->codecpar->sample_aspect_ratio = {32, 30};
    EXPECT_EQ(stream_line(0), "  Stream #0:0: Video: h264, yuv420p, 720x576 [SAR 32:30 DAR 4:3], "
                              "25 fps, 25 tbr, 12800 tbn\n");
}

TEST_F(DumpTest, LongAndControlCharactersInMetadata)
{
    NXStream *st = audio();
    // Longer than the 255 characters that the dump keeps of this value.
    const std::string longer(300, 'x');
    nx_dict_set(&st->metadata, "long", longer.c_str(), 0);
    // The literals are split because a hex escape takes in every hex digit after it: \x0b followed
    // directly by b would be one escape. These three control characters vanish from the output.
    nx_dict_set(&st->metadata, "tabs", "a\x0b" "b\x0c" "c\x08" "d", 0);
    const std::string text = dump();
    EXPECT_NE(text.find("      long            : " + std::string(255, 'x') + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("      tabs            : abcd\n"), std::string::npos);
}

// type and data make up one entry; text is the line expected below the "Side data:" heading, or in
// the damaged cases only its start.
struct SideDataCase {
    NXPacketSideDataType type;
    std::vector<uint8_t> data;
    const char *text;
};

// Copies n bytes exactly as they lie in memory, which suits records that are filled in as native
// structs.
std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Takes the whole object, so an array passed by name keeps its full size: nine int32_t make 36
// bytes. Use it for plain data only; a vector would give its internals, not its elements.
template <typename T> std::vector<uint8_t> bytes_of(const T &v)
{
    return bytes_of(&v, sizeof(v));
}

// Writes the low byte first whatever the host order: 12 becomes 0c 00 00 00.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

TEST_F(DumpTest, SideDataDetails)
{
    NXStereo3D s3d{};
    s3d.type = NX_STEREO3D_SIDEBYSIDE;
    s3d.view = NX_STEREO3D_VIEW_PACKED;
    s3d.primary_eye = NX_PRIMARY_EYE_LEFT;
    s3d.baseline = 60;
    s3d.horizontal_disparity_adjustment = {1, 4};
    s3d.flags = NX_STEREO3D_FLAG_INVERT;
    // Maximum, minimum and average bit rate, buffer size, delay; UINT64_MAX is the unknown delay
    // and prints as N/A.
    NXCPBProperties cpb{2000000, 0, 1500000, 4000000, UINT64_MAX};
    NXMasteringDisplayMetadata mdm{};
    mdm.display_primaries[0][0] = {1, 2};
    mdm.display_primaries[0][1] = {1, 4};
    mdm.display_primaries[1][0] = {1, 8};
    mdm.display_primaries[1][1] = {3, 4};
    mdm.display_primaries[2][0] = {1, 10};
    mdm.display_primaries[2][1] = {1, 20};
    mdm.white_point[0] = {3127, 10000};
    mdm.white_point[1] = {329, 1000};
    mdm.min_luminance = {1, 100};
    mdm.max_luminance = {1000, 1};
    mdm.has_primaries = mdm.has_luminance = 1;
    NXSphericalMapping cube{};
    cube.projection = NX_SPHERICAL_CUBEMAP;
    // 16.16 fixed point: 90 << 16 is 90 degrees.
    cube.yaw = 90 << 16;
    cube.padding = 4;
    NXSphericalMapping tile{};
    tile.projection = NX_SPHERICAL_EQUIRECTANGULAR_TILE;
    // The bounds are 32-bit fractions of the full width, so half remains and the 640-pixel picture
    // implies 1280. Each side is nominally 320; the left one is rounded up to 321 and the right
    // takes what is left, 1280 - 640 - 321 = 319.
    tile.bound_left = 1u << 30; // a quarter off each side
    tile.bound_right = 1u << 30;
    NXContentLightMetadata cll{1000, 400};
    NXDOVIDecoderConfigurationRecord dovi{1, 0, 8, 6, 1, 0, 1, 4, 0};
    NXAmbientViewingEnvironment ambient{{314, 10}, {3127, 10000}, {329, 1000}};
    const uint8_t tdrdi[4] = {0, 0, 0, 2};
    // 65536 is 1.0 in 16.16 fixed point. The angle is the negated atan2 of the second and first
    // entries, -atan2(1, 0) = -90 degrees.
    int32_t matrix[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};

    // Some texts do not follow the stored order: the cropping words 1, 2, 3, 4 print as 3/4/1/2.
    // In the quality record the first word, 0x2a, is 42 and the next byte, 2, gives P. The closed
    // captions show just their size, and type 99, which has no name, its number too.
    const SideDataCase cases[] = {
        {NX_PKT_DATA_PARAM_CHANGE, le32s({12, 44100, 640, 480}),
         "Param Change: sample_rate 44100, width 640 height 480"},
        {NX_PKT_DATA_DISPLAYMATRIX, bytes_of(matrix), "Display Matrix: rotation of -90.00 degrees"},
        {NX_PKT_DATA_STEREO3D, bytes_of(s3d),
         "Stereo 3D: side by side, view: packed, primary eye: left, baseline: 60, "
         "horizontal_disparity_adjustment: 0.2500 (inverted)"},
        {NX_PKT_DATA_AUDIO_SERVICE_TYPE, le32s({5}), "Audio Service Type: commentary"},
        {NX_PKT_DATA_QUALITY_STATS, {0x2a, 0, 0, 0, 2, 0, 0, 0}, "Quality stats: 42, pict_type: P"},
        {NX_PKT_DATA_CPB_PROPERTIES, bytes_of(cpb),
         "CPB properties: bitrate max/min/avg: 2000000/0/1500000 buffer size: 4000000 "
         "vbv_delay: N/A"},
        {NX_PKT_DATA_MASTERING_DISPLAY_METADATA, bytes_of(mdm),
         "Mastering display metadata: has_primaries:1 has_luminance:1 r(0.5000,0.2500) "
         "g(0.1250,0.7500) b(0.1000 0.0500) wp(0.3127, 0.3290) min_luminance=0.010000, "
         "max_luminance=1000.000000"},
        {NX_PKT_DATA_SPHERICAL, bytes_of(cube),
         "Spherical Mapping: cubemap (90.000000/0.000000/0.000000) [pad 4] "},
        {NX_PKT_DATA_SPHERICAL, bytes_of(tile),
         "Spherical Mapping: tiled equirectangular [321, 0, 319, 0] "},
        {NX_PKT_DATA_CONTENT_LIGHT_LEVEL, bytes_of(cll),
         "Content light level metadata: MaxCLL=1000, MaxFALL=400"},
        {NX_PKT_DATA_DOVI_CONF, bytes_of(dovi),
         "DOVI configuration record: version: 1.0, profile: 8, level: 6, rpu flag: 1, el flag: "
         "0, bl flag: 1, compatibility id: 4, compression: 0"},
        {NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, bytes_of(ambient),
         "Ambient viewing environment: ambient_illuminance=31.400000, ambient_light_x=0.312700, "
         "ambient_light_y=0.329000"},
        {NX_PKT_DATA_FRAME_CROPPING, le32s({1, 2, 3, 4}), "Frame Cropping: 3/4/1/2"},
        {NX_PKT_DATA_3D_REFERENCE_DISPLAYS, bytes_of(tdrdi, 4),
         "3D Reference Displays Info: number of reference displays: 2"},
        {NX_PKT_DATA_A53_CC, {1, 2, 3}, "A53 Closed Captions: (3 bytes)"},
        {static_cast<NXPacketSideDataType>(99), {1, 2}, "unknown side data type 99 (2 bytes)"},
    };
    NXStream *st = video(640, 480);
    for (const SideDataCase &c : cases) {
        // Drops the previous case's entry so that the dump shows one record only.
        nx_side_data_array_free(&st->codecpar->coded_side_data,
                                &st->codecpar->nb_coded_side_data);
        add_side_data(st, c.type, c.data.data(), c.data.size());
        const std::string text = dump();
        const size_t at = text.find("    Side data:\n");
        ASSERT_NE(at, std::string::npos) << c.text;
        EXPECT_EQ(text.substr(at), std::string("    Side data:\n      ") + c.text + "\n");
    }
}

// Each record is too short or contradicts itself: flags 8 promise width and height but one word
// follows, a 2-byte record cannot hold the flags, four timecodes do not fit the three slots, and
// three words fall short of the 16-byte timecode record. The entry's label is still printed.
TEST_F(DumpTest, ShortOrDamagedSideDataIsReportedNotRead)
{
    const SideDataCase cases[] = {
        {NX_PKT_DATA_PARAM_CHANGE, le32s({8, 640}), "Param Change: "},
        {NX_PKT_DATA_PARAM_CHANGE, {1, 0}, "Param Change: "},
        {NX_PKT_DATA_REPLAYGAIN, {1, 2, 3}, "Replay Gain: "},
        {NX_PKT_DATA_STEREO3D, {1, 2, 3}, "Stereo 3D: "},
        {NX_PKT_DATA_DISPLAYMATRIX, {1, 2, 3}, "Display Matrix: "},
        {NX_PKT_DATA_S12M_TIMECODE, le32s({4, 0, 0, 0}), "SMPTE ST 12-1:2014 timecode: "},
        {NX_PKT_DATA_S12M_TIMECODE, le32s({1, 0, 0}), "SMPTE ST 12-1:2014 timecode: "},
    };
    NXStream *st = audio();
    for (const SideDataCase &c : cases) {
        nx_side_data_array_free(&st->codecpar->coded_side_data,
                                &st->codecpar->nb_coded_side_data);
        add_side_data(st, c.type, c.data.data(), c.data.size());
        const std::string text = dump();
        const size_t at = text.find("    Side data:\n");
        ASSERT_NE(at, std::string::npos);
        // The message ends with its own newline and the dump adds one per entry, which leaves an
        // empty line.
        const std::string msg = c.type == NX_PKT_DATA_PARAM_CHANGE ? "unknown param\n"
                                                                   : "invalid data\n";
        EXPECT_EQ(text.substr(at), std::string("    Side data:\n      ") + c.text + msg + "\n")
            << c.text;
    }
}

// The first word counts the timecodes, and the unused third slot stays 0. In 0x04030201 the lowest
// byte is the hours and the highest the frames, giving 01:02:03:04; 0x10 is binary-coded ten.
TEST_F(DumpTest, TimecodesAndUnknownAudioServiceType)
{
    NXStream *st = video(640, 480);
    st->avg_frame_rate = {25, 1};
    // 01:02:03:04 and 10:00:00:00 in the binary-coded form.
    add_side_data(st, NX_PKT_DATA_S12M_TIMECODE, le32s({2, 0x04030201, 0x00000010, 0}).data(),
                  16);
    NXStream *a = audio();
    add_side_data(a, NX_PKT_DATA_AUDIO_SERVICE_TYPE, le32s({9}).data(), 4);
    LogCapture log;
    nx_log_set_level(NX_LOG_INFO);
    nx_dump_format(s, 0, "in.fake", 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("      SMPTE ST 12-1:2014 timecode: timecode - 01:02:03:04, timecode - "
                        "10:00:00:00\n"),
              std::string::npos)
        << text;
    // An unknown service type is worth a warning.
    bool warned = false;
    // The word is logged as an entry of its own at warning level, so an exact match finds it.
    for (const LogEntry &e : log.entries())
        warned |= e.level == NX_LOG_WARNING && e.text == "unknown";
    EXPECT_TRUE(warned);
    EXPECT_NE(text.find("      Audio Service Type: unknown\n"), std::string::npos);
}

// At info level the group's line stands in for the tile streams; at verbose level they are listed
// under it. Neither level repeats them in the ordinary stream list.
TEST_F(DumpTest, TileGridPrintsItsStreamsInTileOrder)
{
    NXStream *t0 = video(512, 512);
    NXStream *t1 = video(512, 512);
    NXStream *other = audio();
    (void)other;
    NXStreamGroup *stg = nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    ASSERT_NE(stg, nullptr);
    stg->id = 0x20;
    ASSERT_EQ(nx_stream_group_add_stream(stg, t0), 0);
    ASSERT_EQ(nx_stream_group_add_stream(stg, t1), 0);
    NXStreamGroupTileGrid *grid = stg->params.tile_grid;
    grid->width = grid->coded_width = 1024;
    grid->height = grid->coded_height = 512;
    grid->nb_tiles = 2;
    // Taken from the library's allocator because the group owns it from here on; the test does not
    // free it.
    grid->offsets = static_cast<NXStreamGroupTileGridOffset *>(
        nx_mallocz(2 * sizeof(NXStreamGroupTileGridOffset)));
    // The first tile uses group stream 1 and the second stream 0, so the verbose dump lists #0:1
    // before #0:0.
    grid->offsets[0] = {1, 0, 0};
    grid->offsets[1] = {0, 512, 0};
    stg->disposition = NX_DISPOSITION_DEFAULT;
    nx_dict_set(&stg->metadata, "title", "Grid", 0);
    // The identity matrix. Its angle is a negated zero, hence the text -0.00.
    const int32_t matrix[9] = {65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30};
    NXPacketSideData *sd = nx_side_data_array_new(
        &grid->coded_side_data, &grid->nb_coded_side_data, NX_PKT_DATA_DISPLAYMATRIX,
        sizeof(matrix));
    ASSERT_NE(sd, nullptr);
    memcpy(sd->data, matrix, sizeof(matrix));

    const char *head = "Input #0, fakein, from 'in.fake':\n"
                       "  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A\n"
                       "  Stream group #0:0: Tile Grid: h264, yuv420p, 1024x512 (default)\n"
                       "    Metadata:\n"
                       "      title           : Grid\n"
                       "    Side data:\n"
                       "      Display Matrix: rotation of -0.00 degrees\n";
    // At info level the tiles stay quiet; the other stream follows.
    EXPECT_EQ(dump(), std::string(head) +
                          "  Stream #0:2: Audio: aac, 48000 Hz, stereo, fltp\n");
    std::string verbose_head = head;
    // Verbose level adds the reference frame count to the codec description, so the group's line
    // needs it inserted after the codec name.
    verbose_head.replace(verbose_head.find("h264, "), 6, "h264, 1 reference frame, ");
    EXPECT_EQ(dump(0, NX_LOG_VERBOSE),
              verbose_head +
                  "    Stream #0:1: Video: h264, 1 reference frame, yuv420p, 512x512, 25 fps, 25 "
                  "tbr, 12800 tbn\n"
                  "    Stream #0:0: Video: h264, 1 reference frame, yuv420p, 512x512, 25 fps, 25 "
                  "tbr, 12800 tbn\n"
                  "  Stream #0:2: Audio: aac, 48000 Hz, stereo, fltp\n");
}

// Each layer draws on the group's streams from the first one again, until its channels are
// covered: stereo needs one 2-channel stream, 4.0 needs both, so stream 0 is listed twice.
TEST_F(DumpTest, IamfAudioElementAndMixPresentation)
{
    s->iformat = &ids_fmt;
    NXStream *a0 = audio();
    NXStream *a1 = audio();
    NXStreamGroup *elem =
        nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    ASSERT_NE(elem, nullptr);
    elem->id = 5;
    nx_stream_group_add_stream(elem, a0);
    nx_stream_group_add_stream(elem, a1);
    NXIAMFLayer *stereo = nx_iamf_audio_element_add_layer(elem->params.iamf_audio_element);
    nx_channel_layout_default(&stereo->ch_layout, 2);
    NXIAMFLayer *quad = nx_iamf_audio_element_add_layer(elem->params.iamf_audio_element);
    nx_channel_layout_default(&quad->ch_layout, 4);

    NXStreamGroup *mix =
        nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    ASSERT_NE(mix, nullptr);
    mix->id = 9;
    NXIAMFMixPresentation *mp = mix->params.iamf_mix_presentation;
    nx_dict_set(&mp->annotations, "en-us", "Mix", 0);
    NXIAMFSubmix *submix = nx_iamf_mix_presentation_add_submix(mp);
    NXIAMFSubmixElement *element = nx_iamf_submix_add_element(submix);
    // Refers to the audio element by its group id, set to 5 above; the dump resolves it to
    // #0:0[0x5].
    element->audio_element_id = 5;
    nx_dict_set(&element->annotations, "en-us", "Element", 0);
    NXIAMFSubmixLayout *layout = nx_iamf_submix_add_layout(submix);
    layout->layout_type = NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS;
    nx_channel_layout_default(&layout->sound_system, 2);

    EXPECT_EQ(dump(0, NX_LOG_VERBOSE),
              "Input #0, fakeids, from 'in.fake':\n"
              "  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A\n"
              "  Stream group #0:0[0x5]: IAMF Audio Element:\n"
              "    Layer 0: stereo\n"
              "    Stream #0:0[0x0]: Audio: aac, 48000 Hz, stereo, fltp\n"
              "    Layer 1: 4.0\n"
              "    Stream #0:0[0x0]: Audio: aac, 48000 Hz, stereo, fltp\n"
              "    Stream #0:1[0x0]: Audio: aac, 48000 Hz, stereo, fltp\n"
              "  Stream group #0:1[0x9]: IAMF Mix Presentation:\n"
              "    Annotations:\n"
              "      en-us           : Mix\n"
              "    Submix 0:\n"
              "      IAMF Audio Element #0:0[0x5]\n"
              "        Annotations:\n"
              "          en-us           : Element\n"
              "      Layout #0: stereo\n");
}

// Codec and pixel format come from the 960x540 base stream, the size from the group. The base
// stream gets no line of its own at info level.
TEST_F(DumpTest, LcevcGroupShowsItsSize)
{
    NXStream *base = video(960, 540);
    NXStreamGroup *stg = nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_LCEVC, nullptr);
    ASSERT_NE(stg, nullptr);
    nx_stream_group_add_stream(stg, base);
    stg->params.lcevc->width = 1920;
    stg->params.lcevc->height = 1080;
    EXPECT_EQ(dump(), "Input #0, fakein, from 'in.fake':\n"
                      "  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A\n"
                      "  Stream group #0:0: LCEVC: h264, yuv420p, 1920x1080\n");
}

TEST_F(DumpTest, ProgramNamingAMissingStreamShowsWhatExists)
{
    audio();
    NXProgram *prog = nx_new_program(s, 3);
    ASSERT_NE(prog, nullptr);
    // Filled in by hand to plant index 5, for which no stream exists. The dump passes over it and
    // still prints stream 0. The program has no name, so its line ends in a space.
    prog->stream_index = static_cast<unsigned *>(nx_malloc(sizeof(unsigned)));
    prog->stream_index[0] = 5;
    prog->nb_stream_indexes = 1;
    EXPECT_EQ(dump(), "Input #0, fakein, from 'in.fake':\n"
                      "  Duration: 00:00:00.00, start: 0.000000, bitrate: N/A\n"
                      "  Program 3 \n"
                      "  Stream #0:0: Audio: aac, 48000 Hz, stereo, fltp\n");
}

// Row two holds 160, 170, 180, 190 (a0 aa b4 be); twelve empty columns of three spaces, plus one,
// keep its text under that of the first row.
TEST(HexDump, RowsOfSixteenWithPrintableText)
{
    uint8_t data[20];
    for (int i = 0; i < 20; i++)
        data[i] = static_cast<uint8_t>(i < 16 ? 'A' + i : i * 10);
    // 0x7f is not printable and appears as a dot, like the bytes from 0xa0 up in the second row.
    data[3] = 0x7f;
    // Offset, a space, " %02x" per column (three spaces past the end), a
    // space, the characters.
    const std::string expected =
        "00000000  41 42 43 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABC.EFGHIJKLMNOP\n"
        "00000010  a0 aa b4 be" + std::string(12 * 3 + 1, ' ') + "....\n";
    LogCapture log;
    nx_hex_dump_log(nullptr, NX_LOG_INFO, data, 20);
    EXPECT_EQ(log.text(), expected);

    char *buf = nullptr;
    size_t len = 0;
    // buf and len are valid once the stream has been flushed or closed, so they are read after
    // fclose. The buffer comes from malloc and is the test's to free.
    FILE *f = open_memstream(&buf, &len);
    nx_hex_dump(f, data, 20);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), expected);
    free(buf);
}

TEST(PacketDump, TimesThroughTheStreamTimeBase)
{
    NXFormatContext *s = nxformat_alloc_context();
    NXStream *st = nx_format_new_stream(s, nullptr);
    st->time_base = {1, 1000};
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_packet_new_payload(pkt, 3), 0);
    memcpy(pkt->data, "abc", 3);
    pkt->stream_index = 0;
    pkt->flags = NX_PKT_FLAG_KEY;
    // 40 in units of 1/1000 second gives 0.040, and the pts 1500 gives 1.500; an unset dts prints
    // N/A.
    pkt->duration = 40;
    pkt->dts = NX_NOPTS_VALUE;
    pkt->pts = 1500;
    {
        LogCapture log;
        // The 1 asks for the payload as a hex dump after the header lines; the later call passes 0
        // and stops at the size.
        nx_pkt_dump_log2(nullptr, NX_LOG_INFO, pkt, 1, st);
        EXPECT_EQ(log.text(), "stream #0:\n"
                              "  keyframe=1\n"
                              "  duration=0.040\n"
                              "  dts=N/A  pts=1.500\n"
                              "  size=3\n"
                              "00000000  61 62 63" +
                                  std::string(13 * 3 + 1, ' ') + "abc\n");
    }
    pkt->flags = 0;
    pkt->dts = 1460;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    nx_pkt_dump2(f, pkt, 0, st);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "stream #0:\n"
                                     "  keyframe=0\n"
                                     "  duration=0.040\n"
                                     "  dts=1.460  pts=1.500\n"
                                     "  size=3\n");
    free(buf);
    nx_packet_destroy(&pkt);
    nx_format_free_context(s);
}

} // namespace
