/*
 * Drives the logger through the line formatter, through a capturing callback that sees messages
 * after the level shift, and through the default callback that writes to standard error. Flags and
 * the callback are process-wide, so a test that changes one sets it back. Colour cases and the
 * failed assertion run in child processes, whose output is matched as a regular expression. The
 * last test covers error codes and their texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/version.h"
#include "tests/support/log_capture.h"

namespace {

// The logger gets a context as a bare pointer, so the class pointer comes first; the class in turn
// gives the offsets of the other two fields.
struct TestCtx {
    const NXClass *cls;
    int log_level_offset;
    void *parent;
};

// Leaves both offsets at zero, which stands for no level shift and no parent; offset 0 is where
// the class pointer itself lies.
const NXClass kParentClass = {
    .class_name = "Parent",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
};

const NXClass kChildClass = {
    .class_name = "Child",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = offsetof(TestCtx, log_level_offset),
    .parent_log_context_offset = offsetof(TestCtx, parent),
};

std::string log_to_stderr(void (*fn)())
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

std::string format_line(void *ctx, int level, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    char line[256];
    int prefix = 1;
    nx_log_format_line2(ctx, level, fmt, vl, line, sizeof(line), &prefix);
    va_end(vl);
    return line;
}

}  // namespace

TEST(Log, PrefixesWithParentAndOwnContext)
{
    TestCtx parent{&kParentClass, 0, nullptr};
    TestCtx child{&kChildClass, 0, &parent};
    char want[256];
    snprintf(want, sizeof(want), "[Parent @ %p] [Child @ %p] hello 7\n",
             static_cast<void *>(&parent), static_cast<void *>(&child));
    EXPECT_EQ(format_line(&child, NX_LOG_INFO, "hello %d\n", 7), want);
    EXPECT_EQ(format_line(nullptr, NX_LOG_INFO, "plain\n"), "plain\n");
}

TEST(Log, FormatLineReportsFullLengthAndKeepsLineOpen)
{
    int prefix = 1;
    char line[8];
    auto call = [&](const char *fmt, ...) {
        va_list vl;
        va_start(vl, fmt);
        const int n = nx_log_format_line2(nullptr, NX_LOG_INFO, fmt, vl, line, sizeof(line), &prefix);
        va_end(vl);
        return n;
    };
    // The return value is the length before truncation, 10, while the 8-byte buffer keeps 7
    // characters and the terminator.
    EXPECT_EQ(call("%s", "0123456789"), 10);
    EXPECT_STREQ(line, "0123456");
    EXPECT_EQ(prefix, 0);  // no line feed: the line stays open
    call("end\n");
    EXPECT_EQ(prefix, 1);
}

TEST(Log, LevelOffsetShiftsAllButPanic)
{
    // An offset of 8 turns a warning into an info message, while panic keeps its level.
    TestCtx ctx{&kChildClass, 8, nullptr};
    LogCapture cap;
    nx_log(&ctx, NX_LOG_WARNING, "w\n");
    nx_log(&ctx, NX_LOG_PANIC, "p\n");
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, NX_LOG_INFO);
    EXPECT_EQ(e[1].level, NX_LOG_PANIC);
}

TEST(Log, DefaultSinkFiltersByLevel)
{
    const std::string out = log_to_stderr([] {
        nx_log(nullptr, NX_LOG_DEBUG, "dropped debug\n");
        nx_log(nullptr, NX_LOG_WARNING, "shown warning\n");
    });
    EXPECT_EQ(out, "shown warning\n");
}

TEST(Log, RepeatedLinesCollapse)
{
    nx_log_set_flags(NX_LOG_SKIP_REPEATED);
    const std::string out = log_to_stderr([] {
        for (int i = 0; i < 3; i++)
            nx_log(nullptr, NX_LOG_INFO, "same line\n");
        // The count is written when a different line arrives, so this line is what brings out the
        // summary. The first copy was printed as usual, which leaves 2 of the 3 to count.
        nx_log(nullptr, NX_LOG_INFO, "other line\n");
    });
    nx_log_set_flags(0);
    // Standard error is not a terminal here, so no in-place "\r" counter.
    EXPECT_EQ(out, "same line\n    Last message repeated 2 times\nother line\n");
}

TEST(Log, OpenLineIsNotCountedAsRepeat)
{
    nx_log_set_flags(NX_LOG_SKIP_REPEATED);
    const std::string out = log_to_stderr([] {
        nx_log(nullptr, NX_LOG_INFO, "part ");
        // The text is equal, but the piece before it did not end with a line feed, so both are
        // written.
        nx_log(nullptr, NX_LOG_INFO, "part ");
        nx_log(nullptr, NX_LOG_INFO, "done\n");
    });
    nx_log_set_flags(0);
    EXPECT_EQ(out, "part part done\n");
}

TEST(Log, ControlBytesAreSanitised)
{
    const std::string out = log_to_stderr([] {
        // Escape and 0x01 each become a question mark, which leaves "[31m" as plain text; tab and
        // line feed pass through.
        nx_log(nullptr, NX_LOG_INFO, "a\x1b[31mb\x01\tc\n");
    });
    EXPECT_EQ(out, "a?[31mb?\tc\n");
}

TEST(Log, LevelNameAndNullCallback)
{
    nx_log_set_flags(NX_LOG_PRINT_LEVEL);
    std::string out = log_to_stderr([] { nx_log(nullptr, NX_LOG_ERROR, "bad\n"); });
    nx_log_set_flags(0);
    EXPECT_EQ(out, "[error] bad\n");

    // A null callback drops messages altogether. The default is put back before the check so that
    // later tests still print.
    nx_log_set_callback(nullptr);
    out = log_to_stderr([] { nx_log(nullptr, NX_LOG_ERROR, "silent\n"); });
    nx_log_set_callback(nx_log_default_callback);
    EXPECT_EQ(out, "");
}

TEST(Log, LogOnceDowngradesLaterCalls)
{
    LogCapture cap;
    // The caller owns this flag: it starts at 0, and the first call changes it so that the second
    // uses the lower level.
    int state = 0;
    for (int i = 0; i < 2; i++)
        nx_log_once(nullptr, NX_LOG_WARNING, NX_LOG_DEBUG, &state, "once\n");
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, NX_LOG_WARNING);
    EXPECT_EQ(e[1].level, NX_LOG_DEBUG);
}

TEST(Log, MissingFeatureAndSampleRequests)
{
    LogCapture cap;
    // The message goes out as two entries, the formatted text and then a fixed ending; a sample
    // request makes three.
    nxpriv_report_missing_feature(nullptr, "Feature %d", 5);
    EXPECT_EQ(cap.entries().size(), 2u);
    EXPECT_EQ(cap.entries()[0].text, "Feature 5");
    EXPECT_EQ(cap.entries()[1].text.rfind(" is not implemented. Update your Korvid version", 0), 0u);
    cap.clear();
    nxpriv_request_sample(nullptr, "Odd box");
    ASSERT_EQ(cap.entries().size(), 3u);
    for (const auto &e : cap.entries())
        EXPECT_EQ(e.level, NX_LOG_WARNING);
}

// Colour mode is decided once per process, so each case runs in a fresh
// child process with its own environment.
class LogColour : public testing::Test {
protected:
    // The threadsafe style starts the test binary again for the child. A plain fork would inherit
    // a colour mode already settled by an earlier test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogColour, Force256Colour)
{
    EXPECT_EXIT(
        {
            unsetenv("NX_LOG_FORCE_NOCOLOR");
            setenv("NX_LOG_FORCE_COLOR", "1", 1);
            setenv("NX_LOG_FORCE_256COLOR", "1", 1);
            nx_log(nullptr, NX_LOG_ERROR, "err\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "\x1b\\[48;5;0m\x1b\\[38;5;196merr");
}

TEST_F(LogColour, ForceSixteenColours)
{
    // The 256-colour variable is cleared and TERM is a plain xterm, so only the basic colours
    // remain. The reset code follows the line feed of the warning and so shows up right before the
    // info text, which has no colour of its own.
    EXPECT_EXIT(
        {
            unsetenv("NX_LOG_FORCE_NOCOLOR");
            unsetenv("NX_LOG_FORCE_256COLOR");
            setenv("TERM", "xterm", 1);
            setenv("NX_LOG_FORCE_COLOR", "1", 1);
            nx_log(nullptr, NX_LOG_WARNING, "warn\n");
            nx_log(nullptr, NX_LOG_INFO, "info-plain\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "\x1b\\[0;33mwarn\n\x1b\\[0minfo-plain");
}

TEST_F(LogColour, NoColourWins)
{
    // The anchors in the pattern matter: without them the text would still match with colour codes
    // around it.
    EXPECT_EXIT(
        {
            setenv("NX_LOG_FORCE_NOCOLOR", "1", 1);
            setenv("NX_LOG_FORCE_COLOR", "1", 1);
            nx_log(nullptr, NX_LOG_ERROR, "plain-err\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "^plain-err\n$");
}

TEST(Assert, PrintsExpressionAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nx_assert0(1 + 1 == 3), "Assertion 1 \\+ 1 == 3 failed at .*log_test.cpp:[0-9]+");
}

TEST(Error, Messages)
{
    char buf[128];
    struct Case {
        int code;
        const char *msg;
    };
    // The two change flags combined make a value of their own, which reads as "Input changed". -2
    // is a system error code, so its text is the C library's.
    const Case cases[] = {
        {NXERROR_EOF, "End of file"},
        {NXERROR_EXIT, "Immediate exit requested"},
        {NXERROR_INVALIDDATA, "Invalid data found when processing input"},
        {NXERROR_OPTION_NOT_FOUND, "Option not found"},
        {NXERROR_PATCHWELCOME, "Not yet implemented in Korvid, patches welcome"},
        {NXERROR_INPUT_CHANGED | NXERROR_OUTPUT_CHANGED, "Input changed"},
        {NXERROR_EXPERIMENTAL, "Experimental feature"},
        {NXERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
        {-2, strerror(2)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nx_strerror(c.code, buf, sizeof(buf)), 0) << c.msg;
        EXPECT_STREQ(buf, c.msg);
    }
    // Fixing the numbers catches a change in how the codes are built, which the text checks above
    // would miss because they use the same constants.
    EXPECT_EQ(NXERROR_EOF, -541478725);
    EXPECT_EQ(NXERROR_EXPERIMENTAL, -733130664);
    EXPECT_EQ(NXERROR_OUTPUT_CHANGED, -1668179714);

    EXPECT_LT(nx_strerror(-123456, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "Error number -123456 occurred");

    char small[4];
    nx_strerror(NXERROR_EOF, small, sizeof(small));
    EXPECT_STREQ(small, "End");
    EXPECT_STREQ(nx_err2str(NXERROR_EOF), "End of file");
}
