// Statistics line formats: components, where each directive may be used,
// and the shared table of open statistics files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "tests/krtools/korvid_meta_fixture.h"
#include "tests/support/log_capture.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// The name is appended as it stands, so a name with a slash yields a directory part:
// "no_such_dir/x.log" becomes a path inside "korvid_stats_no_such_dir", which the open-failure
// test needs to be absent.
std::string temp_path(const char *name)
{
    return testing::TempDir() + "korvid_stats_" + name;
}

// A component as "#kind" for directives and the text for literals.
std::vector<std::string> describe(const StatsFormat &sf)
{
    // The directive numbers are the integer values of the component types, so renumbering those
    // types changes what the tables below must expect.
    std::vector<std::string> v;
    for (int i = 0; i < sf.nb_components; i++) {
        const StatsComponent &c = sf.components[i];
        if (c.type == STATS_LITERAL) {
            // The stored length must match the text's terminator. A mismatch fails the test but
            // the walk goes on, so the component list is still compared.
            EXPECT_EQ(c.str_len, strlen(c.str));
            v.push_back(c.str);
        } else {
            v.push_back("#" + std::to_string(c.type));
        }
    }
    return v;
}

// Closes the shared table when a test's scope ends, also when an ASSERT leaves the test early, so
// that no open file is carried into the next test. Declared ahead of FakeOutput in each test that
// has both, it is destroyed after it.
struct StatsFiles {
    ~StatsFiles() { stats_files_close(); }
};

} // namespace

TEST(StatsFormat, ParsesDirectivesLiteralsAndEscapes)
{
    struct Case {
        const char *fmt;
        int is_pre;
        std::vector<std::string> want;
    };
    // Neighbouring directives yield no empty literal between them, and an empty format yields no
    // components at all. Escaped braces join the text around them: a\{b\} is one literal, not
    // three.
    const Case cases[] = {
        {"{fidx} {sidx} {n} {t}", 1, {"#1", " ", "#2", " ", "#3", " ", "#8"}},
        {"{ni}{tb}{tbi}{pts}{ptsi}{ti}{sn}{samp}", 1,
         {"#4", "#5", "#6", "#7", "#9", "#10", "#13", "#14"}},
        {"dts={dts} {dt} {size} {br} {abr} {key}", 0,
         {"dts=", "#11", " ", "#12", " ", "#15", " ", "#16", " ", "#17", " ", "#18"}},
        // A backslash makes a brace literal; a trailing one stays itself.
        {"a\\{b\\}{pts}\\", 1, {"a{b}", "#7", "\\"}},
        {"\\\\x", 0, {"\\x"}},
        {"", 0, {}},
    };
    StatsFiles files;
    FakeOutput out;
    // The stream is given an input, since directives such as {ptsi} warn when there is none.
    InputStream ist{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        // Each case parses into a new stream's record, so components of an earlier case can't mix
        // into the comparison; the log path stays the same throughout.
        OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, &ist, true);
        ASSERT_EQ(stats_format_parse(ost, &ost->enc_stats_pre, c.is_pre,
                                     temp_path("parse.log").c_str(), c.fmt),
                  0);
        EXPECT_EQ(describe(ost->enc_stats_pre), c.want);
        EXPECT_TRUE(ost->enc_stats_pre.io);
        EXPECT_TRUE(ost->enc_stats_pre.lock_initialized);
    }
}

TEST(StatsFormat, RefusesBadFormats)
{
    struct Case {
        const char *fmt;
        int is_pre;
        const char *message;
    };
    // An opening brace with nothing after it counts as an empty directive, not as a missing
    // closing brace; the latter needs at least one character of a name, as in "{pts".
    const Case cases[] = {
        {"{dts}", 1, "Format directive 'dts' may only be used post-encoding\n"},
        {"{n} {key}", 1, "Format directive 'key' may only be used post-encoding\n"},
        {"{samp}", 0, "Format directive 'samp' may only be used pre-encoding\n"},
        {"x {pts", 0, "Missing closing brace in: x {pts\n"},
        {"{n} {}", 0, "Empty formatting directive in: {n} {}\n"},
        {"{", 0, "Empty formatting directive in: {\n"},
        {"{bogus}", 0, "Invalid format directive: bogus\n"},
        // Directive names are matched exactly.
        {"{PTS}", 0, "Invalid format directive: PTS\n"},
    };
    StatsFiles files;
    FakeOutput out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        OutputStream *ost = out.add(NXMEDIA_TYPE_AUDIO, nullptr, true);
        LogCapture log(NX_LOG_WARNING);
        // The same record is used for both values of is_pre: the flag decides which directives are
        // allowed, not the field that receives the format.
        EXPECT_EQ(stats_format_parse(ost, &ost->enc_stats_post, c.is_pre,
                                     temp_path("bad.log").c_str(), c.fmt),
                  NXERROR(EINVAL));
        // The whole captured text is compared, so a second message for the same format would fail
        // the case too.
        EXPECT_EQ(log.text(), c.message);
        // Nothing is opened for a format that fails.
        EXPECT_FALSE(ost->enc_stats_post.io);
    }
}

TEST(StatsFormat, InputDirectiveWithoutInputStreamOnlyWarns)
{
    StatsFiles files;
    FakeOutput out;
    OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    LogCapture log(NX_LOG_WARNING);
    ASSERT_EQ(stats_format_parse(ost, &ost->stats_mux_pre, 0, temp_path("warn.log").c_str(),
                                 "{ptsi}"),
              0);
    // The directive is kept as a component despite the warning, with the same number 9 that {ptsi}
    // has when an input exists.
    EXPECT_EQ(describe(ost->stats_mux_pre), std::vector<std::string>{"#9"});
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_WARNING);
    EXPECT_EQ(log.entries()[0].text,
              "Format directive 'ptsi' is unavailable, because this output stream has no "
              "associated input stream\n");
}

TEST(StatsFormat, OnePathTextSharesOneFileAndOneLock)
{
    StatsFiles files;
    FakeOutput out;
    OutputStream *a = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    OutputStream *b = out.add(NXMEDIA_TYPE_AUDIO, nullptr, true);
    const std::string path = temp_path("shared.log");
    // The same file under another spelling of its path.
    const std::string other = testing::TempDir() + "./korvid_stats_shared.log";

    ASSERT_EQ(stats_format_parse(a, &a->enc_stats_post, 0, path.c_str(), "{n}"), 0);
    ASSERT_EQ(stats_format_parse(b, &b->enc_stats_post, 0, path.c_str(), "{n}"), 0);
    ASSERT_EQ(stats_format_parse(b, &b->stats_mux_pre, 0, path.c_str(), "{n}"), 0);
    ASSERT_EQ(stats_format_parse(a, &a->stats_mux_pre, 0, other.c_str(), "{n}"), 0);

    EXPECT_EQ(a->enc_stats_post.io, b->enc_stats_post.io);
    EXPECT_EQ(a->enc_stats_post.io, b->stats_mux_pre.io);
    // Records writing to one file serialise their lines on one lock.
    EXPECT_EQ(a->enc_stats_post.lock, b->enc_stats_post.lock);
    EXPECT_EQ(a->enc_stats_post.lock, b->stats_mux_pre.lock);
    // The table goes by the path's text and doesn't resolve it, so the other spelling gets its own
    // handle and its own lock. Lines written through the two are not serialised against each
    // other.
    EXPECT_NE(a->stats_mux_pre.io, a->enc_stats_post.io);
    EXPECT_NE(a->stats_mux_pre.lock, a->enc_stats_post.lock);

    // After closing, the same path opens afresh.
    stats_files_close();
    // This record belongs to no stream, so the test releases it itself. The file opened for it is
    // left to the destructor of StatsFiles, which closes the table a second time.
    StatsFormat again{};
    ASSERT_EQ(stats_format_parse(a, &again, 0, path.c_str(), "{n}"), 0);
    EXPECT_TRUE(again.io);
    stats_format_uninit(&again);
}

TEST(StatsFormat, OpenFailureIsReported)
{
    StatsFiles files;
    FakeOutput out;
    OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    const std::string path = temp_path("no_such_dir/x.log");
    LogCapture log;
    const int ret = stats_format_parse(ost, &ost->enc_stats_pre, 1, path.c_str(), "{n}");
    // Only the sign is checked and the message is matched up to its colon, as the code and the
    // text after it depend on the system's error.
    EXPECT_LT(ret, 0);
    EXPECT_TRUE(log.contains("Error opening stats file '" + path + "': "));
    EXPECT_FALSE(ost->enc_stats_pre.io);

    // The failed path left nothing behind in the table.
    ASSERT_EQ(stats_format_parse(ost, &ost->enc_stats_post, 0, temp_path("ok.log").c_str(),
                                 "{n}"),
              0);
}

TEST(StatsFormat, UnescapeStopsAtDelimiterAndKeepsCursorOnEmpty)
{
    struct Case {
        const char *in;
        char delim;
        const char *want; // null: nothing copied
        size_t consumed;
    };
    // The consumed count is in source characters, backslashes included, and stops short of the
    // delimiter. For a\{b{ the cursor moves 4 while the result "a{b" has 3 characters.
    const Case cases[] = {
        {"ab{cd", '{', "ab", 2},
        {"a\\{b{", '{', "a{b", 4},
        {"{x", '{', nullptr, 0},
        {"", '{', nullptr, 0},
        {"tail\\", '}', "tail\\", 5},
        {"x\\\\}", '}', "x\\", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const char *cursor = c.in;
        // Neither start value is a plausible result: a null pointer afterwards shows that the call
        // stored it, and a length left at 99 would fail the comparison below.
        char *out = reinterpret_cast<char *>(1);
        size_t len = 99;
        // Finding nothing to copy is a success with a null result, not an error, and the cursor
        // stays where it was.
        ASSERT_EQ(stats_format_unescape(&out, &len, &cursor, c.delim), 0);
        EXPECT_EQ(cursor - c.in, (ptrdiff_t)c.consumed);
        if (!c.want) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.want);
            EXPECT_EQ(len, strlen(c.want));
        }
        // The copied text belongs to the caller. The cases without text pass null here.
        nx_free(out);
    }
}
