// Stream probing decodes audio now that the MP3 and PCM decoders exist:
// a copy of the MP4 with an MP3 track no longer complains about its
// parameters, and the summary shows the decoders' sample formats. A
// Matroska layer II track needs the mp3 decoder named for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"

TEST(KorvidAudioProbe, Mp3TrackParametersAreFound)
{
    char dir[] = "/tmp/korvid_probe_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    int status = -1;
    const std::string log =
        run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -i '" +
                        test_data_path("h264-mp3-editlist.mp4") + "' -c copy -y '" + out +
                        "' 2>&1 </dev/null",
                    &status);
    unlink(out.c_str());
    rmdir(dir);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("Could not find codec parameters"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio: mp3 (mp4a / 0x6134706D), 44100 Hz, stereo, s16p"),
              std::string::npos)
        << log;
}

// A Matroska A_MPEG/L2 track is an "mp2" stream, which has no decoder of
// its own: refused by name, and decoded whole once the mp3 decoder is
// named for it before the input.
TEST(KorvidAudioProbe, LayerTwoInMatroskaNeedsTheMp3DecoderNamed)
{
    char dir[] = "/tmp/korvid_probe_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    const std::string in = "'" + test_data_path("mpa-l2-48k-112.mkv") + "'";
    int status = -1;
    std::string log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -y -i " + in +
                                      " -c:a aac '" + out + "' 2>&1 </dev/null",
                                  &status);
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(log.find("Audio: mp2, 48000 Hz, stereo"), std::string::npos) << log;
    EXPECT_NE(log.find("no decoder for mp2 (input stream 0:0)"), std::string::npos) << log;

    log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -y -loglevel verbose " +
                          "-c:a mp3 -i " + in + " -c:a aac '" + out + "' 2>&1 </dev/null",
                      &status);
    unlink(out.c_str());
    rmdir(dir);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("13 frames decoded; 0 decode errors (14976 samples)"), std::string::npos)
        << log;
}
