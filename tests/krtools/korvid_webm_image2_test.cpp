// The built program writing WebM and image sequences: a stream copy of a
// WebM file checked with mkvmerge, mkvinfo, GStreamer and mediainfo when
// they are installed; the WebM refusals; and one file per packet.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Each test gets a new directory of its own and writes the program's output there. dir ends in a
// slash, so a file name is appended to it directly. A test calls korvid() for the exit status and
// messages, then judges the files left behind with size_of() or with outside tools.
class KorvidOut : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string, and
        // tmpl holds the real name afterwards. dir is set only once that has worked; on a failure
        // the assertion leaves SetUp with dir still empty.
        std::string tmpl = ::testing::TempDir() + "korvid_webm_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files go first. Skipping names that start
        // with a dot passes over "." and "..", but also over hidden files: a test that leaves one,
        // or a subdirectory, leaves its directory behind.
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((dir + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    // Runs korvid with the arguments; returns its exit status and its
    // messages.
    int korvid(const std::string &args, std::string *log = nullptr)
    {
        int status = 0;
        // The line goes through a shell, so callers quote the paths in args. -y and the empty
        // standard input keep a run from waiting for an answer, and 2>&1 puts the messages into
        // the returned text.
        const std::string out = run_command(std::string(KORVID_EXE) +
                                                " -nostdin -hide_banner -loglevel warning -y " +
                                                args + " </dev/null 2>&1",
                                            &status);
        if (log)
            *log = out;
        return status;
    }
    long size_of(const std::string &name) const
    {
        struct stat sb;
        // -1 stands for a file that does not exist, which keeps it apart from an empty one (0);
        // tests compare with -1 to show that a file was not written.
        return stat((dir + name).c_str(), &sb) ? -1 : static_cast<long>(sb.st_size);
    }
};

// The (size, Adler-32) of each frame per track, as mkvinfo lists them.
std::map<int, std::vector<std::string>> mkvinfo_frames(const std::string &path)
{
    int status = 0;
    const std::string out = run_command("mkvinfo -s -c '" + path + "'", &status);
    std::map<int, std::vector<std::string>> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int track = 0;
        const size_t size = line.find(", size ");
        // %*s skips the word for the kind of frame and is not counted, so a result of 1 means the
        // track number was read. The text kept starts at ", size ": what stands before it, such as
        // the kind of frame, is not compared.
        if (sscanf(line.c_str(), "%*s frame, track %d", &track) == 1 && size != std::string::npos)
            frames[track].push_back(line.substr(size));
    }
    return frames;
}

TEST_F(KorvidOut, WebmCopyReadByIndependentTools)
{
    const std::string in = test_data_path("av1-opus.webm");
    const std::string out = dir + "out.webm";
    // The Opus lead-in (8 packets before time 0, the first lace of the
    // input) is kept by a plain copy.
    ASSERT_EQ(korvid("-i '" + in + "' -c copy -bitexact '" + out + "'"), 0);
    // A missing tool is only noted here, so the checks of the installed ones still run.
    std::vector<std::string> missing;
    int status = 0;
    if (have_tool("mkvmerge")) {
        const std::string json = run_command("mkvmerge -J '" + out + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
        EXPECT_NE(json.find("\"muxing_application\": \"Nxfm\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"writing_application\": \"Nxfm\""), std::string::npos) << json;
        // The line end belongs to the match: without it "uid": 1 would also be found in 10 or 123.
        EXPECT_NE(json.find("\"uid\": 1\n"), std::string::npos) << json;
        EXPECT_NE(json.find("\"uid\": 2\n"), std::string::npos) << json;
    } else {
        missing.push_back("mkvmerge");
    }
    if (have_tool("mkvinfo")) {
        const auto want = mkvinfo_frames(in), got = mkvinfo_frames(out);
        // Without this, two listings from which no frame was parsed would compare equal and pass.
        ASSERT_EQ(want.size(), 2u);
        EXPECT_EQ(got, want);
    } else {
        missing.push_back("mkvinfo");
    }
    if (have_tool("gst-launch-1.0")) {
        // timeout ends a pipeline that hangs with a nonzero status, so it fails the check below.
        run_command("timeout 20 gst-launch-1.0 -q filesrc location='" + out +
                        "' ! matroskademux ! fakesink",
                    &status);
        EXPECT_EQ(status, 0);
    } else {
        missing.push_back("gst-launch-1.0");
    }
    if (have_tool("mediainfo")) {
        const std::string info = run_command("mediainfo '" + out + "'", &status);
        EXPECT_NE(info.find("Format                                   : WebM"), std::string::npos)
            << info;
        EXPECT_NE(info.find("Format                                   : AV1"), std::string::npos);
        EXPECT_NE(info.find("Format                                   : Opus"), std::string::npos);
    } else {
        missing.push_back("mediainfo");
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string &m : missing)
            names += " " + m;
        // The skip comes last because it leaves the test; a check that failed earlier still makes
        // the test fail.
        GTEST_SKIP() << "not installed, not checked:" << names;
    }
}

TEST_F(KorvidOut, H264IntoWebmIsRefused)
{
    std::string log;
    EXPECT_NE(korvid("-i '" + test_data_path("h264-cbp-cavlc.mp4") + "' -c copy '" + dir +
                         "out.webm'",
                     &log),
              0);
    // Other failures give a nonzero status too; the message ties this one to the codec.
    EXPECT_NE(log.find("Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT "
                       "subtitles are supported for WebM."),
              std::string::npos)
        << log;
}

TEST_F(KorvidOut, TooLittleCueSpaceFailsTheRun)
{
    std::string log;
    // Audio only with 100 ms clusters: one cue per cluster, well over 50 bytes.
    EXPECT_NE(korvid("-i '" + test_data_path("av1-opus.webm") +
                         "' -map 0:a -c copy -cluster_time_limit 100 -reserve_index_space 50 '" +
                         dir + "out.webm'",
                     &log),
              0);
    // The match stops before the size needed, which depends on the clusters written.
    EXPECT_NE(log.find("Insufficient space reserved for Cues: 50 < "), std::string::npos) << log;
    EXPECT_NE(log.find(". No Cues will be output."), std::string::npos) << log;
}

TEST_F(KorvidOut, ImageSequenceHasTheSampleSizes)
{
    const std::string in = test_data_path("h264-cbp-cavlc.mp4");
    ASSERT_EQ(korvid("-i '" + in + "' -map 0:v -c copy -f image2 '" + dir + "p%03d.h264'"), 0);
    std::ifstream ref(test_data_path("h264-cbp-cavlc.mp4.qtdemux"));
    std::vector<long> sizes;
    for (std::string line; std::getline(ref, line);) {
        int stream = 0;
        long size = 0;
        // The first two numbers of a line are the stream and the packet size. Comment lines, lines
        // that do not parse and other streams are passed over.
        if (line[0] != '#' && sscanf(line.c_str(), "%d %ld", &stream, &size) == 2 && stream == 0)
            sizes.push_back(size);
    }
    // An unreadable reference would leave no sizes, and the loop below would then check nothing.
    ASSERT_EQ(sizes.size(), 30u);
    for (size_t i = 0; i < sizes.size(); i++) {
        char name[32];
        // File numbers start at 1 when no start is given: sizes[0] belongs to p001.h264, sizes[29]
        // to p030.h264.
        snprintf(name, sizeof(name), "p%03zu.h264", i + 1);
        EXPECT_EQ(size_of(name), sizes[i]) << name;
    }
    // One past the last packet: no extra file is written.
    EXPECT_EQ(size_of("p031.h264"), -1);
}

TEST_F(KorvidOut, ImageSequenceStartNumberAndAtomicWriting)
{
    const std::string in = test_data_path("h264-cbp-cavlc.mp4");
    ASSERT_EQ(korvid("-i '" + in + "' -map 0:v -c copy -frames:v 2 -start_number 5 "
                     "-atomic_writing 1 -f image2 '" + dir + "out%03d.h264'"),
              0);
    // Two packets counted from 5 give 005 and 006; 004 must not exist, and no .tmp name may remain
    // after the run.
    EXPECT_GT(size_of("out005.h264"), 0);
    EXPECT_GT(size_of("out006.h264"), 0);
    EXPECT_EQ(size_of("out004.h264"), -1);
    EXPECT_EQ(size_of("out005.h264.tmp"), -1);
}

TEST_F(KorvidOut, ImageWithoutPatternFailsOnSecondPacket)
{
    std::string log;
    // With no number pattern in the name, the second packet would need the same file as the first.
    EXPECT_NE(korvid("-i '" + test_data_path("h264-cbp-cavlc.mp4") +
                         "' -map 0:v -c copy -f image2 '" + dir + "out.h264'",
                     &log),
              0);
    EXPECT_NE(log.find("Cannot write more than one file with the same name. Are you missing the "
                       "-update option or a sequence pattern?"),
              std::string::npos)
        << log;
}

} // namespace
