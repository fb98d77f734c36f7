// An output whose format's default codec this build cannot encode: the
// refusal names the encoders the build has whose codec the format takes,
// and each one named does write a file of that format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Suggestion {
    const char *option;  // as the message names it
    const char *format;  // the codec mediainfo then reads
};

struct ChoiceCase {
    const char *name;
    const char *args; // before the output
    const char *out;
    const char *line;
    std::vector<Suggestion> suggested;
};

const ChoiceCase kChoices[] = {
    {"Mp4", "", "out.mp4",
     "This build has no mpeg4 encoder: -c:v mjpeg or -c:v libsvtav1 encodes to a codec mp4 "
     "takes, -c:v copy keeps the track as it is, -vn drops it.\n",
     {{"-c:v mjpeg", "JPEG"}, {"-c:v libsvtav1", "AV1"}}},
    {"Mov", "", "out.mov",
     "This build has no mpeg4 encoder: -c:v mjpeg encodes to a codec mov takes, -c:v copy "
     "keeps the track as it is, -vn drops it.\n",
     {{"-c:v mjpeg", "JPEG"}}},
    {"Webm", "", "out.webm",
     "This build has no vp8 encoder: -c:v libsvtav1 encodes to a codec webm takes, -c:v copy "
     "keeps the track as it is, -vn drops it.\n",
     {{"-c:v libsvtav1", "AV1"}}},
    {"WebmAudio", "-vn", "out.webm",
     "This build has no vorbis encoder, nor any other whose codec webm takes: -c:a copy keeps "
     "the track as it is, -an drops it.\n",
     {}},
};

class EncoderChoice : public DamagedFixture<ChoiceCase> {};

TEST_P(EncoderChoice, RefusalNamesTheEncodersTheFormatTakes)
{
    const ChoiceCase &c = GetParam();
    const std::string in = "-i '" + test_data_path("h264-aac-fragmented.mp4") + "' ";
    int code = -1;
    const std::string log = korvid(in + c.args + " '" + dir + c.out + "'", &code);
    EXPECT_EQ(code, 8) << log;
    EXPECT_EQ(count_of(log, c.line), 1u) << log;
    EXPECT_NE(log.find("Automatic encoder selection failed"), std::string::npos) << log;

    for (const Suggestion &s : c.suggested) {
        const std::string out = dir + "taken-" + c.out;
        const std::string run =
            korvid(in + "-an -frames:v 3 " + s.option + " '" + out + "'", &code);
        ASSERT_EQ(code, 0) << s.option << "\n" << run;
        if (have_tool("mediainfo")) {
            EXPECT_EQ(mediainfo("Video;%Format%", out), std::string(s.format) + "\n")
                << s.option;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncoderChoice, ::testing::ValuesIn(kChoices),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
