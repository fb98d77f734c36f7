// Values the program must refuse rather than read as something else: a
// negative -t, and a filter option whose quote is never closed. The line
// names the option or filter and the value; no output is left. Their
// well-formed twins run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct ValueCase {
    const char *name;
    const char *input_opts;  // before -i
    const char *output_opts; // before the output
    const char *refusal;     // the line, or null for a run that must pass
    const char *video;       // what mediainfo reads of a passing run's video
};

const ValueCase kValues[] = {
    {"NegativeOutputDuration", "", "-t -5", "Option -t is -5; a duration cannot be negative.\n",
     nullptr},
    {"NegativeFractionDuration", "", "-t -0.25",
     "Option -t is -0.25; a duration cannot be negative.\n", nullptr},
    {"NegativeInputDuration", "-t -5", "",
     "Option -t is -5; a duration cannot be negative.\n", nullptr},
    {"PositiveDuration", "", "-t 0.2", nullptr, "96 64 5"},
    {"UnclosedQuote", "", "-vf \"scale='320:240\"",
     "The options of filter 'scale' open a quote that is never closed: '320:240\n", nullptr},
    {"UnclosedQuoteAfterKey", "", "-vf \"scale=w='320:h=240\"",
     "The options of filter 'scale' open a quote that is never closed: '320:h=240\n", nullptr},
    {"UnclosedQuoteInChain", "", "-vf \"scale=160:120,scale='320:240\"",
     "The options of filter 'scale' open a quote that is never closed: '320:240\n", nullptr},
    {"ClosedQuote", "", "-vf \"scale='320:240'\" -frames:v 5", nullptr, "320 240 5"},
    {"EscapedQuote", "", "-vf \"scale=320\\\\':240\" -frames:v 5", nullptr, nullptr},
};

class RefusedValue : public DamagedFixture<ValueCase> {};

TEST_P(RefusedValue, RefusedNamingTheValue)
{
    const ValueCase &c = GetParam();
    const std::string out = dir + "out.mov";
    int code = -1;
    const std::string log =
        korvid(std::string(c.input_opts) + " -i '" + test_data_path("h264-ball-96x64.mp4") +
                   "' -an -c:v mjpeg " + c.output_opts + " '" + out + "'",
               &code);
    if (c.refusal) {
        EXPECT_NE(code, 0) << log;
        EXPECT_EQ(count_of(log, c.refusal), 1u) << log;
        EXPECT_FALSE(std::filesystem::exists(out));
        return;
    }
    if (!c.video) {
        // Not a quote left open: whatever the scaler makes of it, the parse
        // does not refuse it for one.
        EXPECT_EQ(log.find("never closed"), std::string::npos) << log;
        return;
    }
    EXPECT_EQ(code, 0) << log;
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo("Video;%Width% %Height% %FrameCount%", out),
                  std::string(c.video) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedValue, ::testing::ValuesIn(kValues),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
