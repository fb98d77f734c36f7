// -force_key_frames: time lists with chapter items, expressions and the
// follow-the-source modes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "tests/krtools/korvid_opt_fixture.h"
#include "tests/krtools/korvid_meta_fixture.h"
#include "tests/support/log_capture.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"

namespace {

// Runs command lines with -force_key_frames through output_key_frames_setup against a FakeOutput
// and checks the KeyframeForceCtx left in each OutputStream: a sorted list of microsecond times, a
// mode in type, or a compiled expression in pexpr. The set-up tests share one order: streams and
// chapters are added first, the command line is parsed next, and the set-up step runs last, since
// it works on streams that already exist. The final test calls the comparator compare_ints
// directly. The times helper copies the pts array into a vector so that whole lists can be
// compared, and a count of zero gives an empty vector.
std::vector<int64_t> times(const KeyframeForceCtx &kf)
{
    return std::vector<int64_t>(kf.pts, kf.pts + kf.nb_pts);
}

} // namespace

TEST(ForcedKeyFrames, TimeListsWithChapters)
{
    struct Case {
        const char *value;
        std::vector<std::pair<double, double>> chapters;
        std::vector<int64_t> want;
    };
    // Each "chapters" item expands to the chapter starts, shifted by its optional offset, and the
    // ends are ignored. Starts 0 and 2 with "chapters+1,chapters" give 1, 3, 0 and 2 s, sorted to
    // 0, 1, 2, 3 s. A negative result such as -100000 is kept, and without chapters the item adds
    // nothing.
    const Case cases[] = {
        {"10,5,chapters", {{0, 30}, {30, 60}}, {0, 5000000, 10000000, 30000000}},
        {"chapters-0.1", {{0, 60}, {60, 120}, {120, 180}}, {-100000, 59900000, 119900000}},
        {"chapters", {}, {}},
        {"1,chapters,2", {}, {1000000, 2000000}},
        {"chapters+1,chapters", {{0, 1}, {2, 3}}, {0, 1000000, 2000000, 3000000}},
        {"00:01:00.5", {}, {60500000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        FakeOutput out;
        add_chapters(out.of.ctx, c.chapters);
        OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
        CommandLine cl({"-force_key_frames", c.value, "out.mp4"});
        ASSERT_EQ(cl.parse(), 0);
        ASSERT_EQ(output_key_frames_setup(&out.of, &cl.o), 0);
        EXPECT_EQ(ost->kf.type, KF_FORCE_NONE);
        EXPECT_EQ(times(ost->kf), c.want);
        EXPECT_EQ(ost->kf.index, 0);
    }
}

TEST(ForcedKeyFrames, BadTimesFail)
{
    struct Case {
        const char *value;
        const char *message;
    };
    // An empty item is an error, not skipped, and whatever follows "chapters" must parse as an
    // offset. The expression message quotes the text without its "expr:" prefix.
    const Case cases[] = {
        {"1,x", "Invalid keyframe time: x\n"},
        {"1,,2", "Invalid keyframe time: \n"},
        {"chaptersfoo", "Invalid chapter time offset: foo\n"},
        {"expr:gte(t,bogus)", "Invalid force_key_frames expression 'gte(t,bogus)'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        FakeOutput out;
        OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
        CommandLine cl({"-force_key_frames", c.value, "out.mp4"});
        // Parsing accepts these values; they are rejected only by the set-up step.
        ASSERT_EQ(cl.parse(), 0);
        LogCapture log(NX_LOG_WARNING);
        EXPECT_LT(output_key_frames_setup(&out.of, &cl.o), 0);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        // The valid "1" ahead of a bad item must not leave a partial list behind.
        EXPECT_EQ(ost->kf.pts, nullptr);
        EXPECT_EQ(ost->kf.nb_pts, 0);
    }
}

TEST(ForcedKeyFrames, SourceModes)
{
    struct Case {
        const char *value;
        int type;
        const char *warning;
    };
    const Case cases[] = {
        {"source", KF_FORCE_SOURCE, ""},
        {"source_no_drop", KF_FORCE_SOURCE,
         "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n"},
        {"scd_metadata", KF_FORCE_SCD_METADATA, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        FakeOutput out;
        OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
        CommandLine cl({"-force_key_frames", c.value, "out.mp4"});
        ASSERT_EQ(cl.parse(), 0);
        LogCapture log(NX_LOG_WARNING);
        ASSERT_EQ(output_key_frames_setup(&out.of, &cl.o), 0);
        EXPECT_EQ(ost->kf.type, c.type);
        EXPECT_EQ(ost->kf.nb_pts, 0);
        // The comparison is exact, so the empty string requires that nothing was logged.
        EXPECT_EQ(log.text(), c.warning);
    }
}

TEST(ForcedKeyFrames, ExpressionForcesEveryFiveSeconds)
{
    FakeOutput out;
    OutputStream *ost = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    CommandLine cl({"-force_key_frames", "expr:gte(t,n_forced*5)", "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_key_frames_setup(&out.of, &cl.o), 0);
    KeyframeForceCtx &kf = ost->kf;
    ASSERT_NE(kf.pexpr, nullptr);
    EXPECT_EQ(kf.expr_const_values[FKF_N], 0);
    EXPECT_EQ(kf.expr_const_values[FKF_N_FORCED], 0);
    // NaN marks that no frame has been forced yet, which zero could not do, being a real frame
    // number and time.
    EXPECT_TRUE(std::isnan(kf.expr_const_values[FKF_PREV_FORCED_N]));
    EXPECT_TRUE(std::isnan(kf.expr_const_values[FKF_PREV_FORCED_T]));

    // What the encoder stage does per frame, one frame a second.
    std::vector<int> forced;
    // At second 0 the test is 0 >= 0, which forces a frame and raises the threshold to 5; second 5
    // raises it to 10 and second 10 to 15, past the last second, 12.
    for (int sec = 0; sec <= 12; sec++) {
        kf.expr_const_values[FKF_T] = sec;
        const double res = nx_expr_eval(kf.pexpr, kf.expr_const_values, nullptr);
        if (res) {
            forced.push_back(sec);
            // Taken before FKF_N advances below, so it holds the forced frame's own number.
            kf.expr_const_values[FKF_PREV_FORCED_N] = kf.expr_const_values[FKF_N];
            kf.expr_const_values[FKF_PREV_FORCED_T] = sec;
            kf.expr_const_values[FKF_N_FORCED] += 1;
        }
        kf.expr_const_values[FKF_N] += 1;
    }
    EXPECT_EQ(forced, (std::vector<int>{0, 5, 10}));
}

TEST(ForcedKeyFrames, OnlyEncodedVideoStreamsTakeTheValue)
{
    FakeOutput out;
    OutputStream *audio = out.add(NXMEDIA_TYPE_AUDIO, nullptr, true);
    OutputStream *copied = out.add(NXMEDIA_TYPE_VIDEO, nullptr, false);
    OutputStream *encoded = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    OutputStream *other = out.add(NXMEDIA_TYPE_VIDEO, nullptr, true);
    // The value on stream 3 would fail if it were parsed for stream 0.
    CommandLine cl({"-force_key_frames", "bad", "-force_key_frames:v:1", "2,1",
                    "-force_key_frames:v:2", "source", "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_key_frames_setup(&out.of, &cl.o), 0);
    EXPECT_EQ(audio->kf.nb_pts, 0);
    EXPECT_EQ(copied->kf.nb_pts, 0);
    EXPECT_EQ(times(encoded->kf), (std::vector<int64_t>{1000000, 2000000}));
    EXPECT_EQ(other->kf.type, KF_FORCE_SOURCE);
}

TEST(ForcedKeyFrames, CompareIntsOrdersWholeRange)
{
    // The extremes catch a comparator that subtracts, as INT64_MIN minus INT64_MAX does not fit in
    // 64 bits.
    const int64_t v[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) {
            const int r = compare_ints(&v[i], &v[j]);
            // The values ascend, so comparing the indices gives the expected sign.
            EXPECT_EQ(r < 0, i < j);
            EXPECT_EQ(r == 0, i == j);
            EXPECT_EQ(r > 0, i > j);
        }
}
