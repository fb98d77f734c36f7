// -re on an MP4 with pictures, sound and timed text (GStreamer's mp4mux
// and qtmux), every track mapped, beside the twin without the text: the
// same pictures and sound, read by qtdemux and mediainfo, and the text
// kept. How fast it runs is measured in bench/read_rate_pace.py; a lag
// measured at the text's own time had held every track back to it.
#include <gtest/gtest.h>

#include <string>

#include "gst_elements.h"
#include "korvid_read_via.h"
#include "track_ends.h"

namespace {

struct Row {
    const char *name;
    const char *mux;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

class ReadRateText : public DamagedFixture<Row> {};

TEST_P(ReadRateText, KeepsEveryTrackAsWithoutTheText)
{
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mediainfo python3");
    if (!have_gst_elements({"subparse", "mp4mux", "qtmux", "qtdemux", "lamemp3enc", "mpegaudioparse"}))
        GTEST_SKIP() << "a GStreamer element of the recipe is missing";
    const std::string in = dir + "in.mp4";
    ASSERT_EQ(run_recipe(dir, "python3 -c \"\n"
                              "t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))\n"
                              "for i in range(4):\n"
                              "    print(i + 1); print(t(i * 0.7 + 0.2) + ' --> ' + t(i * 0.7 + 0.5)); "
                              "print('line %d' % (i + 1)); print()\n"
                              "\" > $D/subs.srt && gst-launch-1.0 -q " +
                                  std::string(GetParam().mux) +
                                  " name=m ! filesink location=$D/in.mp4 filesrc location=$DATA/h264-main-aac.mp4 "
                                  "! qtdemux name=d d. ! video/x-h264 ! queue ! m.video_0 audiotestsrc "
                                  "num-buffers=100 samplesperbuffer=1152 ! audio/x-raw,rate=44100,channels=2 ! "
                                  "lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 filesrc location=$D/subs.srt ! "
                                  "subparse ! queue ! m.subtitle_0"),
              "");
    int status = 0;
    const std::string run = std::string(KORVID_EXE) + " -nostdin -hide_banner -nostats -v error -re -i " +
                            single_quoted(in) + " -t 2 ";
    const std::string with = dir + "with.mp4", without = dir + "without.mp4";
    const std::string log = run_command(run + "-map 0 -c copy -y " + single_quoted(with) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const std::string twin =
        run_command(run + "-map 0:v -map 0:a -c copy -y " + single_quoted(without) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << twin;

    EXPECT_GT(mediainfo_ms(with, "Text"), 0);
    EXPECT_EQ(mediainfo_ms(without, "Text"), 0);
    for (const char *kind : {"Video", "Audio"}) {
        EXPECT_GT(mediainfo_ms(without, kind), 1900) << kind;
        EXPECT_EQ(mediainfo_ms(with, kind), mediainfo_ms(without, kind)) << kind;
    }
    for (const char *pad : {"video_0", "audio_0"}) {
        EXPECT_GT(qtdemux_end_ns(without, pad), 1900000000) << pad;
        EXPECT_EQ(qtdemux_end_ns(with, pad), qtdemux_end_ns(without, pad)) << pad;
    }
}

const Row kRows[] = {
    {"Mp4mux", "mp4mux"},
    {"Qtmux", "qtmux"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReadRateText, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
