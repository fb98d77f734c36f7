// One command, one file: with the bit-exact flags a transcode writes the
// same bytes on every run and at any thread count, also when the sound
// outlasts the pictures by more than the interleaving delay (the last
// pictures then leave the decoder only at the end of the input, while the
// sound has run far ahead). The file is read back by mediainfo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// One second of H.264 pictures, 12.4 s of AAC (scripts/make-audio-tail-fixture.sh).
const char kAudioTail[] = "h264-aac-audio-tail.mp4";

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

std::vector<char> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class KorvidMuxOrder : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = (std::filesystem::temp_directory_path() /
               ("korvid_mux_order_" + std::to_string(getpid())))
                  .string();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Exit status of the A+V transcode to MOV at the given thread count
    // (of the decoders; of the encoders too when encoder_threads is set).
    int transcode(int threads, const std::string &out, std::string *log,
                  int encoder_threads = 0)
    {
        const std::string enc =
            encoder_threads ? " -threads " + std::to_string(encoder_threads) : "";
        int status = -1;
        *log = run_command(quoted(KORVID_EXE) + " -hide_banner -nostdin -y -v error -threads " +
                               std::to_string(threads) + " -i " +
                               quoted(test_data_path(kAudioTail)) +
                               " -c:v mjpeg -c:a aac -fflags +bitexact -flags +bitexact" + enc +
                               " " + quoted(out) + " 2>&1",
                           &status);
        return status;
    }
};

TEST_F(KorvidMuxOrder, SoundOutlastingPicturesGivesOneFileAtAnyThreadCount)
{
    std::vector<char> first;
    int differing = 0;
    for (int threads : {1, 8}) {
        for (int run = 0; run < 6; run++) {
            const std::string out =
                dir + "/t" + std::to_string(threads) + "_" + std::to_string(run) + ".mov";
            std::string log;
            ASSERT_EQ(transcode(threads, out, &log), 0) << log;
            const std::vector<char> bytes = file_bytes(out);
            ASSERT_FALSE(bytes.empty());
            if (first.empty())
                first = bytes;
            else if (bytes != first)
                ADD_FAILURE() << "run " << run << " at " << threads << " threads differs ("
                              << ++differing << " so far)";
        }
    }

    // The MJPEG encoder's own frame threads, each with its rate control:
    // the file may differ from one thread's, but not from run to run.
    for (int threads : {4, 8}) {
        std::vector<char> once;
        for (int run = 0; run < 4; run++) {
            const std::string out =
                dir + "/e" + std::to_string(threads) + "_" + std::to_string(run) + ".mov";
            std::string log;
            ASSERT_EQ(transcode(threads, out, &log, threads), 0) << log;
            const std::vector<char> bytes = file_bytes(out);
            ASSERT_FALSE(bytes.empty());
            if (once.empty())
                once = bytes;
            else
                EXPECT_TRUE(bytes == once) << "run " << run << " at " << threads
                                           << " encoder threads differs";
        }
    }

    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is not installed";
    const std::string out = quoted(dir + "/t1_0.mov");
    int status = 0;
    const std::string video = run_command("mediainfo --Inform='Video;%Format% %FrameCount%' " + out, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(video.substr(0, video.find_last_not_of("\r\n") + 1), "JPEG 30");
    const std::string audio = run_command("mediainfo --Inform='Audio;%Format% %Duration%' " + out, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(audio.substr(0, audio.find_last_not_of("\r\n") + 1), "AAC 12400");
}

} // namespace
