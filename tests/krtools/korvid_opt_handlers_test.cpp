// Option handlers: dictionary entries, renamed keys, global settings, the
// frame-rate mode parser and the codec lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>

#include "korvid_opt_fixture.h"
#include "libnxcodec/codec.h"
#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

// Returns the value as a std::string so that a mismatch prints as text. A key that is not in the
// dictionary comes back as "<absent>", which keeps the null entry from being dereferenced and
// still makes the comparison fail readably.
std::string dict_value(const NXDictionary *d, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<absent>";
}

// The argument is split at its colon, so "0:33" becomes key "0" and value "33". In the long case
// the colon is the 17th character, beyond the part that is looked at, and the call fails as if
// there were no colon.
TEST(KorvidOptHandlers, StreamIdNeedsIndexAndValue)
{
    LogCapture log;
    FileTarget t;
    EXPECT_EQ(option_streamid(&t.o, "streamid", "0:33"), 0);
    EXPECT_EQ(dict_value(t.o.stream_ids, "0"), "33");
    // Only the first 15 characters are looked at.
    EXPECT_EQ(option_streamid(&t.o, "streamid", "1234567890123456:1"), NXERROR(EINVAL));
    // With no colon there is no value part. The message quotes the whole argument and the option
    // name it was given.
    EXPECT_EQ(option_streamid(&t.o, "streamid", "5"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Invalid value '5' for option 'streamid', required syntax is 'index:value'\n"));
}

struct CodecDictCase {
    // option_bitrate and option_profile share this signature, which lets one test body drive both.
    // The first argument is the per-file record, passed as void *.
    int (*handler)(void *, const char *, const char *);
    const char *key;
    // Key expected in the group's codec_opts after the handler has rewritten the option name.
    const char *stored_as;
    // Null means that the word "ambiguous" must not turn up in the log.
    const char *warning;
};

class KorvidOptCodecDict : public ::testing::TestWithParam<CodecDictCase> {};

// A fresh FileTarget per case makes the count of 1 meaningful: the value must not be stored twice,
// for example under both "b" and "b:v".
TEST_P(KorvidOptCodecDict, SetsGroupCodecOption)
{
    const CodecDictCase &c = GetParam();
    LogCapture log;
    FileTarget t;
    EXPECT_EQ(c.handler(&t.o, c.key, "128k"), 0);
    EXPECT_EQ(nx_dict_count(t.group.codec_opts), 1);
    EXPECT_EQ(dict_value(t.group.codec_opts, c.stored_as), "128k");
    if (c.warning) {
        EXPECT_TRUE(log.contains(c.warning));
    } else {
        EXPECT_EQ(log.text().find("ambiguous"), std::string::npos);
    }
}

// A bare "b" or "profile" falls back to video with a warning, and "ab" is rewritten to "b:a"
// silently. Names that already carry a specifier pass through unchanged, down to the stream number
// in "b:v:1".
INSTANTIATE_TEST_SUITE_P(
    Keys, KorvidOptCodecDict,
    ::testing::Values(
        CodecDictCase{option_bitrate, "b", "b:v", "Please use -b:a or -b:v, -b is ambiguous\n"},
        CodecDictCase{option_bitrate, "ab", "b:a", nullptr},
        CodecDictCase{option_bitrate, "b:a", "b:a", nullptr},
        CodecDictCase{option_bitrate, "b:v:1", "b:v:1", nullptr},
        CodecDictCase{option_profile, "profile", "profile:v",
                      "Please use -profile:a or -profile:v, -profile is ambiguous\n"},
        CodecDictCase{option_profile, "profile:a", "profile:a", nullptr}),
    nxtest::NameFrom<&CodecDictCase::key>{});

// One option feeds two places: the metadata list of the file and the codec dictionary of its
// group. Dropping either store would break one of the two checks below.
TEST(KorvidOptHandlers, TimecodeSetsMetadataAndGopTimecode)
{
    SettingsGuard sg;
    FileTarget t;
    EXPECT_EQ(option_timecode(&t.o, "timecode", "01:02:03:04"), 0);
    // string_entries joins specifier and value with '=', so this reads as specifier "g" holding
    // "timecode=01:02:03:04".
    EXPECT_EQ(string_entries(t.o.metadata),
              (std::vector<std::string>{"g=timecode=01:02:03:04"}));
    EXPECT_EQ(dict_value(t.group.codec_opts, "gop_timecode"), "01:02:03:04");
}

TEST(KorvidOptHandlers, TimestampBecomesCreationTime)
{
    SettingsGuard sg;
    LogCapture log;
    FileTarget t;
    EXPECT_EQ(option_timestamp(&t.o, "timestamp", "2021-03-04 05:06:07Z"), 0);
    // Nothing stands before the first '=', so the entry has an empty specifier. The date is
    // reformatted on the way: the space becomes 'T' and the trailing 'Z' becomes "+0000".
    EXPECT_EQ(string_entries(t.o.metadata),
              (std::vector<std::string>{"=creation_time=2021-03-04T05:06:07+0000"}));
    EXPECT_TRUE(log.contains(
        "timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
}

TEST(KorvidOptHandlers, AttachAndFilterComplexCollectCopies)
{
    FileTarget t;
    std::string name = "font.ttf";
    EXPECT_EQ(option_attach(&t.o, "attach", name.c_str()), 0);
    // Changes the caller's buffer after the call. Had the handler kept the pointer instead of a
    // copy, the stored name would now read "Xont.ttf".
    name[0] = 'X';
    ASSERT_EQ(t.o.nb_attachments, 1);
    EXPECT_STREQ(t.o.attachments[0], "font.ttf");

    // Value initialisation gives a zero count and a null array, the empty state from which the
    // handler grows the list.
    GlobalOptions go{};
    EXPECT_EQ(option_filter_complex(&go, "filter_complex", "[0:v]null[out]"), 0);
    // A different option name reaches the same list, and the new graph goes after the first one,
    // so call order is kept.
    EXPECT_EQ(option_filter_complex(&go, "nxflt", "anullsrc"), 0);
    ASSERT_EQ(go.nb_filtergraphs, 2);
    EXPECT_STREQ(go.filtergraphs[0], "[0:v]null[out]");
    EXPECT_STREQ(go.filtergraphs[1], "anullsrc");
    // The strings and the array that holds them are separate allocations. The strings go first,
    // because their pointers are lost once the array is freed.
    for (int i = 0; i < go.nb_filtergraphs; i++)
        nx_free(go.filtergraphs[i]);
    nx_free(go.filtergraphs);
}

TEST(KorvidOptHandlers, FilterComplexScriptReadsTheFile)
{
    LogCapture log;
    char path[] = "/tmp/korvid_fcs_XXXXXX";
    // mkstemp writes the real name over the X characters, which is why path is a writable array
    // and not a pointer to a literal.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs("[0:a]anull", f);
    // Closing flushes the buffered text and closes fd as well. Without it the handler could open
    // the file while it is still empty.
    fclose(f);

    GlobalOptions go{};
    EXPECT_EQ(option_filter_complex_script(&go, "filter_complex_script", path), 0);
    ASSERT_EQ(go.nb_filtergraphs, 1);
    EXPECT_STREQ(go.filtergraphs[0], "[0:a]anull");
    EXPECT_TRUE(log.contains(std::string("-filter_complex_script is deprecated, use "
                                         "-/filter_complex ") +
                             path + " instead\n"));
    // With the file gone the second call must fail on reading. The count checked afterwards stays
    // at 1, so a failed read adds no empty graph.
    remove(path);
    EXPECT_EQ(option_filter_complex_script(&go, "filter_complex_script", path),
              NXERROR(EINVAL));
    EXPECT_EQ(go.nb_filtergraphs, 1);
    nx_free(go.filtergraphs[0]);
    nx_free(go.filtergraphs);
}

TEST(KorvidOptHandlers, AbortOnFlags)
{
    SettingsGuard sg;
    // '+' joins names, so this one call sets both flags.
    EXPECT_EQ(option_abort_on(nullptr, "abort_on", "empty_output+empty_output_stream"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    // A leading '-' edits the current set: it clears the named flag and leaves the other one
    // standing.
    EXPECT_EQ(option_abort_on(nullptr, "abort_on", "-empty_output"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    // A name without a sign replaces the whole set, so the stream flag that was still on
    // disappears here.
    EXPECT_EQ(option_abort_on(nullptr, "abort_on", "empty_output"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT);
    // Checks the sign alone, so the exact error code of the flag parser may change without
    // breaking this test.
    EXPECT_LT(option_abort_on(nullptr, "abort_on", "nonsense"), 0);
}

TEST(KorvidOptHandlers, StatsPeriodMustBePositive)
{
    SettingsGuard sg;
    LogCapture log;
    // Zero is the boundary case: the period has to be greater than zero, not merely non-negative.
    EXPECT_EQ(option_stats_period(nullptr, "stats_period", "0"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("stats_period 0 must be positive.\n"));
    // The period is held in microseconds, so this is half a second. The refused 0 must not have
    // overwritten it.
    EXPECT_EQ(stats_period, 500000);
    EXPECT_EQ(option_stats_period(nullptr, "stats_period", "2.5"), 0);
    // 2.5 seconds times 1000000 gives 2500000 microseconds.
    EXPECT_EQ(stats_period, 2500000);
    EXPECT_TRUE(log.contains("korvid stats and -progress period set to 2.5.\n"));
}

TEST(KorvidOptHandlers, DeprecatedOptionsOnlyWarn)
{
    LogCapture log;
    // Context and value are both null here, so the handler has to manage with the option name,
    // which it puts in the warning.
    EXPECT_EQ(option_deprecated_noop(nullptr, "qphist", nullptr), 0);
    EXPECT_EQ(option_adrift_threshold(nullptr, "adrift_threshold", "3"), 0);
    EXPECT_TRUE(log.contains("Option -qphist is deprecated and has no effect\n"));
    EXPECT_TRUE(log.contains("Option -adrift_threshold is deprecated and has no effect\n"));
}

TEST(KorvidOptHandlers, StringSettingsAreCopies)
{
    std::string v = "vs.log";
    EXPECT_EQ(option_vstats_file(nullptr, "vstats_file", v.c_str()), 0);
    v[0] = 'X';
    EXPECT_STREQ(vstats_filename, "vs.log");
    // Replaces the name set above with a generated one that contains the time of day.
    EXPECT_EQ(option_vstats(nullptr, "vstats", nullptr), 0);
    // The digits depend on the clock, so the test checks the fixed prefix and the total length: 7
    // for "vstats_", 6 digits and 4 for ".log" make 17.
    EXPECT_EQ(strncmp(vstats_filename, "vstats_", 7), 0);
    EXPECT_EQ(strlen(vstats_filename), strlen("vstats_HHMMSS.log"));
    // No SettingsGuard is held in this test, so it releases the global strings itself to keep them
    // from reaching later tests.
    nx_freep(&vstats_filename);

    EXPECT_EQ(option_filter_threads(nullptr, "filter_threads", "4"), 0);
    // The thread count is kept as text, hence the string comparison.
    EXPECT_STREQ(filter_nbthreads, "4");
    nx_freep(&filter_nbthreads);
}

TEST(KorvidOptHandlers, ProgressOpensItsOutput)
{
    LogCapture log;
    // The directory does not exist, so opening fails with ENOENT. The global output must stay
    // null, or later code would write to an output that was not opened.
    EXPECT_EQ(option_progress(nullptr, "progress", "/nonexistent-dir/progress.txt"),
              NXERROR(ENOENT));
    EXPECT_TRUE(log.contains(
        "Failed to open progress URL \"/nonexistent-dir/progress.txt\": "));
    EXPECT_EQ(progress_nxio, nullptr);

    char path[] = "/tmp/korvid_progress_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used for its unique name alone. The handler opens the path by itself, so this
    // descriptor is closed first.
    close(fd);
    EXPECT_EQ(option_progress(nullptr, "progress", path), 0);
    EXPECT_NE(progress_nxio, nullptr);
    // The output is a global that would outlive the test, so it is closed here, before its file is
    // removed.
    nxio_closep(&progress_nxio);
    remove(path);
}

TEST(KorvidOptHandlers, GlobalRowsReachTheirTargets)
{
    SettingsGuard sg;
    Scheduler *sch = scheduler_alloc();
    ASSERT_NE(sch, nullptr);
    GlobalOptions go{};
    // "-sdp_file" has its value stored in the scheduler, reached through this pointer, so it must
    // be set before the options are applied.
    go.sch = sch;
    CommandLine cl({"-sdp_file", "s.sdp", "-copyts", "-nostdin", "-dts_delta_threshold", "3",
                    "-filter_complex", "[0:v]null", "out.mp4"});
    ASSERT_EQ(cl.split(), 0);
    // Applies the global group alone. "out.mp4" is there to complete the command line and its own
    // group is not parsed.
    EXPECT_EQ(option_group_parse(&go, &cl.octx.global_opts, korvid_options), 0);
    EXPECT_STREQ(sch->sdp_file_name, "s.sdp");
    EXPECT_EQ(copyts, 1);
    // "-nostdin" is the "no" form of a boolean row, so it stores 0 in opt_stdin.
    EXPECT_EQ(opt_stdin, 0);
    EXPECT_FLOAT_EQ(dts_delta_threshold, 3);
    ASSERT_EQ(go.nb_filtergraphs, 1);
    EXPECT_STREQ(go.filtergraphs[0], "[0:v]null");
    nx_free(go.filtergraphs[0]);
    nx_free(go.filtergraphs);
    scheduler_free(&sch);
    // Puts the shared threshold back to 10, so tests that run later do not see the 3 set above.
    dts_delta_threshold = 10;
}

TEST(KorvidOptHandlers, HardwareDeviceListEndsTheRun)
{
    testing::internal::CaptureStdout();
    // "list" is a request for information. The handler prints and returns NXERROR_EXIT, so the
    // caller stops instead of going on to transcode.
    EXPECT_EQ(option_init_hw_device(nullptr, "init_hw_device", "list"), NXERROR_EXIT);
    // The comparison is exact: the heading and a blank line, with no device type named after them.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Supported hardware device types:\n\n");
}

TEST(KorvidOptHandlers, FilterDeviceMustExist)
{
    LogCapture log;
    EXPECT_EQ(option_filter_hw_device(nullptr, "filter_hw_device", "gpu0"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid filter device gpu0.\n"));
    EXPECT_EQ(filter_hw_device, nullptr);
}

// Frame-rate modes: per-stream values and the global -vsync rules.
struct FpsModeCase {
    const char *text;
    // Nonzero selects the rules of the global -vsync option, which also accepts numbers.
    int is_global;
    // Mode in place before the call. It differs from the result where a change is expected, so a
    // stored value can be told from one left alone.
    int start;
    int ret;
    int result;
    // Null means the log is not checked, not that it has to be empty.
    const char *message;
};

class KorvidOptFpsMode : public ::testing::TestWithParam<FpsModeCase> {};

TEST_P(KorvidOptFpsMode, Parses)
{
    const FpsModeCase &c = GetParam();
    LogCapture log;
    int mode = c.start;
    // 1 and 2 are the file and stream numbers, which come back as "#1:2" in the error text.
    EXPECT_EQ(fps_mode_parse(c.text, &mode, 1, 2, c.is_global), c.ret);
    EXPECT_EQ(mode, c.result);
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Names match without regard to case, as "CFR" shows. As a global number, "1" gives VSYNC_CFR,
// while "3" lies outside -1 to 2 and leaves the start value. "auto" resets a per-stream mode, but
// the global form keeps a mode that has already been chosen.
INSTANTIATE_TEST_SUITE_P(
    Texts, KorvidOptFpsMode,
    ::testing::Values(
        FpsModeCase{"CFR", 0, VSYNC_AUTO, 0, VSYNC_CFR, nullptr},
        FpsModeCase{"vfr", 0, VSYNC_AUTO, 0, VSYNC_VFR, nullptr},
        FpsModeCase{"passthrough", 0, VSYNC_CFR, 0, VSYNC_PASSTHROUGH, nullptr},
        FpsModeCase{"drop", 0, VSYNC_AUTO, 0, VSYNC_DROP, "-vsync/fps_mode drop is deprecated\n"},
        FpsModeCase{"auto", 0, VSYNC_CFR, 0, VSYNC_AUTO, nullptr},
        FpsModeCase{"bogus", 0, VSYNC_CFR, NXERROR(EINVAL), VSYNC_CFR,
                    "Invalid value bogus specified for fps_mode of #1:2.\n"},
        FpsModeCase{"1", 1, VSYNC_AUTO, 0, VSYNC_CFR,
                    "Passing a number to -vsync is deprecated, use a string argument as "
                    "described in the manual.\n"},
        FpsModeCase{"3", 1, VSYNC_AUTO, NXERROR(EINVAL), VSYNC_AUTO,
                    "The value for vsync was 3 which is not within -1.000000 - 2.000000\n"},
        // Once a mode is chosen, unknown global text leaves it alone.
        FpsModeCase{"bogus", 1, VSYNC_VFR, 0, VSYNC_VFR, nullptr},
        FpsModeCase{"auto", 1, VSYNC_CFR, 0, VSYNC_CFR, nullptr}),
    nxtest::NameFrom<&FpsModeCase::text>{});

TEST(KorvidOptHandlers, VsyncSetsTheGlobalMode)
{
    SettingsGuard sg;
    LogCapture log;
    EXPECT_EQ(option_vsync(nullptr, "vsync", "vfr"), 0);
    // The handler writes the mode to a global variable, which is why this test holds a
    // SettingsGuard.
    EXPECT_EQ(video_sync_method, VSYNC_VFR);
    EXPECT_TRUE(log.contains("-vsync is deprecated. Use -fps_mode\n"));
}

TEST(KorvidOptHandlers, FindCodecByNameOrDescriptor)
{
    SettingsGuard sg;
    LogCapture log;
    const NXCodec *codec = nullptr;
    // The fourth argument chooses the side: 0 searches decoders and 1 encoders. It changes both
    // the error code and the noun in the message.
    EXPECT_EQ(find_codec_for_option(nullptr, "no_such_codec", NXMEDIA_TYPE_VIDEO, 0, &codec),
              NXERROR_DECODER_NOT_FOUND);
    EXPECT_TRUE(log.contains("Unknown decoder 'no_such_codec'\n"));
    EXPECT_EQ(find_codec_for_option(nullptr, "no_such_codec", NXMEDIA_TYPE_VIDEO, 1, &codec),
              NXERROR_ENCODER_NOT_FOUND);
    EXPECT_TRUE(log.contains("Unknown encoder 'no_such_codec'\n"));

    // Any registered decoder will do to check the media-type rule.
    void *it = nullptr;
    const NXCodec *dec = nullptr;
    // it is the cursor of the iteration and has to start as null. The loop ends at the first audio
    // decoder, or when the iterator returns null.
    for (const NXCodec *c; (c = nx_codec_iterate(&it));)
        if (nx_codec_is_decoder(c) && c->type == NXMEDIA_TYPE_AUDIO) {
            dec = c;
            break;
        }
    // A build without audio decoders skips the rest instead of failing. The checks for unknown
    // names have already run by then.
    if (!dec)
        GTEST_SKIP() << "no audio decoder registered";
    EXPECT_EQ(find_codec_for_option(nullptr, dec->name, NXMEDIA_TYPE_AUDIO, 0, &codec), 0);
    EXPECT_EQ(codec, dec);
    // Cleared so that the last check proves the final call filled it in, and not the successful
    // lookup above.
    codec = nullptr;
    EXPECT_EQ(find_codec_for_option(nullptr, dec->name, NXMEDIA_TYPE_VIDEO, 0, &codec),
              NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(std::string("Invalid decoder type '") + dec->name + "'\n"));
    // Turns the media-type check off: the same call that just failed with EINVAL now accepts the
    // audio decoder for video.
    recast_media = 1;
    EXPECT_EQ(find_codec_for_option(nullptr, dec->name, NXMEDIA_TYPE_VIDEO, 0, &codec), 0);
    EXPECT_EQ(codec, dec);
}

} // namespace
