/*
 * Checks what becomes of option names that belong to the codec and format libraries instead of the
 * program's own table. Such a name first lands in the global dictionaries pending_codec_opts and
 * pending_format_opts; splitting a command line moves them into the group of the file that
 * follows, and the group's codec options can then be narrowed to one stream by specifier and media
 * type. Preset files feed the same names in from text, but write straight into the group tied to
 * their FileOptions.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "krtools/cmdutils.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// Copies a dictionary into a sorted map, so that comparisons ignore the order of insertion. A key
// held twice would show up once, with the later value.
std::map<std::string, std::string> entries(const NXDictionary *d)
{
    std::map<std::string, std::string> out;
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(d, e));)
        out[e->key] = e->value;
    return out;
}

struct Passthrough : ::testing::Test {
    // The pending dictionaries are globals, and RefusalsAndUnknownNames expects a null one, which
    // entries left by an earlier test would break.
    void TearDown() override { options_uninit(); }
};

TEST_F(Passthrough, RoutesByOwningLibrary)
{
    // The key keeps its specifier and its spelling: "b:v" and "vb" are stored as given, and
    // matching them to streams is left to codec_options_for_stream.
    EXPECT_EQ(0, option_passthrough(nullptr, "b:v", "1M"));
    EXPECT_EQ(0, option_passthrough(nullptr, "vb", "2M"));
    EXPECT_EQ(0, option_passthrough(nullptr, "probesize", "4096"));
    {
        LogCapture log(NX_LOG_VERBOSE);
        EXPECT_EQ(0, option_passthrough(nullptr, "strict", "1"));
        EXPECT_EQ("Routing option strict to both codec and muxer layer\n", log.text());
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"b:v", "1M"}, {"vb", "2M"}, {"strict", "1"}}),
              entries(pending_codec_opts));
    EXPECT_EQ((std::map<std::string, std::string>{{"probesize", "4096"}, {"strict", "1"}}),
              entries(pending_format_opts));
}

TEST_F(Passthrough, FlagValuesWithSignAppend)
{
    // A value with a leading sign is joined to the stored one, and a plain value replaces it:
    // "bitexact", then "+global_header" gives "bitexact+global_header", then "low_delay" leaves
    // "low_delay" alone.
    ASSERT_EQ(0, option_passthrough(nullptr, "flags", "bitexact"));
    ASSERT_EQ(0, option_passthrough(nullptr, "flags", "+global_header"));
    EXPECT_EQ("bitexact+global_header", entries(pending_codec_opts)["flags"]);
    ASSERT_EQ(0, option_passthrough(nullptr, "flags", "low_delay"));
    EXPECT_EQ("low_delay", entries(pending_codec_opts)["flags"]);
}

TEST_F(Passthrough, RefusalsAndUnknownNames)
{
    LogCapture log(NX_LOG_ERROR);
    // The two failures have different codes: srcw is recognized but refused with EINVAL, while an
    // unknown name gives NXERROR_OPTION_NOT_FOUND. Neither may leave a codec entry behind.
    EXPECT_EQ(NXERROR(EINVAL), option_passthrough(nullptr, "srcw", "10"));
    EXPECT_EQ("Directly using pxscale dimensions/format options is not supported, please use the "
              "-s or -pix_fmt options\n",
              log.text());
    EXPECT_EQ(NXERROR_OPTION_NOT_FOUND, option_passthrough(nullptr, "no_such_option", "1"));
    EXPECT_EQ(nullptr, pending_codec_opts);
}

TEST_F(Passthrough, SplitMovesPendingIntoGroupAndRejectsRefusedValues)
{
    std::vector<std::string> args = {"korvid", "-threads:a", "3", "-probesize", "99", "out.mp4"};
    // argv holds pointers into the strings of args, so it has to be cleared and filled again once
    // args is assigned anew further down.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    CmdParseContext ctx;
    ASSERT_EQ(0, split_argv_into_groups(&ctx, static_cast<int>(args.size()), argv.data(),
                                        korvid_options, korvid_groups, nb_korvid_groups));
    ASSERT_EQ(1, ctx.groups[0].nb_groups);
    EXPECT_EQ((std::map<std::string, std::string>{{"threads:a", "3"}}),
              entries(ctx.groups[0].groups[0].codec_opts));
    EXPECT_EQ((std::map<std::string, std::string>{{"probesize", "99"}}),
              entries(ctx.groups[0].groups[0].format_opts));
    // The entries were moved, not copied; if they stayed pending they would also reach the next
    // file's group.
    EXPECT_EQ(nullptr, pending_codec_opts);
    parse_context_uninit(&ctx);

    args = {"korvid", "-i", "in.mp4", "-srcw", "10", "out.mp4"};
    argv.clear();
    for (auto &a : args)
        argv.push_back(a.data());
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), split_argv_into_groups(&ctx, static_cast<int>(args.size()),
                                                      argv.data(), korvid_options, korvid_groups,
                                                      nb_korvid_groups));
    EXPECT_TRUE(log.contains("Error parsing option 'srcw' with argument '10'.\n"));
    parse_context_uninit(&ctx);
}

TEST_F(Passthrough, KeysNeverReachTheLog)
{
    std::vector<std::string> args = {"korvid", "-decryption_key", "00112233", "-i", "in.mp4"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    CmdParseContext ctx;
    // Capturing down to debug level takes in the line that reports the matched option, where the
    // value would show. The group still has to receive the real value.
    LogCapture log(NX_LOG_DEBUG);
    ASSERT_EQ(0, split_argv_into_groups(&ctx, static_cast<int>(args.size()), argv.data(),
                                        korvid_options, korvid_groups, nb_korvid_groups));
    EXPECT_TRUE(log.contains(" matched as NXOption 'decryption_key' with argument '<redacted>'.\n"));
    EXPECT_FALSE(log.contains("00112233"));
    EXPECT_EQ((std::map<std::string, std::string>{{"decryption_key", "00112233"}}),
              entries(ctx.groups[1].groups[0].format_opts));
    parse_context_uninit(&ctx);

    // The check sees past a leading slash and a stream specifier, as in "/decryption_keys:0".
    // Containing "key" is not enough: force_key_frames stays readable.
    EXPECT_TRUE(option_value_is_secret("encryption_key"));
    EXPECT_TRUE(option_value_is_secret("/decryption_keys:0"));
    EXPECT_FALSE(option_value_is_secret("force_key_frames"));
    EXPECT_FALSE(option_value_is_secret("b"));
}

// An output file with a video and an audio stream.
struct StreamOptions : ::testing::Test {
    NXFormatContext *fc = nullptr;
    NXOutputFormat ofmt{};
    NXDictionary *opts = nullptr;

    void SetUp() override
    {
        fc = nxformat_alloc_context();
        ofmt.name = "test";
        fc->oformat = &ofmt;
        nx_format_new_stream(fc, nullptr)->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        nx_format_new_stream(fc, nullptr)->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
    }
    void TearDown() override
    {
        // Detached first, so that freeing the context does not touch ofmt, which is a member of
        // the fixture.
        fc->oformat = nullptr;
        nx_format_free_context(fc);
        nx_dict_free(&opts);
    }
    // Filters opts for one stream and returns the result as a map. A dictionary handed back
    // through used is the caller's to free.
    std::map<std::string, std::string> for_stream(int idx, const NXCodec *codec,
                                                  NXDictionary **used = nullptr)
    {
        NXDictionary *d = nullptr;
        EXPECT_EQ(0, codec_options_for_stream(opts, NX_CODEC_ID_NONE, fc, fc->streams[idx],
                                              codec, &d, used));
        auto out = entries(d);
        nx_dict_free(&d);
        return out;
    }
};

TEST_F(StreamOptions, SpecifiersAndMediaPrefixes)
{
    nx_dict_set(&opts, "vb", "2M", 0);
    nx_dict_set(&opts, "ab", "64k", 0);
    nx_dict_set(&opts, "threads:a", "3", 0);
    nx_dict_set(&opts, "strict:0", "1", 0);

    // With a codec, a name must be an encoding option of the stream's media
    // type; "vb" is kept as "b" for video only.
    NXCodec codec{};
    codec.name = "fake";
    NXDictionary *used = nullptr;
    // For stream 0, "threads:a" fails on its specifier and "ab" on its media type, which leaves
    // "vb" and "strict:0"; the specifier is cut off the stored key.
    EXPECT_EQ((std::map<std::string, std::string>{{"b", "2M"}, {"strict", "1"}}),
              for_stream(0, &codec, &used));
    // used records the names as they stood in opts, specifier included and with empty values, the
    // form in which options_remove takes a list of keys.
    EXPECT_EQ((std::map<std::string, std::string>{{"vb", ""}, {"strict:0", ""}}), entries(used));
    nx_dict_free(&used);
    EXPECT_EQ((std::map<std::string, std::string>{{"ab", "64k"}, {"threads", "3"}}),
              for_stream(1, &codec));

    // Without one, every name that the specifier admits is kept as it is.
    EXPECT_EQ((std::map<std::string, std::string>{{"vb", "2M"}, {"ab", "64k"}, {"strict", "1"}}),
              for_stream(0, nullptr));
}

TEST_F(StreamOptions, BadSpecifierFails)
{
    nx_dict_set(&opts, "b:x:y", "1", 0);
    NXDictionary *d = nullptr;
    LogCapture log;
    EXPECT_EQ(NXERROR(EINVAL),
              codec_options_for_stream(opts, NX_CODEC_ID_NONE, fc, fc->streams[0], nullptr, &d,
                                       nullptr));
    EXPECT_EQ(nullptr, d);

    NXDictionary **per_stream = nullptr;
    EXPECT_EQ(NXERROR(EINVAL), find_stream_info_options(fc, opts, &per_stream));
    EXPECT_EQ(nullptr, per_stream);
}

TEST_F(StreamOptions, PerStreamDictionariesForProbing)
{
    nx_dict_set(&opts, "threads:v", "2", 0);
    NXDictionary **per_stream = nullptr;
    ASSERT_EQ(0, find_stream_info_options(fc, opts, &per_stream));
    ASSERT_NE(nullptr, per_stream);
    EXPECT_EQ((std::map<std::string, std::string>{{"threads", "2"}}), entries(per_stream[0]));
    // A stream without matching options gets a null dictionary, not an empty one.
    EXPECT_EQ(nullptr, per_stream[1]);
    // There is one slot per stream; the dictionaries are freed before the array that holds them.
    for (unsigned i = 0; i < fc->nb_streams; i++)
        nx_dict_free(&per_stream[i]);
    nx_free(per_stream);
}

TEST(OptionDictionaries, RemoveAndCheckAllUsed)
{
    NXDictionary *a = nullptr;
    NXDictionary *b = nullptr;
    nx_dict_set(&a, "b", "1", 0);
    nx_dict_set(&a, "Threads", "2", 0);
    nx_dict_set(&b, "b", "", 0);
    nx_dict_set(&b, "threads", "", 0);
    // Keys are compared with case respected: "b" goes, but "threads" does not remove "Threads".
    // The values in b play no part.
    options_remove(&a, b);
    EXPECT_EQ((std::map<std::string, std::string>{{"Threads", "2"}}), entries(a));
    {
        LogCapture log(NX_LOG_FATAL);
        EXPECT_EQ(NXERROR_OPTION_NOT_FOUND, options_check_all_used(a));
        EXPECT_EQ("Option Threads not found.\n", log.text());
    }
    // Setting a null value deletes the entry, and an empty dictionary passes the check.
    nx_dict_set(&a, "Threads", nullptr, 0);
    EXPECT_EQ(0, options_check_all_used(a));
    nx_dict_free(&a);
    nx_dict_free(&b);
}

// Preset files in a folder of their own, applied to an output group.
struct Presets : ::testing::Test {
    std::string dir;
    CmdOptionGroup group{};
    FileOptions o{};

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/krpreset_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        file_options_init(&o, &group);
    }
    void TearDown() override
    {
        file_options_free(&o);
        nx_dict_free(&group.codec_opts);
        nx_dict_free(&group.format_opts);
        // rmdir needs an empty directory. A file written twice is listed twice, and the second
        // unlink fails without harm.
        for (const std::string &f : written)
            unlink(f.c_str());
        rmdir(dir.c_str());
        // The environment is shared by the whole process and would steer preset searches in later
        // tests.
        unsetenv("KORVID_DATADIR");
    }
    std::vector<std::string> written;
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path) << text;
        written.push_back(path);
        return path;
    }
};

TEST_F(Presets, LinesSetTableAndLibraryOptions)
{
    // Covers a comment, an empty line and a CRLF ending, whose carriage return must not become
    // part of the value "3".
    std::string p = write("a.krpreset",
                          "# comment\n\nvcodec=libfoo\nf=mp4\nthreads=3\r\nprobesize=512\n");
    ASSERT_EQ(0, option_preset(&o, "fpre", p.c_str()));
    ASSERT_EQ(1, o.codec.nb_opt);
    EXPECT_STREQ("v", o.codec.opt[0].specifier);
    EXPECT_STREQ("libfoo", o.codec.opt[0].u.str);
    EXPECT_STREQ("mp4", o.f);
    // Library options reach the group rather than the split's pending set.
    EXPECT_EQ((std::map<std::string, std::string>{{"threads", "3"}}), entries(group.codec_opts));
    EXPECT_EQ((std::map<std::string, std::string>{{"probesize", "512"}}),
              entries(group.format_opts));
    EXPECT_EQ(nullptr, pending_codec_opts);
    EXPECT_EQ(0, o.preset_depth);
}

TEST_F(Presets, Errors)
{
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"novalue\n", ": Invalid syntax: 'novalue'\n"},
        {"no_such_thing=1\n",
         ": Invalid option or argument: 'no_such_thing=1', parsed as 'no_such_thing' = '1'\n"},
    };
    for (const Case &c : cases) {
        std::string p = write("bad.krpreset", c.text);
        LogCapture log(NX_LOG_FATAL);
        EXPECT_EQ(NXERROR(EINVAL), option_preset(&o, "fpre", p.c_str()));
        EXPECT_TRUE(log.contains(p + c.message)) << log.text();
        // The depth must come back to 0 on errors too, or repeated failures would use up the
        // nesting limit for good presets.
        EXPECT_EQ(0, o.preset_depth);
    }

    LogCapture log(NX_LOG_FATAL);
    EXPECT_EQ(NXERROR(ENOENT), option_preset(&o, "fpre", (dir + "/missing").c_str()));
    EXPECT_EQ("File for preset '" + dir + "/missing' not found\n", log.text());
    log.clear();
    EXPECT_EQ(NXERROR(ENOENT), option_preset(&o, "vpre", "libx264-lossless_fast"));
    EXPECT_EQ("Please use -preset <speed> -qp 0\n", log.text());
}

TEST_F(Presets, NestingDepth)
{
    // Three files may nest; a fourth is refused.
    std::string d = write("d.krpreset", "f=webm\n");
    // Written from the innermost outwards, as each file names the path of the next.
    std::string c = write("c.krpreset", "fpre=" + d + "\n");
    std::string b = write("b.krpreset", "fpre=" + c + "\n");
    std::string a = write("a.krpreset", "fpre=" + b + "\n");
    // b, c and d make three levels and set f; starting at a makes d the fourth, which is refused.
    ASSERT_EQ(0, option_preset(&o, "fpre", b.c_str()));
    EXPECT_STREQ("webm", o.f);

    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(NXERROR(EINVAL), option_preset(&o, "fpre", a.c_str()));
    EXPECT_TRUE(log.contains("too deep recursion\n"));
    EXPECT_EQ(0, o.preset_depth);
}

TEST_F(Presets, SearchedByNameAndCodec)
{
    // The codec name and a dash start the file name, so "fast" is found here together with libbar
    // but not without a codec.
    write("libbar-fast.krpreset", "f=mov\n");
    setenv("KORVID_DATADIR", dir.c_str(), 1);
    ASSERT_EQ(1, option_parse_one(&o, "codec:v", "libbar", korvid_options));
    ASSERT_EQ(0, option_preset(&o, "vpre", "fast"));
    EXPECT_STREQ("mov", o.f);

    char path[1000];
    FILE *f = preset_file_open(path, "fast", 0, "libbar");
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_EQ(dir + "/libbar-fast.krpreset", path);
    EXPECT_EQ(nullptr, preset_file_open(path, "fast", 0, nullptr));
}

} // namespace
