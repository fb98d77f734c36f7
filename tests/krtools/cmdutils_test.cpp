/*
 * Checks the command line parser in its two stages, against a small table of its own.
 * split_argv_into_groups sorts arguments into a global group and one group per file, storing keys
 * and values as text; option_group_parse then converts each value and writes it to a global, to a
 * field of a per-file record or to a handler. Unknown names and missing arguments surface in the
 * first stage, bad values and options on the wrong kind of file in the second. Some targets are
 * globals, so the fixture resets them around each test. The last tests cover growing arrays and
 * display rotation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "krtools/cmdutils.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// A per-file record and a table shaped like the transcoder's, small enough
// to read at a glance.
struct TestFileOptions {
    char *f;
    // Filled by two rows, "codec" and "c", which share this offset.
    PerStreamOptionList codec;
    PerStreamOptionList frames;
    PerStreamOptionList ts_scale;
    int64_t fs;
    int64_t itsoffset;
    float delay;
    char *graph;
};

int g_stdin = 1;
int g_y = 0;
char *g_topic = nullptr;
std::vector<std::string> g_handled;

int record_handler(void *, const char *key, const char *value)
{
    // A null value is spelled out, which keeps a missing argument apart from an empty one.
    g_handled.push_back(std::string(key) + "=" + (value ? value : "(none)"));
    return 0;
}

int failing_handler(void *, const char *, const char *)
{
    return NXERROR(EINVAL);
}

const char *const codec_alts[] = {"c", nullptr};

// Tests pick rows by position, test_options[1] for y and test_options[11] for graph, so a row
// inserted before these means changing those numbers. The flags decide how u is read:
// CMDOPT_OFFSET rows hold an offset into TestFileOptions, the others an address or a function. The
// null name in the last row ends the table.
const CmdOption test_options[] = {
    {.name = "h", .type = OPT_TYPE_FUNC, .flags = CMDOPT_EXIT,
     .u = {.func_arg = record_handler}, .help = "show help", .argname = "topic",
     .u1 = {.name_canon = nullptr}},
    {.name = "y", .type = OPT_TYPE_BOOL, .flags = 0, .u = {.dst_ptr = &g_y},
     .help = "overwrite output files", .argname = nullptr, .u1 = {.name_canon = nullptr}},
    {.name = "stdin", .type = OPT_TYPE_BOOL, .flags = 0, .u = {.dst_ptr = &g_stdin},
     .help = "enable stdin", .argname = nullptr, .u1 = {.name_canon = nullptr}},
    {.name = "f", .type = OPT_TYPE_STRING,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_INPUT | CMDOPT_OUTPUT,
     .u = {.off = offsetof(TestFileOptions, f)}, .help = "force format", .argname = "fmt",
     .u1 = {.name_canon = nullptr}},
    {.name = "codec", .type = OPT_TYPE_STRING,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_INPUT |
              CMDOPT_OUTPUT | CMDOPT_HAS_ALT,
     .u = {.off = offsetof(TestFileOptions, codec)}, .help = "codec name", .argname = "codec",
     .u1 = {.names_alt = codec_alts}},
    {.name = "c", .type = OPT_TYPE_STRING,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_INPUT |
              CMDOPT_OUTPUT | CMDOPT_HAS_CANON,
     .u = {.off = offsetof(TestFileOptions, codec)}, .help = "codec name", .argname = "codec",
     .u1 = {.name_canon = "codec"}},
    {.name = "frames", .type = OPT_TYPE_INT64,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_OUTPUT,
     .u = {.off = offsetof(TestFileOptions, frames)}, .help = "frame count",
     .argname = "number", .u1 = {.name_canon = nullptr}},
    {.name = "itsscale", .type = OPT_TYPE_DOUBLE,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_SPEC | CMDOPT_PER_STREAM | CMDOPT_INPUT,
     .u = {.off = offsetof(TestFileOptions, ts_scale)}, .help = "set the input ts scale",
     .argname = "scale", .u1 = {.name_canon = nullptr}},
    {.name = "fs", .type = OPT_TYPE_INT64, .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_OUTPUT,
     .u = {.off = offsetof(TestFileOptions, fs)}, .help = "set the limit file size in bytes",
     .argname = "limit_size", .u1 = {.name_canon = nullptr}},
    {.name = "itsoffset", .type = OPT_TYPE_TIME,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_INPUT,
     .u = {.off = offsetof(TestFileOptions, itsoffset)}, .help = "set the input ts offset",
     .argname = "time_off", .u1 = {.name_canon = nullptr}},
    {.name = "muxdelay", .type = OPT_TYPE_FLOAT,
     .flags = CMDOPT_PER_FILE | CMDOPT_OFFSET | CMDOPT_OUTPUT,
     .u = {.off = offsetof(TestFileOptions, delay)}, .help = "set the maximum demux-decode delay",
     .argname = "seconds", .u1 = {.name_canon = nullptr}},
    {.name = "graph", .type = OPT_TYPE_STRING, .flags = 0, .u = {.dst_ptr = &g_topic},
     .help = "a graph description", .argname = "graph_description",
     .u1 = {.name_canon = nullptr}},
    {.name = "hook", .type = OPT_TYPE_FUNC, .flags = CMDOPT_FUNC_ARG,
     .u = {.func_arg = record_handler}, .help = "call a handler", .argname = "value",
     .u1 = {.name_canon = nullptr}},
    {.name = "fail", .type = OPT_TYPE_FUNC, .flags = CMDOPT_FUNC_ARG,
     .u = {.func_arg = failing_handler}, .help = "always fails", .argname = "value",
     .u1 = {.name_canon = nullptr}},
    {.name = nullptr, .type = OPT_TYPE_FUNC, .flags = 0, .u = {.dst_ptr = nullptr},
     .help = nullptr, .argname = nullptr, .u1 = {.name_canon = nullptr}},
};

// The position of a kind is its index in ctx.groups: 0 for outputs, 1 for inputs. Output has no
// separator because a bare argument is its URL.
const CmdOptionGroupKind test_kinds[] = {
    {"output url", nullptr, CMDOPT_OUTPUT},
    {"input url", "i", CMDOPT_INPUT},
    {"loopback decoder", "dec", CMDOPT_DECODER},
};

// strings must be false for lists of numbers, whose u holds no pointer to free. The list is left
// empty, so a second call does no damage.
void free_list(PerStreamOptionList *l, bool strings)
{
    for (int i = 0; i < l->nb_opt; i++) {
        nx_free(l->opt[i].specifier);
        stream_spec_clear(&l->opt[i].stream_spec);
        if (strings)
            nx_free(l->opt[i].u.str);
    }
    nx_freep(&l->opt);
    l->nb_opt = 0;
}

struct CmdParse : ::testing::Test {
    CmdParseContext ctx{};
    TestFileOptions fo{};
    std::vector<std::string> storage;
    std::vector<char *> argv;

    void SetUp() override
    {
        g_stdin = 1;
        g_y = 0;
        g_handled.clear();
    }
    void TearDown() override
    {
        // Some tests release ctx themselves or do not split at all, so this has to work on an
        // emptied or zeroed context.
        parse_context_uninit(&ctx);
        nx_freep(&fo.f);
        nx_freep(&fo.graph);
        nx_freep(&g_topic);
        free_list(&fo.codec, true);
        free_list(&fo.frames, false);
        free_list(&fo.ts_scale, false);
    }
    // Runs the first stage on args. The program name is put in front and a null pointer behind, as
    // main gets them; the null is not counted. Pointers are gathered after the insertion, which
    // moves the strings, and stay good because storage is a member.
    int split(std::vector<std::string> args)
    {
        storage = std::move(args);
        storage.insert(storage.begin(), "korvid");
        argv.clear();
        for (auto &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return split_argv_into_groups(&ctx, static_cast<int>(storage.size()), argv.data(),
                                      test_options, test_kinds, 3);
    }
    const CmdOptionGroupList &kind(int k) const { return ctx.groups[k]; }
    std::vector<std::string> keys(const CmdOptionGroup &g) const
    {
        std::vector<std::string> out;
        for (int i = 0; i < g.nb_opts; i++)
            out.push_back(std::string(g.opts[i].key) + "=" + (g.opts[i].val ? g.opts[i].val : "(none)"));
        return out;
    }
};

TEST_F(CmdParse, SplitsIntoGlobalInputAndOutputGroups)
{
    // Options belong to the file named after them: f goes to in.mp4, codec:v to out.mp4. The key
    // keeps its specifier, and a switch without argument is stored as "1".
    ASSERT_EQ(0, split({"-f", "mov", "-i", "in.mp4", "-y", "-codec:v", "h264", "out.mp4"}));
    ASSERT_EQ(1, kind(1).nb_groups);
    ASSERT_EQ(1, kind(0).nb_groups);
    EXPECT_STREQ("in.mp4", kind(1).groups[0].arg);
    EXPECT_EQ(std::vector<std::string>{"f=mov"}, keys(kind(1).groups[0]));
    EXPECT_STREQ("out.mp4", kind(0).groups[0].arg);
    EXPECT_EQ(std::vector<std::string>{"codec:v=h264"}, keys(kind(0).groups[0]));
    // A global option between file groups still goes to the global group.
    EXPECT_EQ(std::vector<std::string>{"y=1"}, keys(ctx.global_opts));
    EXPECT_STREQ("", ctx.global_opts.arg);
    EXPECT_STREQ("global", ctx.global_opts.group_def->name);
}

TEST_F(CmdParse, OutputUrlForms)
{
    // Two dashes make the next argument a URL even when it looks like an
    // option; a lone dash is a URL too.
    ASSERT_EQ(0, split({"--", "-weird", "-"}));
    ASSERT_EQ(2, kind(0).nb_groups);
    EXPECT_STREQ("-weird", kind(0).groups[0].arg);
    EXPECT_STREQ("-", kind(0).groups[1].arg);
}

TEST_F(CmdParse, ExitRowTakesNextArgumentEvenWhenItLooksLikeAnOption)
{
    // -i is taken as the topic here and opens no input group. With nothing after -h the value is
    // null, and the handler still runs before NXERROR_EXIT is returned.
    ASSERT_EQ(0, split({"-h", "-i"}));
    EXPECT_EQ(std::vector<std::string>{"h=-i"}, keys(ctx.global_opts));
    EXPECT_EQ(0, kind(1).nb_groups);

    parse_context_uninit(&ctx);
    ASSERT_EQ(0, split({"-h"}));
    EXPECT_EQ(std::vector<std::string>{"h=(none)"}, keys(ctx.global_opts));
    EXPECT_EQ(NXERROR_EXIT, option_group_parse(nullptr, &ctx.global_opts, test_options));
    EXPECT_EQ(std::vector<std::string>{"h=(none)"}, g_handled);
}

TEST_F(CmdParse, KeyMatchesRowOnlyAtColonOrEnd)
{
    LogCapture log(NX_LOG_ERROR);
    // "codecx" only begins with "codec": it matches no row.
    EXPECT_EQ(NXERROR_OPTION_NOT_FOUND, split({"-codecx", "h264", "out.mp4"}));
    EXPECT_EQ("Unrecognized option 'codecx'.\n", log.text());
}

TEST_F(CmdParse, NegatedBoolean)
{
    // The name matches no row as it stands, so "no" is dropped and the boolean stdin is set to 0.
    // An unknown rest is reported under the full name, as with "nofoo". The split just stores the
    // option; applying the group changes g_stdin.
    ASSERT_EQ(0, split({"-nostdin"}));
    ASSERT_EQ(0, option_group_parse(nullptr, &ctx.global_opts, test_options));
    EXPECT_EQ(0, g_stdin);

    parse_context_uninit(&ctx);
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR_OPTION_NOT_FOUND, split({"-nofoo"}));
    EXPECT_EQ("Unrecognized option 'nofoo'.\n", log.text());
}

TEST_F(CmdParse, MissingArguments)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-f"}, "Missing argument for option 'f'.\n"},
        {{"-i"}, "Missing argument for option 'i'.\n"},
    };
    for (const Case &c : cases) {
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(NXERROR(EINVAL), split(c.args));
        EXPECT_EQ(c.message, log.text());
        parse_context_uninit(&ctx);
    }
}

TEST_F(CmdParse, TrailingOptionsWarnAndAreNeverApplied)
{
    LogCapture log(NX_LOG_WARNING);
    // No URL follows -f, so there is no file to give it to; the split still succeeds with a
    // warning, and the group of out.mp4 stays without it.
    ASSERT_EQ(0, split({"out.mp4", "-f", "mp4"}));
    EXPECT_EQ("Trailing option(s) found in the command: may be ignored.\n", log.text());
    ASSERT_EQ(1, kind(0).nb_groups);
    EXPECT_EQ(0, kind(0).groups[0].nb_opts);
}

TEST_F(CmdParse, InputOptionOnOutputFails)
{
    // The split lets this through; the row's direction is held against the group's when the group
    // is applied.
    ASSERT_EQ(0, split({"-i", "in.mp4", "-itsoffset", "1", "out.mp4"}));
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), option_group_parse(&fo, &kind(0).groups[0], test_options));
    EXPECT_EQ("Option itsoffset (set the input ts offset) cannot be applied to output url "
              "out.mp4 -- you are trying to apply an input option to an output file or vice "
              "versa. Move this option before the file it belongs to.\n",
              log.text());
}

TEST_F(CmdParse, AppliesTypedValues)
{
    // 1.5 seconds become 1500000 microseconds. The suffix in "1M" is decimal, 1000000 and not
    // 1048576.
    ASSERT_EQ(0, split({"-itsoffset", "1.5", "-i", "in", "-fs", "1M", "-muxdelay", "0.25",
                        "-frames:v", "12", "-c:a", "aac", "-codec:a", "opus", "out"}));
    ASSERT_EQ(0, option_group_parse(&fo, &kind(1).groups[0], test_options));
    EXPECT_EQ(1500000, fo.itsoffset);
    ASSERT_EQ(0, option_group_parse(&fo, &kind(0).groups[0], test_options));
    EXPECT_EQ(1000000, fo.fs);
    EXPECT_FLOAT_EQ(0.25f, fo.delay);

    ASSERT_EQ(1, fo.frames.nb_opt);
    EXPECT_EQ(OPT_TYPE_INT64, fo.frames.type);
    EXPECT_STREQ("v", fo.frames.opt[0].specifier);
    EXPECT_EQ(12, fo.frames.opt[0].u.i64);
    EXPECT_EQ(NXMEDIA_TYPE_VIDEO, fo.frames.opt[0].stream_spec.media_type);

    // "c" stores into the same list and names "codec" as its canonical row.
    ASSERT_EQ(2, fo.codec.nb_opt);
    // Both values for "a" are kept in order; choosing between them is left to the lookup per
    // stream.
    EXPECT_STREQ("aac", fo.codec.opt[0].u.str);
    EXPECT_STREQ("opus", fo.codec.opt[1].u.str);
    ASSERT_NE(nullptr, fo.codec.opt_canon);
    EXPECT_STREQ("codec", fo.codec.opt_canon->name);
    EXPECT_EQ(OPT_TYPE_STRING, fo.codec.type);
}

TEST_F(CmdParse, NumberErrors)
{
    // 3000000000 is above the int limit of 2147483647, which applies to booleans as well. "1.5" is
    // a valid number but not a whole one, so it gets another message than "12x".
    struct Case {
        const char *key;
        const char *value;
        const char *message;
    } cases[] = {
        {"frames", "1.5", "Expected int64 for frames but found 1.5\n"},
        {"frames", "12x", "Expected number for frames but found: 12x\n"},
        {"y", "3000000000",
         "The value for y was 3000000000 which is not within -2147483648.000000 - "
         "2147483647.000000\n"},
        {"itsoffset", "soon", "Invalid duration for option itsoffset: soon\n"},
        {"itsscale:", "1:2", "Expected number for itsscale: but found: 1:2\n"},
    };
    for (const Case &c : cases) {
        LogCapture log(NX_LOG_ERROR);
        const CmdOption *po = nullptr;
        // A row fits when its name begins the key, and the last fitting row wins: "frames" fits
        // "f" first and "frames" later, so stopping at the first would pick the wrong row.
        for (const CmdOption *o = test_options; o->name; o++)
            if (!strncmp(c.key, o->name, strlen(o->name)))
                po = o;
        ASSERT_NE(nullptr, po) << c.key;
        EXPECT_EQ(NXERROR(EINVAL), option_write_value(&fo, po, c.key, c.value, test_options))
            << c.key;
        EXPECT_EQ(c.message, log.text());
    }
}

TEST_F(CmdParse, LargestInt64IsKeptWithoutOverflow)
{
    // A double cannot hold 9223372036854775807 and rounds it to 2^63, one past the int64 range, so
    // a plain cast back would overflow.
    ASSERT_EQ(0, split({"-fs", "9223372036854775807", "out"}));
    ASSERT_EQ(0, option_group_parse(&fo, &kind(0).groups[0], test_options));
    EXPECT_EQ(INT64_MAX, fo.fs);
}

TEST_F(CmdParse, ValueFromFile)
{
    std::string path = ::testing::TempDir() + "cmdutils_graph.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("[0:v]null[out]", f);
    fclose(f);

    // The slash after the dash makes the argument a path, and the content of the file becomes the
    // value.
    ASSERT_EQ(0, split({"-/graph", path}));
    ASSERT_EQ(0, option_group_parse(nullptr, &ctx.global_opts, test_options));
    EXPECT_STREQ("[0:v]null[out]", g_topic);
    remove(path.c_str());

    LogCapture log(NX_LOG_ERROR);
    // A boolean takes no argument, so there is nothing a file could supply. The message names the
    // option without the slash.
    EXPECT_EQ(NXERROR(EINVAL), option_write_value(nullptr, &test_options[1], "/y", "x", test_options));
    EXPECT_EQ("Requested to load an argument from file for an option 'y' which does not take an "
              "argument\n",
              log.text());
    log.clear();
    EXPECT_EQ(NXERROR(EINVAL),
              option_write_value(nullptr, &test_options[11], "/graph", "/nonexistent/graph",
                                 test_options));
    EXPECT_TRUE(log.contains("Error reading the value for option 'graph' from file: "
                             "/nonexistent/graph\n"));
}

TEST_F(CmdParse, HandlerFailureIsReported)
{
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), option_parse_one(nullptr, "fail", "v", test_options));
    EXPECT_EQ("Failed to set value 'v' for option 'fail': Invalid argument\n", log.text());
}

TEST_F(CmdParse, ParseOneCountsConsumedArguments)
{
    // The result is the number of arguments used beyond the option itself: 0 for a boolean, 1 when
    // the value was taken. A loop over argv must skip that many.
    EXPECT_EQ(0, option_parse_one(nullptr, "y", nullptr, test_options));
    EXPECT_EQ(1, g_y);
    EXPECT_EQ(0, option_parse_one(nullptr, "nostdin", nullptr, test_options));
    EXPECT_EQ(0, g_stdin);
    EXPECT_EQ(1, option_parse_one(nullptr, "hook", "x", test_options));
    EXPECT_EQ(std::vector<std::string>{"hook=x"}, g_handled);

    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), option_parse_one(nullptr, "hook", nullptr, test_options));
    EXPECT_EQ("Missing argument for option 'hook'\n", log.text());
}

TEST_F(CmdParse, FindsOptionsEarly)
{
    // Filled by hand, without split, so the program name is included: positions run from 0 for
    // korvid to 7 for -nostdin.
    storage = {"korvid", "-f", "y", "-hook", "-x", "-", "-y", "-nostdin"};
    argv.clear();
    for (auto &s : storage)
        argv.push_back(s.data());
    int n = static_cast<int>(argv.size());
    // "y" after -f is its value, not the option.
    EXPECT_EQ(6, argv_find_option(n, argv.data(), test_options, "y"));
    EXPECT_EQ(7, argv_find_option(n, argv.data(), test_options, "stdin"));
    // -x is the value of -hook, so it is skipped. 0 can mean not found because index 0 is the
    // program name.
    EXPECT_EQ(0, argv_find_option(n, argv.data(), test_options, "x"));
    EXPECT_EQ(0, argv_find_option(n, argv.data(), test_options, "graph"));
}

TEST(CmdArrays, GrowZeroesAndRefusesHugeCounts)
{
    int *a = nullptr;
    int n = 0;
    // Growing from 3 to 5 keeps a[0] and zeroes the new part; asking for 2 afterwards changes
    // nothing, as the array does not shrink.
    ASSERT_EQ(0, array_grow_zeroed(&a, sizeof(*a), &n, 3));
    a[0] = 7;
    ASSERT_EQ(0, array_grow_zeroed(&a, sizeof(*a), &n, 5));
    EXPECT_EQ(5, n);
    EXPECT_EQ(7, a[0]);
    EXPECT_EQ(0, a[4]);
    ASSERT_EQ(0, array_grow_zeroed(&a, sizeof(*a), &n, 2));
    EXPECT_EQ(5, n);

    LogCapture log(NX_LOG_ERROR);
    // 536870911 elements of 4 bytes come to just under 2 GiB and are refused with ERANGE. The old
    // array stays valid and is freed below.
    EXPECT_EQ(NXERROR(ERANGE), array_grow_zeroed(&a, sizeof(*a), &n, INT32_MAX / 4));
    EXPECT_EQ("Array too big.\n", log.text());
    nx_free(a);

    int **ptrs = nullptr;
    int count = 0;
    // The array holds pointers, and the element is an allocation of its own, so both are freed.
    int *e = static_cast<int *>(array_append_new_element(sizeof(int), &ptrs, &count));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, count);
    EXPECT_EQ(e, ptrs[0]);
    EXPECT_EQ(0, *e);
    nx_free(e);
    nx_free(ptrs);
}

TEST(CmdRotation, DegreesFromDisplayMatrix)
{
    // Results are brought into one positive turn, so -90 becomes 270. -1.6 is 358.4 after that and
    // 358 once rounded. Being two degrees off a full turn draws no warning, 45 degrees does.
    struct Case {
        double angle;
        double expected;
        bool odd;
    } cases[] = {{0, 0, false},     {90, 90, false}, {-90, 270, false},
                 {180, 180, false}, {45, 45, true},  {-1.6, 358, false}};
    EXPECT_EQ(0, display_matrix_rotation_degrees(nullptr));
    for (const Case &c : cases) {
        int32_t m[9];
        nx_display_rotation_set(m, c.angle);
        LogCapture log(NX_LOG_WARNING);
        EXPECT_NEAR(c.expected, display_matrix_rotation_degrees(m), 1e-9) << c.angle;
        EXPECT_EQ(c.odd, log.text().rfind("Odd rotation angle.\n", 0) == 0) << c.angle;
    }
}

} // namespace
