// The whole-command-line driver, the inputs' start-time and -isync steps,
// and the overwrite check of output files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "korvid_opt_fixture.h"
#include "krtools/korvid_sched.h"
#include "tests/support/log_capture.h"

namespace {

// A scheduler for the inputs the driver opens, and the inputs' release.
struct DriverRun {
    Scheduler *sch = scheduler_alloc();
    // Releases what a driver call left in the global lists. Each count goes back to zero along
    // with its array, so the next run starts with empty lists and no later loop walks freed
    // entries. The scheduler goes last, after the files and graphs opened with it.
    ~DriverRun()
    {
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        nx_freep(&input_files);
        nb_input_files = 0;
        // A failed output stays in the list for the run's clean-up.
        for (int i = 0; i < nb_output_files; i++)
            output_file_free(&output_files[i]);
        nx_freep(&output_files);
        nb_output_files = 0;
        for (int i = 0; i < nb_filter_graphs; i++)
            filter_graph_free(&filter_graphs[i]);
        nx_freep(&filter_graphs);
        nb_filter_graphs = 0;
        scheduler_free(&sch);
    }
};

// The option sits between an input and an output, yet neither is opened: the scheduler passed is
// null, and a log without "Error" shows that the absent in.mp4 was not tried.
TEST(KorvidOptDriver, InformationalOptionExitsBeforeFiles)
{
    SettingsGuard sg;
    LogCapture log;
    CommandLine cl({"-i", "in.mp4", "-hwaccels", "out.mp4"});
    testing::internal::CaptureStdout();
    const int ret = command_line_to_files(cl.argc(), cl.argv(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // NXERROR_EXIT marks a requested stop, which callers can tell from a real failure although
    // both end the run.
    EXPECT_EQ(ret, NXERROR_EXIT);
    EXPECT_EQ(out, "Hardware acceleration methods:\n\n");
    EXPECT_FALSE(log.contains("Error"));
    EXPECT_FALSE(log.contains("not built yet"));
}

TEST(KorvidOptDriver, StepFailuresAreNamed)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Each row fails at a different step or checks another message of the same failure. The two
    // rows with equal arguments look for the line naming the file and then for the summary line
    // carrying the error text.
    const Case cases[] = {
        {{"-nofoo", "1"}, "Error splitting the argument list: "},
        {{"-stats_period", "0", "out.mp4"}, "Error parsing global options: Invalid argument\n"},
        {{"-ss", "x", "-i", "in.mp4", "out.mp4"}, "Error parsing options for input file in.mp4.\n"},
        {{"-i", "in.mp4", "out.mp4"}, "Error opening input file in.mp4.\n"},
        {{"-i", "in.mp4", "out.mp4"}, "Error opening input files: No such file or directory\n"},
        {{"out.mp4"}, "Error opening output file out.mp4.\n"},
        {{"-filter_complex", "nullsrc", "out.mp4"},
         "Error : Filter not found: this build has no filter 'nullsrc'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Declared before the run so that it is destroyed after it: files and graphs are released
        // first, and only then are the options reset.
        SettingsGuard sg;
        DriverRun run;
        LogCapture log;
        CommandLine cl(c.args);
        EXPECT_LT(command_line_to_files(cl.argc(), cl.argv(), run.sch), 0);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(KorvidOptDriver, InputsOpenBeforeOutputs)
{
    SettingsGuard sg;
    DriverRun run;
    LogCapture log;
    // The output comes first on the command line, so the input's error, with no trace of output
    // set-up, proves that the order of opening does not follow the order of the arguments.
    CommandLine cl({"out.mp4", "-i", "in.mp4"});
    EXPECT_LT(command_line_to_files(cl.argc(), cl.argv(), run.sch), 0);
    EXPECT_TRUE(log.contains("Error opening input file in.mp4.\n"));
    EXPECT_FALSE(log.contains("output_file_setup"));
}

struct StartTimes : ::testing::Test {
    SettingsGuard sg;
    FakeInputs inputs;
    NXInputFormat discont{};
    StartTimes() { discont.flags = NXFMT_TS_DISCONT; }
};

TEST_F(StartTimes, CorrectedToEarliestStream)
{
    // In microseconds the streams start at 900000/90000 = 10000000, 9500/1000 = 9500000 and 1/1000
    // = 1000. With the last one discarded the earliest is 9500000, which is 500000 before the
    // container's 10000000. Were it counted, the correction would be -9999000.
    InputFile *f = inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 90000}, 900000},
                               {NXMEDIA_TYPE_AUDIO, {1, 1000}, 9500},
                               {NXMEDIA_TYPE_AUDIO, {1, 1000}, 1}});
    f->ctx->iformat = &discont;
    f->ctx->start_time = 10000000;
    f->input_ts_offset = 7;
    // A stream dropped by the user does not count.
    f->ctx->streams[2]->discard = NX_DISCARD_ALL;
    LogCapture log;
    input_start_times_correct();
    EXPECT_TRUE(log.contains("Correcting start time of Input #0 by -500000 us.\n"));
    EXPECT_EQ(f->start_time_effective, 9500000);
    // Without copyts the offset still comes from the container's start time, not the corrected
    // one, and the user's own offset of 7 is added on top.
    EXPECT_EQ(f->ts_offset, -10000000 + 7);
}

TEST_F(StartTimes, OffsetsFollowCopyts)
{
    struct Case {
        int copyts, start_at_zero;
        int64_t ss;
        int64_t ts_offset;
    };
    // The stream starts at 9500 ms against a container start of 10 s. Without copyts the offset
    // cancels the container start plus any seek position: -(10000000 + 1000000) = -11000000. With
    // copyts it is zero, unless start_at_zero is set, which subtracts the corrected start,
    // 9500000.
    const Case cases[] = {
        {0, 0, NX_NOPTS_VALUE, -10000000},
        {0, 0, 1000000, -11000000},
        {1, 0, NX_NOPTS_VALUE, 0},
        {1, 1, NX_NOPTS_VALUE, -9500000},
    };
    for (const Case &c : cases) {
        // A fresh set for each row, because the function walks the global input list and would
        // otherwise also adjust the inputs of earlier rows.
        FakeInputs in;
        InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 1000}, 9500}});
        f->ctx->iformat = &discont;
        f->ctx->start_time = 10000000;
        f->start_time = c.ss;
        copyts = c.copyts;
        start_at_zero = c.start_at_zero;
        input_start_times_correct();
        EXPECT_EQ(f->ts_offset, c.ts_offset) << c.copyts << c.start_at_zero << c.ss;
    }
}

// The stream starts a second before the container, but without NXFMT_TS_DISCONT no correction is
// made: the effective start is the container's own and the offset stays untouched.
TEST_F(StartTimes, OnlyFormatsWithDiscontinuities)
{
    InputFile *f = inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 1000}, 9000}});
    NXInputFormat plain{};
    f->ctx->iformat = &plain;
    f->ctx->start_time = 10000000;
    input_start_times_correct();
    EXPECT_EQ(f->start_time_effective, 10000000);
    EXPECT_EQ(f->ts_offset, 0);
}

TEST_F(StartTimes, NoQualifyingStreamLeavesStartAlone)
{
    // No start time is given, so the stream keeps NX_NOPTS_VALUE and cannot take part in the
    // search for the earliest.
    InputFile *f = inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 1000}}});
    f->ctx->iformat = &discont;
    f->ctx->start_time = 10000000;
    input_start_times_correct();
    EXPECT_EQ(f->start_time_effective, 10000000);
    EXPECT_EQ(f->ts_offset, 0);
}

TEST_F(StartTimes, SyncToReference)
{
    InputFile *a = inputs.add({});
    InputFile *b = inputs.add({});
    a->start_time_effective = 10000000;
    b->start_time_effective = 12000000;
    b->input_sync_ref = 0;
    b->ts_offset = 5;
    LogCapture log;
    EXPECT_EQ(input_sync_offsets_apply(), 0);
    // The gap between the effective starts, 12000000 - 10000000, is added to the offset of 5
    // already there instead of replacing it. The reference input itself does not move.
    EXPECT_EQ(b->ts_offset, 2000005);
    EXPECT_EQ(a->ts_offset, 0);
    EXPECT_TRUE(log.contains("Adjusted ts offset for Input #1 by 2000000 us to sync with Input #0.\n"));
}

// Here the effective starts are unset, so the wall-clock starts give the gap: 3000 - 1000 = 2000.
// The reference's start position of 500 is taken off and its user offset of 40 added, giving 1540.
TEST_F(StartTimes, SyncAddsStartPositionsAndReferenceOffset)
{
    InputFile *a = inputs.add({});
    InputFile *b = inputs.add({});
    a->ctx->start_time_realtime = 1000;
    b->ctx->start_time_realtime = 3000;
    a->start_time = 500;
    a->input_ts_offset = 40;
    b->input_sync_ref = 0;
    EXPECT_EQ(input_sync_offsets_apply(), 0);
    EXPECT_EQ(b->ts_offset, 2000 - 500 + 40);
}

// Two kinds of refusal: a bad reference or a bad option mix fails with EINVAL, while a chained
// reference or unknown start times only log a message and return 0. The blocks share both inputs,
// so each one sets up or restores the state it relies on.
TEST_F(StartTimes, SyncRefusals)
{
    InputFile *a = inputs.add({});
    InputFile *b = inputs.add({});
    a->start_time_effective = 0;
    b->start_time_effective = 0;
    {
        LogCapture log;
        b->input_sync_ref = 5;
        EXPECT_EQ(input_sync_offsets_apply(), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("-isync for input 1 references non-existent input 5.\n"));
    }
    {
        LogCapture log;
        b->input_sync_ref = 0;
        copyts = 1;
        EXPECT_EQ(input_sync_offsets_apply(), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(
            "Use of -isync requires that start_at_zero be set if copyts is set.\n"));
        // Left set, this would make the blocks below fail with EINVAL before they reach their own
        // checks.
        copyts = 0;
    }
    {
        LogCapture log;
        // The inputs now refer to each other, so the reference of input 0 is itself being resynced
        // and offers no fixed point to align to.
        a->input_sync_ref = 1;
        b->input_sync_ref = 0;
        b->ts_offset = 0;
        a->ts_offset = 0;
        EXPECT_EQ(input_sync_offsets_apply(), 0);
        EXPECT_TRUE(log.contains(
            "-isync for input 0 references a resynced input 1. Sync not set.\n"));
        EXPECT_EQ(a->ts_offset, 0);
    }
    {
        LogCapture log;
        // Input 0 must stop being a resynced input, or the chain check would answer before the
        // start times are looked at.
        a->input_sync_ref = -1;
        a->start_time_effective = NX_NOPTS_VALUE;
        EXPECT_EQ(input_sync_offsets_apply(), 0);
        EXPECT_TRUE(log.contains("Unable to identify start times for Inputs #1 and 0 both. No "
                                 "sync adjustment made.\n"));
    }
}

// A scratch folder holding an existing output file.
struct Overwrite : ::testing::Test {
    SettingsGuard sg;
    FakeInputs inputs;
    std::string dir;
    std::string file;
    Overwrite()
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/korvid_ow_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/out.mp4";
        FILE *f = fopen(file.c_str(), "w");
        fclose(f);
    }
    ~Overwrite() override
    {
        // rmdir removes only an empty folder, so the entries go first. In tests that make no link
        // this unlink simply fails, and its result is ignored.
        unlink((dir + "/link.mp4").c_str());
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(Overwrite, ExistingFileWithNoExitsQuietly)
{
    opt_n = 1;
    LogCapture log;
    EXPECT_EQ(output_overwrite_check(file.c_str()), NXERROR_EXIT);
    EXPECT_TRUE(log.contains("File '" + file + "' already exists. Exiting.\n"));
}

TEST_F(Overwrite, YesAndNoTogether)
{
    opt_y = opt_n = 1;
    // This message is checked on stderr itself, while the other refusals are read through
    // LogCapture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_overwrite_check(file.c_str()), NXERROR(EINVAL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error, both -y and -n supplied. Exiting.\n");
}

// With -n a path that does not exist is still accepted, since there is nothing to overwrite. It is
// cleared before -y is set, as the two together are an error.
TEST_F(Overwrite, NewFileOrYesIsAllowed)
{
    opt_n = 1;
    EXPECT_EQ(output_overwrite_check((dir + "/new.mp4").c_str()), 0);
    opt_n = 0;
    opt_y = 1;
    EXPECT_EQ(output_overwrite_check(file.c_str()), 0);
}

TEST_F(Overwrite, InputIsNeverTheOutput)
{
    // Permission to overwrite must not excuse writing onto an input.
    opt_y = 1;
    ASSERT_EQ(symlink(file.c_str(), (dir + "/link.mp4").c_str()), 0);
    inputs.add({}, "other.mp4");
    // Registered second, so the expected "Input #1" shows that the search goes past an input that
    // does not match.
    inputs.add({}, file.c_str());
    // One file under four names: plain, with a redundant "./", through a symbolic link and with
    // the file: prefix. Comparing the texts alone would catch just the first.
    const std::string spellings[] = {file, dir + "/./out.mp4", dir + "/link.mp4",
                                     "file:" + file};
    for (const std::string &out : spellings) {
        SCOPED_TRACE(out);
        LogCapture log;
        EXPECT_EQ(output_overwrite_check(out.c_str()), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Output " + out + " same as Input #1 - exiting\n"));
        EXPECT_TRUE(log.contains("Korvid cannot edit existing files in-place.\n"));
    }
}

TEST(KorvidOptDriver, ExistingOutputWithNoEndsTheRunQuietly)
{
    // Exercises the whole path with a stand-in output set-up that checks
    // the file the way output set-up does.
    SettingsGuard sg;
    char tmpl[] = "/tmp/korvid_ow_XXXXXX";
    const std::string path = std::string(mkdtemp(tmpl)) + "/out.mp4";
    fclose(fopen(path.c_str(), "w"));
    opt_n = 1;
    LogCapture log(NX_LOG_WARNING);
    CmdParseContext octx{};
    // argv points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> args = {"korvid", "-n", path};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    ASSERT_EQ(split_argv_into_groups(&octx, (int)argv.size(), argv.data(), korvid_options,
                                     korvid_groups, nb_korvid_groups),
              0);
    const int ret = open_group_files(&octx.groups[GROUP_OUTFILE], "output", nullptr,
                                     [](FileOptions *, const char *url, Scheduler *) {
                                         return output_overwrite_check(url);
                                     });
    parse_context_uninit(&octx);
    EXPECT_EQ(ret, NXERROR_EXIT);
    // The whole log is compared, not searched: a following "Error opening output file" line, as
    // other failures produce, would break the match.
    EXPECT_EQ(log.text(), "File '" + path + "' already exists. Exiting.\n");
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

} // namespace
