// Stream specifiers, default and best stream choice, timing guesses and
// disposition names.
#include "libnxformat/nxformat.h"

#include <gtest/gtest.h>

#include <memory>

#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "tests/support/log_capture.h"

namespace {

// Frees a context that was allocated but not opened, so the fixture needs no TearDown.
struct ContextDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};

// Streams: 0 video (id 0x21), 1 audio, 2 audio (language eng), 3 video
// attached picture, 4 subtitle without codec; program 0 holds 1 and 3,
// group 0 holds 2 and 3.
class StreamSpec : public ::testing::Test {
protected:
    // Declared before s, whose initializer reads it: members are initialized in order of
    // declaration.
    std::unique_ptr<NXFormatContext, ContextDeleter> ctx{nxformat_alloc_context()};
    NXFormatContext *s = ctx.get();

    void SetUp() override
    {
        // Stream numbers follow the order of these calls, and the masks and indices in the tests
        // depend on it.
        add(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264)->id = 0x21;
        add(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC);
        nx_dict_set(&add(NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC)->metadata, "language", "eng", 0);
        add(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_PNG)->disposition = NX_DISPOSITION_ATTACHED_PIC;
        add(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_NONE);
        nx_new_program(s, 0);
        nx_program_add_stream(s, 0, 1);
        nx_program_add_stream(s, 0, 3);
        NXStreamGroup *g = nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
        // Differs from the group's index 0, so that g:0 and g:#5 show lookup by index and by id
        // apart.
        g->id = 5;
        nx_stream_group_add_stream(g, s->streams[2]);
        nx_stream_group_add_stream(g, s->streams[3]);
    }
    NXStream *add(NXMediaType type, NXCodecID id)
    {
        NXStream *st = nx_format_new_stream(s, nullptr);
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = id;
        if (type == NXMEDIA_TYPE_VIDEO) {
            st->codecpar->width = 16;
            st->codecpar->height = 16;
            st->codecpar->format = 0;
        } else if (type == NXMEDIA_TYPE_AUDIO) {
            st->codecpar->sample_rate = 48000;
            st->codecpar->ch_layout.nb_channels = 2;
            st->codecpar->format = 1;
        }
        return st;
    }
    // Which streams a specifier selects, as a bit mask, or the error.
    int selected(const char *spec)
    {
        // Bit i stands for stream i, so 0b01010 is streams 1 and 3. The first error ends the loop
        // and is returned in place of a mask, which with five streams is never negative.
        int mask = 0;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const int ret = nx_format_match_stream_specifier(s, s->streams[i], spec);
            if (ret < 0)
                return ret;
            if (ret)
                mask |= 1 << i;
        }
        return mask;
    }
};

} // namespace

TEST_F(StreamSpec, Selections)
{
    struct Case {
        const char *spec;
        int mask;
    };
    // "v" takes the attached picture, "V" leaves it out. A trailing number counts within what was
    // selected so far: "a:1" is the second audio stream, 2, and "p:0:1" the second stream of
    // program 0, 3. "i:33" is "#0x21" in decimal. An unknown program or stream id selects nothing
    // and is no error.
    const Case cases[] = {
        {"v", 0b01001},      {"V", 0b00001},       {"a", 0b00110},     {"a:1", 0b00100},
        {"v:0", 0b00001},    {"1", 0b00010},       {"s", 0b10000},     {"d", 0},
        {"p:0", 0b01010},    {"p:0:a", 0b00010},   {"p:0:1", 0b01000}, {"p:9", 0},
        {"#0x21", 0b00001},  {"i:33", 0b00001},    {"#7", 0},          {"m:language", 0b00100},
        {"m:language:eng", 0b00100},               {"m:language:fre", 0},
        {"u", 0b01111},      {"g:0", 0b01100},     {"g:#5", 0b01100},  {"g:i:5:1", 0b01000},
        {"a:m:language", 0b00100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(selected(c.spec), c.mask) << c.spec;
}

TEST_F(StreamSpec, MalformedSpecifiers)
{
    // Unlike the unknown program "p:9", the unknown groups "g:9" and "g:#0" are errors. A plain
    // index, an id and "u" must end the specifier, so "0:v", "#1:v" and "u:v" fail, as do stray
    // letters after a valid part, as in "vx" and "a:1x".
    const char *bad[] = {"0:v", "vx", "x", "g:#0", "g:9", "g:-1", "p:", "p:x", "#", "#1:v",
                         "u:v", "a:1x", "i:"};
    for (const char *spec : bad) {
        // A new capture for each specifier, so that the message of an earlier one cannot satisfy
        // the check.
        LogCapture log;
        EXPECT_EQ(selected(spec), NXERROR(EINVAL)) << spec;
        EXPECT_TRUE(log.contains(std::string("Invalid stream specifier: ") + spec + ".\n")) << spec;
    }
}

TEST_F(StreamSpec, DefaultAndBestStreams)
{
    EXPECT_EQ(nx_find_default_stream_index(s), 0);
    // Stream 3 is an attached picture already, so no ordinary video is left.
    s->streams[0]->disposition = NX_DISPOSITION_ATTACHED_PIC;
    EXPECT_EQ(nx_find_default_stream_index(s), 1) << "audio beats attached pictures";

    // Between equal audio streams the first wins, until the default disposition lifts stream 2.
    // Asking for stream 1 overrides that, and so does the related stream 3, whose program holds
    // audio stream 1 but not 2.
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0), 1);
    s->streams[2]->disposition = NX_DISPOSITION_DEFAULT;
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0), 2);
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_AUDIO, 1, -1, nullptr, 0), 1);
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_AUDIO, -1, 3, nullptr, 0), 1)
        << "the related stream's program first";
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_SUBTITLE, -1, 3, nullptr, 0), 4)
        << "then every stream";
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_DATA, -1, -1, nullptr, 0),
              NXERROR_STREAM_NOT_FOUND);
    // Asking for a decoder changes the outcome: the subtitle stream is found, but without a codec
    // it has no decoder, which gives a different error from a missing stream.
    const NXCodec *dec = nullptr;
    EXPECT_EQ(nx_find_best_stream(s, NXMEDIA_TYPE_SUBTITLE, -1, -1, &dec, 0),
              NXERROR_DECODER_NOT_FOUND);

    std::unique_ptr<NXFormatContext, ContextDeleter> empty(nxformat_alloc_context());
    EXPECT_EQ(nx_find_default_stream_index(empty.get()), -1);
}

TEST_F(StreamSpec, TimingGuesses)
{
    NXStream *st = s->streams[0];
    // The two rates disagree, and the average of 30 is the one expected back.
    st->r_frame_rate = NXRational{240, 1};
    st->avg_frame_rate = NXRational{30, 1};
    const NXRational fr = nx_guess_frame_rate(s, st, nullptr);
    EXPECT_EQ(fr.num, 30);
    EXPECT_EQ(fr.den, 1);

    // 0/1 counts as unset, so the codec's 4/6 is used, reduced to 2/3. The negative ratio set
    // further down is passed over in the same way.
    st->sample_aspect_ratio = NXRational{0, 1};
    st->codecpar->sample_aspect_ratio = NXRational{4, 6};
    NXRational sar = nx_guess_sample_aspect_ratio(s, st, nullptr);
    EXPECT_EQ(sar.num, 2);
    EXPECT_EQ(sar.den, 3);
    st->sample_aspect_ratio = NXRational{-1, 1};
    sar = nx_guess_sample_aspect_ratio(s, st, nullptr);
    EXPECT_EQ(sar.num, 2);

    EXPECT_EQ(kr_is_intra_only(NX_CODEC_ID_H264), 0);
    EXPECT_EQ(kr_is_intra_only(NX_CODEC_ID_PNG), 1);
    EXPECT_EQ(kr_is_intra_only(NX_CODEC_ID_DVD_SUBTITLE), 1);
    // An id that is not known counts as not intra-only rather than as an error.
    EXPECT_EQ(kr_is_intra_only(static_cast<NXCodecID>(0x7fffff)), 0);
}

TEST(Disposition, Names)
{
    // With bits 0 and 10 set, the lower one is named. -1 has bit 0 set as well, yet gives no name,
    // just as 0 does.
    EXPECT_STREQ(nx_disposition_to_string(1024 + 1), "default");
    EXPECT_STREQ(nx_disposition_to_string(NX_DISPOSITION_CAPTIONS), "captions");
    EXPECT_EQ(nx_disposition_to_string(0), nullptr);
    EXPECT_EQ(nx_disposition_to_string(-1), nullptr);
    EXPECT_EQ(nx_disposition_from_string("forced"), 64);
    EXPECT_EQ(nx_disposition_from_string("nope"), NXERROR(EINVAL));
}
