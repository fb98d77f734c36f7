// Stream probing decodes audio now that the MP3 and PCM decoders exist:
// a copy of the MP4 with an MP3 track no longer complains about its
// parameters, and the summary shows the decoders' sample formats.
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
