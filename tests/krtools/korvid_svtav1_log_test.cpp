// The AV1 encoder library prints through a logger of its own; its lines
// follow the program's log level: information at info, warnings from
// warning, errors from error, and nothing under -v quiet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct LevelCase {
    const char *level;  // the program's log level option, or "" for the default
    const char *params; // -svtav1-params
    int code;
    std::vector<const char *> shown;
    std::vector<const char *> hidden;
};

// preset=13 draws a warning from the library on this small picture;
// tile-columns=5 an error and a refused configuration.
const LevelCase kLevels[] = {
    {"", "preset=13", 0,
     {"Svt[info]: SVT [version]:", "Svt[warn]: Setting preset to M12"}, {}},
    {"-loglevel warning", "preset=13", 0,
     {"Svt[warn]: Setting preset to M12"}, {"Svt[info]"}},
    {"-loglevel error", "preset=13", 0, {}, {"Svt[info]", "Svt[warn]"}},
    {"-loglevel error", "tile-columns=5", 234,
     {"Svt[error]: Instance 1: MaxTiles is 128"}, {"Svt[info]", "Svt[warn]"}},
    {"-v quiet", "preset=13", 0, {}, {"Svt["}},
    {"-v quiet", "tile-columns=5", 234, {}, {"Svt["}},
    {"-loglevel debug", "preset=13", 0, {"Svt[info]", "Svt[warn]"}, {}},
};

class SvtAv1LogLevel : public DamagedFixture<LevelCase> {};

TEST_P(SvtAv1LogLevel, LibraryLinesFollowTheLevel)
{
    const LevelCase &c = GetParam();
    int code = -1;
    const std::string log = korvid(std::string(c.level) + " -i '" +
                                       test_data_path("h264-ball-96x64.mp4") +
                                       "' -an -frames:v 3 -c:v libsvtav1 -svtav1-params " +
                                       c.params + " '" + dir + "out.mp4'",
                                   &code);
    EXPECT_EQ(code, c.code) << log;
    for (const char *text : c.shown) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    for (const char *text : c.hidden) {
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    }
    if (!strcmp(c.level, "-v quiet")) {
        EXPECT_EQ(log, "");
    }
    // A quiet encoding is still a whole one.
    if (c.code == 0 && have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo("Video;%Format% %FrameCount%", dir + "out.mp4"), "AV1 3\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, SvtAv1LogLevel, ::testing::ValuesIn(kLevels));

} // namespace
