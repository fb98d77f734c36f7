// An output whose format's default codec this build cannot encode: the
// refusal names the encoders the build has whose codec the format takes,
// and each one named does write a file of that format. Where the video is
// a song's cover (an attached picture), the last line names the cover and
// what keeps it or leaves it out, and each way named works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/korvid_read_via.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the korvid command line on outputs whose default video or audio encoder the build lacks,
// and checks for exit status 8 and the exact wording of the refusal. Two tables hold the arguments
// and the expected text, and one parameterised test body per table turns a row into runs. After
// the refusal, the body runs the same input again with options the message offers and expects
// status 0 and, where mediainfo is installed, the right contents. A last, single test pins the
// wording for an ordinary video track. The outputs of the table tests go under the fixture's dir.
struct Suggestion {
    const char *option;  // as the message names it
    const char *format;  // the codec mediainfo then reads
};

struct ChoiceCase {
    const char *name;
    const char *args; // before the output
    const char *out;
    // Matched with its final newline, so text added at the end of the message fails the row.
    const char *line;
    // Must be kept in step with the encoders named in line, since nothing compares the two. Left
    // empty, the row checks the refusal alone.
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
    // The trailing space matters, because the row's arguments are appended directly.
    const std::string in = "-i '" + test_data_path("h264-aac-fragmented.mp4") + "' ";
    // Starts at a value no check accepts, so a status that was never filled in can't pass.
    int code = -1;
    const std::string log = korvid(in + c.args + " '" + dir + c.out + "'", &code);
    EXPECT_EQ(code, 8) << log;
    EXPECT_EQ(count_of(log, c.line), 1u) << log;
    EXPECT_NE(log.find("Automatic encoder selection failed"), std::string::npos) << log;

    for (const Suggestion &s : c.suggested) {
        // The prefix goes before the name so that the extension, and with it the format, stays
        // that of the refused output: out.webm becomes taken-out.webm.
        const std::string out = dir + "taken-" + c.out;
        // Sound is dropped because only the video encoder is on trial. In the webm row it would
        // otherwise need the vorbis encoder, which the WebmAudio row shows to be absent.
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

struct CoverCase {
    const char *name;
    const char *in;   // made by the recipe below
    const char *args; // before the output
    const char *out;
    // Expected twice in a log: after kCoverLast as the last line, and with a full stop in a
    // message of its own.
    const char *last; // the end of the run's last line
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const CoverCase &c, std::ostream *os)
{
    *os << c.name;
}

// The stream number is fixed here, so the recipe has to produce songs whose cover is the second
// stream, after the sound.
const char *const kCoverLast = "Error opening output files: Encoder not found: no mpeg4 encoder in this build for "
                               "the cover (stream #0:1, an attached picture): ";

// The mapped row expects another way out: -map -0:1 takes the cover back out of the streams that
// -map 0 selected.
const CoverCase kCovers[] = {
    {"M4aReencoded", "song.m4a", "-c:a aac", "out.mp4", "-c:v copy keeps it as the cover, -vn leaves it out"},
    {"M4aNoCodec", "song.m4a", "", "out.mp4", "-c:v copy keeps it as the cover, -vn leaves it out"},
    {"MkaReencoded", "song.mka", "-c:a aac", "out.mp4", "-c:v copy keeps it as the cover, -vn leaves it out"},
    {"MkaToMov", "song.mka", "", "out.mov", "-c:v copy keeps it as the cover, -vn leaves it out"},
    {"MkaMapped", "song.mka", "-map 0 -c:a aac", "out.mp4",
     "-c:v copy keeps it as the cover, -map -0:1 leaves it out"},
};

class CoverEncoderChoice : public DamagedFixture<CoverCase> {};

TEST_P(CoverEncoderChoice, RefusalNamesTheCover)
{
    const CoverCase &c = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mkvmerge AtomicParsley");
    // The order of the steps matters: cover.jpg goes into both songs, song.mp3 is the source of
    // song.mka, and song.m4a has to exist before AtomicParsley puts the artwork into it.
    ASSERT_EQ(run_recipe(dir, "cd \"$D\" && gst-launch-1.0 -q videotestsrc num-buffers=1 ! "
                              "video/x-raw,width=64,height=48 ! jpegenc ! filesink location=cover.jpg && "
                              "gst-launch-1.0 -q audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! "
                              "lamemp3enc ! filesink location=song.mp3 && "
                              "mkvmerge -q -o song.mka --attach-file cover.jpg song.mp3 && "
                              "$K -v error -i \"$DATA/h264-main-aac.mp4\" -vn -c:a copy -f mp4 song.m4a && "
                              "AtomicParsley song.m4a --artwork cover.jpg --overWrite >/dev/null"),
              "");
    const std::string in = "-i '" + dir + c.in + "' ";
    int code = -1;
    const std::string log = korvid(in + c.args + " '" + dir + c.out + "'", &code);
    EXPECT_EQ(code, 8) << log;
    EXPECT_EQ(last_line(log), std::string(kCoverLast) + c.last) << log;
    // The last line says "no mpeg4 encoder in this build for the cover", a different word order,
    // so it doesn't add to this count.
    EXPECT_EQ(count_of(log, "This build has no mpeg4 encoder for the cover (stream #0:1, an attached picture): " +
                                std::string(c.last) + ".\n"),
              1u)
        << log;

    // Each way named: the cover kept as the cover, or left out, the song
    // written.
    const std::string kept = dir + "kept-" + c.out, left = dir + "left-" + c.out;
    // Taken from the expected text, so the run below uses the very option that the message names.
    const std::string leave = strstr(c.last, "-map -0:1") ? "-map -0:1" : "-vn";
    std::string run = korvid(in + c.args + " -c:v copy '" + kept + "'", &code);
    ASSERT_EQ(code, 0) << run;
    run = korvid(in + c.args + " " + leave + " '" + left + "'", &code);
    ASSERT_EQ(code, 0) << run;
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo("General;%Cover%|%AudioCount%", kept), "Yes|1\n");
        // mediainfo leaves absent fields empty, so "|1|" means no cover, one audio track and no
        // video track.
        EXPECT_EQ(mediainfo("General;%Cover%|%AudioCount%|%VideoCount%", left), "|1|\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, CoverEncoderChoice, ::testing::ValuesIn(kCovers),
                         [](const auto &info) { return std::string(info.param.name); });

// The twin: a real video track keeps the refusal that offers the encoders,
// its last line naming no cover.
TEST(CoverEncoderChoiceTwin, RealVideoIsNoCover)
{
    int code = -1;
    const std::string out = ::testing::TempDir() + "korvid_twin_" + std::to_string(getpid()) + ".mp4";
    // Copying the sound leaves the video track as the only one that needs an encoder.
    const std::string log = korvid("-i '" + test_data_path("h264-main-aac.mp4") + "' -c:a copy '" + out + "'", &code);
    std::remove(out.c_str());
    EXPECT_EQ(code, 8) << log;
    // Compared as a whole line, so a cover clause after "in this build" would fail here.
    EXPECT_EQ(last_line(log), "Error opening output files: Encoder not found: no mpeg4 encoder in this build") << log;
    EXPECT_EQ(count_of(log, "This build has no mpeg4 encoder: -c:v mjpeg or -c:v libsvtav1 encodes to a codec mp4 "
                            "takes, -c:v copy keeps the track as it is, -vn drops it.\n"),
              1u)
        << log;
    // This searches the entire log, file names included, so the input and output paths must not
    // contain the word either.
    EXPECT_EQ(log.find("cover"), std::string::npos) << log;
}

} // namespace
