/*
 * Checks how a stream specifier is parsed into a StreamSpec and then tested against streams.
 * Parsing looks at the text alone; matching needs the file, so a missing program or group shows up
 * there, as a warning instead of an error. Options given per stream build on this pair: each value
 * is kept with its parsed specifier, and the last one that matches a stream wins. A parsed
 * StreamSpec can hold allocated strings and has to be cleared after use.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "krtools/cmdutils.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// Streams: 0 video (id 33, sized: usable), 1 audio (id 34, "eng",
// default), 2 video attached picture without size, 3 audio ("fre",
// default+forced, usable), 4 subtitle. Program 3 holds 1 and 3; stream
// group 0 has id 7 and holds 0 and 2.
struct SpecFile : ::testing::Test {
    NXFormatContext *fc = nullptr;

    // The context owns the stream. Indices follow the order of the calls in SetUp, which the
    // expected results depend on.
    NXStream *add(NXMediaType type, int id)
    {
        NXStream *st = nx_format_new_stream(fc, nullptr);
        st->codecpar->codec_type = type;
        st->id = id;
        return st;
    }
    void SetUp() override
    {
        fc = nxformat_alloc_context();
        ASSERT_NE(nullptr, fc);
        NXStream *v = add(NXMEDIA_TYPE_VIDEO, 33);
        v->codecpar->width = 64;
        v->codecpar->height = 48;
        v->codecpar->format = NX_PIX_FMT_YUV420P;
        NXStream *a = add(NXMEDIA_TYPE_AUDIO, 34);
        nx_dict_set(&a->metadata, "language", "eng", 0);
        a->disposition = NX_DISPOSITION_DEFAULT;
        NXStream *pic = add(NXMEDIA_TYPE_VIDEO, 35);
        pic->disposition = NX_DISPOSITION_ATTACHED_PIC;
        // No size and no pixel format, which keeps this stream out of "u".
        pic->codecpar->format = NX_PIX_FMT_NONE;
        NXStream *a2 = add(NXMEDIA_TYPE_AUDIO, 36);
        // Upper case here and lower case on stream 1 show that metadata keys match regardless of
        // case: "m:language" selects both.
        nx_dict_set(&a2->metadata, "LANGUAGE", "fre", 0);
        a2->disposition = NX_DISPOSITION_DEFAULT | NX_DISPOSITION_FORCED;
        a2->codecpar->sample_rate = 48000;
        nx_channel_layout_default(&a2->codecpar->ch_layout, 2);
        a2->codecpar->format = NX_SAMPLE_FMT_FLTP;
        add(NXMEDIA_TYPE_SUBTITLE, 37);

        ASSERT_NE(nullptr, nx_new_program(fc, 3));
        nx_program_add_stream(fc, 3, 1);
        nx_program_add_stream(fc, 3, 3);
        NXStreamGroup *g = nx_stream_group_create(fc, NX_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
        ASSERT_NE(nullptr, g);
        // The ID differs from the index 0, so a lookup by "g:#7" cannot pass by mistaking one for
        // the other.
        g->id = 7;
        ASSERT_EQ(0, nx_stream_group_add_stream(g, fc->streams[0]));
        ASSERT_EQ(0, nx_stream_group_add_stream(g, fc->streams[2]));
    }
    void TearDown() override { nx_format_free_context(fc); }

    // The indices of the streams that the specifier selects.
    std::vector<int> selected(const char *spec)
    {
        StreamSpec ss;
        // The 0 refuses text after the specifier; with 1 it would be returned as the remainder.
        EXPECT_EQ(0, stream_spec_parse(&ss, spec, 0, nullptr)) << spec;
        std::vector<int> out;
        for (unsigned i = 0; i < fc->nb_streams; i++)
            if (stream_spec_match(&ss, fc, fc->streams[i], nullptr))
                out.push_back(static_cast<int>(i));
        stream_spec_clear(&ss);
        return out;
    }
};

TEST_F(SpecFile, SelectsStreams)
{
    // An index counts the streams that pass the other parts, not those of the file: "v:1" counts
    // video streams 0 and 2 and gives 2, and "p:3:a:1" gives 3. "#0x21" is ID 33 in hex. Flags
    // joined by "+" must all be set, so stream 1 with default alone fails "default+forced". An
    // index past the end, as in "9", selects nothing without an error.
    struct Case {
        const char *spec;
        std::vector<int> streams;
    } cases[] = {
        {"", {0, 1, 2, 3, 4}},
        {"v", {0, 2}},
        {"v:1", {2}},
        {"1", {1}},
        {"V", {0}},
        {"a:1", {3}},
        {"p:3:a", {1, 3}},
        {"p:3:a:1", {3}},
        {"g:#7", {0, 2}},
        {"g:i:7", {0, 2}},
        {"g:0", {0, 2}},
        {"g:0:v:1", {2}},
        {"#0x21", {0}},
        {"i:33", {0}},
        {"m:language:eng", {1}},
        {"m:language", {1, 3}},
        {"disp:default", {1, 3}},
        {"disp:default+forced", {3}},
        {"a:disp:forced", {3}},
        {"u", {0, 3, 4}},
        {"s:0", {4}},
        {"9", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.streams, selected(c.spec)) << c.spec;
}

TEST_F(SpecFile, MissingProgramOrGroupWarnsAndMatchesNothing)
{
    struct Case {
        const char *spec;
        const char *warning;
    } cases[] = {
        {"p:4", "No program with ID 4 exists, stream specifier can never match\n"},
        {"g:#8", "No stream group with group ID 8 exists, stream specifier can never match\n"},
        {"g:5", "No stream group with group index 5 exists, stream specifier can never match\n"},
    };
    for (const Case &c : cases) {
        StreamSpec ss;
        ASSERT_EQ(0, stream_spec_parse(&ss, c.spec, 0, nullptr));
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(0u, stream_spec_match(&ss, fc, fc->streams[0], nullptr));
        EXPECT_EQ(c.warning, log.text());
        stream_spec_clear(&ss);
    }
}

TEST(StreamSpecParse, Errors)
{
    // "i:33:1" fails since a stream ID ends the specifier, and the report starts at the first
    // character not consumed, colon included. A bad number is reported with the text found in its
    // place, which may be empty.
    struct Case {
        const char *spec;
        const char *message;
    } cases[] = {
        {"a:v", "Stream type specified multiple times\n"},
        {"va", "Trailing garbage at the end of a stream specifier: va\n"},
        {"i:33:1", "Trailing garbage at the end of a stream specifier: :1\n"},
        {"p:1:g:2",
         "Cannot combine multiple program/group designators in a single stream specifier"},
        {"#1:p:1", "Trailing garbage at the end of a stream specifier: :p:1\n"},
        {"disp:default:disp:forced", "Multiple disposition specifiers\n"},
        {"g:x", "Expected stream group idx/ID, got: x\n"},
        {"p:", "Expected program ID, got: \n"},
        {"#", "Expected stream ID, got: \n"},
    };
    for (const Case &c : cases) {
        StreamSpec ss;
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(NXERROR(EINVAL), stream_spec_parse(&ss, c.spec, 0, nullptr)) << c.spec;
        EXPECT_EQ(c.message, log.text()) << c.spec;
        // A failed parse leaves a cleared record.
        EXPECT_EQ(nullptr, ss.meta_key);
        EXPECT_EQ(nullptr, ss.remainder);
    }

    StreamSpec ss;
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), stream_spec_parse(&ss, "disp:nonsense", 0, nullptr));
    EXPECT_TRUE(log.contains("Invalid disposition specifier\n"));
}

TEST(StreamSpecParse, FieldsAndRemainder)
{
    StreamSpec ss;
    ASSERT_EQ(0, stream_spec_parse(&ss, "i:33:1", 1, nullptr));
    // The text after the ID goes to the remainder without its colon.
    EXPECT_EQ(SPEC_LIST_STREAM_ID, ss.list_kind);
    EXPECT_EQ(33, ss.list_id);
    EXPECT_STREQ("1", ss.remainder);
    stream_spec_clear(&ss);

    ASSERT_EQ(0, stream_spec_parse(&ss, "m:title:a\\:b:rest", 1, nullptr));
    // The backslash keeps the first colon inside the value, giving "a:b"; the next plain colon
    // ends it.
    EXPECT_STREQ("title", ss.meta_key);
    EXPECT_STREQ("a:b", ss.meta_val);
    EXPECT_STREQ("rest", ss.remainder);
    stream_spec_clear(&ss);

    ASSERT_EQ(0, stream_spec_parse(&ss, "V:p:2:0x3", 0, nullptr));
    EXPECT_EQ(NXMEDIA_TYPE_VIDEO, ss.media_type);
    // Capital V is video plus this flag, which is why "V" leaves out the attached picture in
    // SelectsStreams.
    EXPECT_EQ(1, ss.no_attached_pics);
    EXPECT_EQ(SPEC_LIST_PROGRAM, ss.list_kind);
    EXPECT_EQ(2, ss.list_id);
    EXPECT_EQ(3, ss.idx);
    stream_spec_clear(&ss);
}

TEST_F(SpecFile, GroupSpecifiers)
{
    NXStreamGroup *g = fc->stream_groups[0];
    // A group is matched by the part that names it. Parts that narrow down streams, such as a
    // media type, "u" or a disposition, make the result 0 even when the group part fits.
    struct Case {
        const char *spec;
        unsigned match;
    } cases[] = {{"g:#7", 1}, {"g:i:8", 0}, {"g:0", 1}, {"g:1", 0}, {"v", 0}, {"g:0:u", 0},
                 {"g:0:disp:default", 0}};
    for (const Case &c : cases) {
        StreamSpec ss;
        ASSERT_EQ(0, stream_spec_parse(&ss, c.spec, 0, nullptr)) << c.spec;
        LogCapture log;
        EXPECT_EQ(c.match, stream_group_spec_match(&ss, fc, g, nullptr)) << c.spec;
        stream_spec_clear(&ss);
    }
}

// A per-stream string option with a canonical row listing alternatives.
const char *const codec_alts[] = {"c", "acodec", nullptr};
struct Lists {
    PerStreamOptionList codec;
    PerStreamOptionList rate;
};
const CmdOption list_options[] = {
    {.name = "codec", .type = OPT_TYPE_STRING,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_OUTPUT |
              CMDOPT_HAS_ALT,
     .u = {.off = offsetof(Lists, codec)}, .help = "codec", .argname = nullptr,
     .u1 = {.names_alt = codec_alts}},
    {.name = "ar", .type = OPT_TYPE_INT,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_OUTPUT,
     .u = {.off = offsetof(Lists, rate)}, .help = "rate", .argname = nullptr,
     .u1 = {.name_canon = nullptr}},
    {},
};

TEST_F(SpecFile, LastMatchingValueWinsWithWarning)
{
    Lists l{};
    // Order matters: stream 0 fits "codec", "codec:v" and "codec:0", and the last of these, mjpeg,
    // is used. Stream 4 fits just the plain "codec" and gets copy.
    for (const char *kv : {"codec=copy", "codec:v=h264", "codec:a=aac", "codec:0=mjpeg"}) {
        std::string s = kv;
        size_t eq = s.find('=');
        ASSERT_EQ(0, option_write_value(&l, &list_options[0], s.substr(0, eq).c_str(),
                                        s.substr(eq + 1).c_str(), list_options));
    }
    ASSERT_EQ(0, option_write_value(&l, &list_options[1], "ar:a", "44100", list_options));

    const char *codec = nullptr;
    {
        LogCapture log(NX_LOG_WARNING);
        stream_option_get_string(nullptr, &l.codec, fc, fc->streams[0], &codec);
        EXPECT_STREQ("mjpeg", codec);
        EXPECT_EQ("Multiple -codec/-c/-acodec options specified for stream 0, only the last "
                  "option '-codec:0 mjpeg' will be used.\n",
                  log.text());
    }
    stream_option_get_string(nullptr, &l.codec, fc, fc->streams[4], &codec);
    EXPECT_STREQ("copy", codec);
    EXPECT_STREQ("aac", option_list_value_for_type_letter(&l.codec, 'a'));
    // The plain "codec" entry applies to subtitles too, but this lookup wants a specifier for the
    // type letter itself, so it finds nothing.
    EXPECT_EQ(nullptr, option_list_value_for_type_letter(&l.codec, 's'));

    int rate = 7;
    stream_option_get_int(nullptr, &l.rate, fc, fc->streams[0], &rate);
    // Without a match the variable is left as it was, so callers set the default beforehand.
    EXPECT_EQ(7, rate);
    stream_option_get_int(nullptr, &l.rate, fc, fc->streams[3], &rate);
    EXPECT_EQ(44100, rate);

    for (PerStreamOptionList *list : {&l.codec, &l.rate}) {
        for (int i = 0; i < list->nb_opt; i++) {
            nx_free(list->opt[i].specifier);
            stream_spec_clear(&list->opt[i].stream_spec);
            // The codec values are allocated strings, while the rate values are plain ints, and
            // freeing u.str there would treat a number as a pointer.
            if (list == &l.codec)
                nx_free(list->opt[i].u.str);
        }
        nx_free(list->opt);
    }
}

TEST_F(SpecFile, CheckParsesMatchesAndClears)
{
    // Stream 1 is the first audio stream. Results are 1, 0 or an error code, so a caller that just
    // tests for nonzero would take a bad specifier for a match.
    EXPECT_EQ(1, stream_spec_check(fc, fc->streams[1], "a:0"));
    EXPECT_EQ(0, stream_spec_check(fc, fc->streams[1], "v"));
    LogCapture log;
    EXPECT_EQ(NXERROR(EINVAL), stream_spec_check(fc, fc->streams[1], "a:x"));
}

TEST(ViewSpecifier, Forms)
{
    struct Case {
        const char *text;
        int ret;
        ViewSpecKind kind;
        unsigned val;
        const char *rest;
    } cases[] = {
        {"view:all:x", 0, VIEW_SPEC_ALL, 0, ":x"},
        {"view:0x10", 0, VIEW_SPEC_ID, 16, ""},
        {"vidx:2]", 0, VIEW_SPEC_INDEX, 2, "]"},
        {"vpos:left", 0, VIEW_SPEC_POSITION, 1, ""},
        {"vpos:right:", 0, VIEW_SPEC_POSITION, 2, ":"},
        {"other", 0, VIEW_SPEC_NONE, 0, "other"},
        {"vpos:leftx", NXERROR(EINVAL), VIEW_SPEC_POSITION, 0, "vpos:leftx"},
        {"view:x", NXERROR(EINVAL), VIEW_SPEC_ID, 0, "view:x"},
    };
    for (const Case &c : cases) {
        // The cursor moves past the parsed part on success, leaving ":x" or "]" to the caller, and
        // stays put on failure. kind may be set even then, so it has to be read together with the
        // return value. Text that is no view specifier counts as success with kind VIEW_SPEC_NONE.
        ViewSpec vs{};
        const char *cursor = c.text;
        LogCapture log;
        EXPECT_EQ(c.ret, view_specifier_parse(&cursor, &vs)) << c.text;
        EXPECT_EQ(c.kind, vs.kind) << c.text;
        if (!c.ret) {
            EXPECT_EQ(c.val, vs.val) << c.text;
        }
        EXPECT_STREQ(c.rest, cursor) << c.text;
    }
    const char *cursor = "vpos:leftx";
    ViewSpec vs{};
    LogCapture log(NX_LOG_ERROR);
    view_specifier_parse(&cursor, &vs);
    EXPECT_EQ("Invalid view position: leftx\n", log.text());
}

} // namespace
