// The built program stopped by a signal as a user stops it: Ctrl-C,
// SIGTERM, a hang-up (sent, or the terminal closed under it) while an
// encode runs slower than real time. The run ends promptly with status 255
// and keeps a file whose tracks end together, as GStreamer's qtdemux and
// mediainfo read it; a track that had ended of itself before the signal
// keeps its own end, and a hang-up ignored by the caller (nohup) is
// ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_harness.h"
#include "track_ends.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// One frame of the fixture's video (30 fps), in nanoseconds; its AAC
// frames (1024 samples at 44.1 kHz) are shorter.
constexpr int64_t kFrameNs = 33333334;

// The encoder's packets, one line each, in the file STATS.
const std::string kStats = " -stats_enc_post STATS -stats_enc_post_fmt {n}";


// Waits until the encoder's statistics file counts `packets` packets (a
// guard of 60 s against a run that never gets there).
bool wait_packets(const std::string &stats, int packets)
{
    const Clock::time_point t0 = Clock::now();
    while (lines_in(stats) < packets) {
        if (Clock::now() - t0 > std::chrono::seconds(60))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SignalEnd : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_sig_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        for (const char *name : {"out.mp4", "enc.stats", "in.fifo"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return !stat((dir + name).c_str(), &st);
    }
    // The program's arguments: the options given (IN for the fixture,
    // STATS for the file that counts the encoder's packets), then out.mp4.
    std::vector<std::string> argv(const std::string &options) const
    {
        std::vector<std::string> a{KORVID_EXE, "-hide_banner", "-nostats"};
        std::istringstream words(options);
        for (std::string w; words >> w;)
            a.push_back(w == "IN"      ? test_data_path("h264-main-aac.mp4")
                        : w == "STATS" ? dir + "enc.stats"
                                       : w);
        a.push_back("-y");
        a.push_back(dir + "out.mp4");
        return a;
    }
};

// A 720p AV1 encode at a slow preset runs far slower than real time (a
// few pictures a second), and the whole input's audio is read and copied
// long before its pictures are encoded: stopped after some packets, the audio used to run on past
// the pictures to the end of the input. Whatever the signal, both tracks
// now end within a frame of each other, where the pictures stopped.
TEST_F(SignalEnd, TracksEndTogetherWhateverTheSignal)
{
    struct Case {
        const char *what;
        int sig; // 0: the terminal is closed under the program
    };
    const Case cases[] = {
        {"SIGINT (Ctrl-C)", SIGINT},
        {"SIGTERM", SIGTERM},
        {"SIGHUP", SIGHUP},
        {"terminal closed", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PtyChild child(argv("-i IN -vf scale=1280:720 -c:v libsvtav1 -preset 4 -svtav1-params "
                            "lookahead=0:hierarchical-levels=2 -c:a copy" + kStats));
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(wait_packets(dir + "enc.stats", 1)) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point t0 = Clock::now();
        if (c.sig)
            kill(child.pid(), c.sig);
        else
            child.hang_up();
        // Whether the run stopped or encoded on is told by its frames
        // (fewer than the input's 60), not by the clock.
        while (!has_ended(child.pid()) &&
               std::chrono::duration<double>(Clock::now() - t0).count() < kStopHangS)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(has_ended(child.pid())) << "still running " << kStopHangS << " s after";
        EXPECT_EQ(child.finish(), 255) << child.output();
        if (c.sig) {
            EXPECT_NE(child.output().find("Exiting normally, received signal " +
                                          std::to_string(c.sig) + "."),
                      std::string::npos)
                << child.output();
        }
        const std::string out = dir + "out.mp4";
        ASSERT_TRUE(exists("out.mp4")) << child.output();
        if (have_tool("mediainfo")) {
            const int frames = mediainfo_frames(out);
            EXPECT_GT(frames, 0);
            EXPECT_LT(frames, 60) << "the run was not cut short";
            const int video_ms = mediainfo_ms(out, "Video");
            const int audio_ms = mediainfo_ms(out, "Audio");
            EXPECT_GT(video_ms, 0);
            EXPECT_NEAR(audio_ms, video_ms, kFrameNs / 1000000 + 1);
        }
        if (have_tool("gst-launch-1.0")) {
            const int64_t video = qtdemux_end_ns(out, "video_0");
            const int64_t audio = qtdemux_end_ns(out, "audio_0");
            EXPECT_GT(video, 0) << "qtdemux dropped the video track";
            EXPECT_GT(audio, 0) << "qtdemux dropped the audio track";
            EXPECT_NEAR(static_cast<double>(audio), static_cast<double>(video),
                        static_cast<double>(kFrameNs));
        }
        unlink(out.c_str());
        unlink((dir + "enc.stats").c_str());
    }
}

// A signal before the encoder gave out any picture: the copied audio would
// be the whole file, alone; nothing playable together is left, so the file
// is not kept, and the line says the stop emptied it, not the options.
TEST_F(SignalEnd, NoPictureYetKeepsNoFile)
{
    PtyChild child(argv("-i IN -vf scale=1280:720 -c:v libsvtav1 -preset 1 -c:a copy" + kStats));
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(lines_in(dir + "enc.stats"), 0) << "the encoder gave out a packet within 1 s";
    EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
    EXPECT_EQ(child.finish(), 255) << child.output();
    EXPECT_FALSE(exists("out.mp4")) << child.output();
    EXPECT_EQ(child.output().find("-ss / -t / -frames"), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("before the run was stopped by signal 15"), std::string::npos)
        << child.output();
}

// The audio of a second input stops at 0.5 s of itself; the pictures (the
// first input four times over, 8 s) are read at their own pace and stopped
// past a second. The audio that ended before the signal is no point to cut
// at: the pictures keep what was encoded of them.
TEST_F(SignalEnd, ATrackThatEndedBeforeTheSignalKeepsItsEnd)
{
    PtyChild child(argv("-re -stream_loop 3 -i IN -t 0.5 -i IN -map 0:v -map 1:a -c:v libsvtav1 "
                        "-preset 10 -svtav1-params lookahead=0:pred-struct=1 -c:a copy" +
                        kStats));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wait_packets(dir + "enc.stats", 36)) << child.output();
    EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
    EXPECT_EQ(child.finish(), 255) << child.output();
    const std::string out = dir + "out.mp4";
    ASSERT_TRUE(exists("out.mp4")) << child.output();
    if (have_tool("mediainfo")) {
        EXPECT_GE(mediainfo_ms(out, "Video"), 1200);
        EXPECT_LE(mediainfo_ms(out, "Audio"), 550);
        EXPECT_LT(mediainfo_frames(out), 240) << "the run was not cut short";
    }
    if (have_tool("gst-launch-1.0")) {
        EXPECT_GE(qtdemux_end_ns(out, "video_0"), 1200000000);
        EXPECT_LE(qtdemux_end_ns(out, "audio_0"), 550000000);
    }
}

// Started with the hang-up ignored (nohup), the program keeps it so: a
// hang-up while it waits for its input changes nothing, and the run ends
// whole once the input comes.
TEST_F(SignalEnd, IgnoredHangUpStaysIgnored)
{
    const std::string fifo = dir + "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The child inherits the ignored hang-up across its exec, as from nohup.
    void (*const before)(int) = signal(SIGHUP, SIG_IGN);
    PtyChild child(argv("-i " + fifo + " -c copy"));
    signal(SIGHUP, before);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(catches_signal(child.pid(), SIGTERM, 30.0));
    kill(child.pid(), SIGHUP);
    // A fragmented file: read through a FIFO without seeking.
    std::ifstream src(test_data_path("h264-aac-fragmented.mp4"), std::ios::binary);
    std::stringstream bytes;
    bytes << src.rdbuf();
    const std::string whole = bytes.str();
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    close(fd);
    EXPECT_EQ(child.finish(), 0) << child.output();
    EXPECT_EQ(child.output().find("received signal"), std::string::npos) << child.output();
    // Whole: as the same copy straight from the file.
    if (have_tool("mediainfo")) {
        const int frames = mediainfo_frames(dir + "out.mp4");
        int status = 0;
        run_command("'" + std::string(KORVID_EXE) + "' -v quiet -i '" +
                        test_data_path("h264-aac-fragmented.mp4") + "' -c copy -y '" + dir +
                        "out.mp4' </dev/null",
                    &status);
        EXPECT_EQ(frames, mediainfo_frames(dir + "out.mp4"));
        EXPECT_GT(frames, 0);
    }
}

} // namespace
