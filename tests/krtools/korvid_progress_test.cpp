// The progress line and the -progress blocks. The reporter keeps its state
// for the whole process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/utils.h"
#include "pty_harness.h"

namespace {

// Checks the text print_progress_report makes from the global output state. A test calls in_child,
// whose body describes the outputs with make_outputs, sets globals such as stats or copyts, and
// calls the reporter with a last-report flag, a start, the current time and the media time, in
// microseconds; the parent then compares what was printed. Changes to globals happen in the child
// and end with it, so tests need no clean-up of them and cannot affect one another.
struct StreamCfg {
    int type;
    bool encoded;
    uint64_t packets;
    int quality;
};

// Only its address is used here: a non-null enc marks a stream as encoded.
Encoder dummy_encoder;
OutputFilter video_filter;

// One output file with these streams, written bytes so far.
void make_outputs(const std::vector<StreamCfg> &streams, int64_t bytes)
{
    // Static because output_files still points at these objects after the function returns. The
    // arrays hold four streams, so a test may describe no more than that.
    static OutputFile of;
    static OutputFile *files[1] = {&of};
    static OutputStream osts[4];
    static OutputStream *ost_ptrs[4];
    of.bytes_written = bytes;
    of.streams = ost_ptrs;
    of.nb_streams = (int)streams.size();
    for (size_t i = 0; i < streams.size(); i++) {
        OutputStream *ost = &osts[i];
        ost_ptrs[i] = ost;
        ost->file = &of;
        ost->index = (int)i;
        ost->type = streams[i].type;
        ost->enc = streams[i].encoded ? &dummy_encoder : nullptr;
        ost->packets_written = streams[i].packets;
        ost->quality = streams[i].quality;
    }
    output_files = files;
    nb_output_files = 1;
    // Equal to the number of outputs, so the first report is not held back;
    // ReportsWaitForTheOutputsAndThePeriod sets it to 0 to get that wait.
    nb_outputs_described = 1;
}

// Runs body in a child process and returns what it printed.
std::string in_child(const std::function<void()> &body)
{
    PtyChild child([&body] {
        nx_log_set_level(NX_LOG_INFO);
        body();
        return 0;
    });
    // Waits for the child to end before its output is taken. A body that calls _exit with another
    // status fails the test here.
    EXPECT_EQ(child.finish(), 0);
    return child.output();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Progress, LastReportLine)
{
    const std::string out = in_child([] {
        // 30 frames in 2 s give fps 15, 236 / 118 gives q 2.0, 187500 / 1024 gives 183KiB, 187500
        // * 8 bits over 1.5 s give 1000.0kbits/s, and 1.5 s of media in 2 s gives 0.75x. The audio
        // stream adds nothing to the line.
        make_outputs({{NXMEDIA_TYPE_VIDEO, true, 30, 2 * 118}, {NXMEDIA_TYPE_AUDIO, false, 50, -1}},
                     187500);
        print_progress_report(1, 0, 2000000, 1500000);
    });
    EXPECT_EQ(out, "frame=   30 fps= 15 q=2.0 Lsize=     183KiB time=00:00:01.50 "
                   "bitrate=1000.0kbits/s speed=0.75x elapsed=0:00:02.00    \n");
}

TEST(Progress, UnknownTimeAndShortRuns)
{
    // Under a second: fps 0 with one decimal; no time: N/A everywhere.
    const std::string out = in_child([] {
        // Without an encoder q is shown as -1.0; it is not the quality divided by 118.
        make_outputs({{NXMEDIA_TYPE_VIDEO, false, 3, -1}}, 1024);
        print_progress_report(1, 0, 500000, NX_NOPTS_VALUE);
    });
    EXPECT_EQ(out, "frame=    3 fps=0.0 q=-1.0 Lsize=       1KiB time=N/A bitrate=N/A speed=N/A "
                   "elapsed=0:00:00.50    \n");
}

TEST(Progress, LaterVideoStreamsOnlyAddTheirQuality)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_VIDEO, true, 10, 118},
                      {NXMEDIA_TYPE_VIDEO, true, 10, 3 * 118}},
                     0);
        print_progress_report(1, 0, 1000000, 0);
    });
    // A match at position 0 means the line starts with this text. The L of a last report follows
    // the first video stream's figures, so the second quality lands between it and "size=". At
    // exactly 1 s the fps is still 0.0.
    EXPECT_EQ(out.rfind("frame=   10 fps=0.0 q=1.0 Lq=3.0 size=       0KiB time=00:00:00.00 ", 0),
              0u)
        << out;
}

TEST(Progress, DuplicatedAndDroppedFramesAreShownWhenAny)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_VIDEO, true, 10, 118}}, 0);
        video_filter.nb_frames_dup = 2;
        video_filter.nb_frames_drop = 1;
        // The counts are read through the stream's filter, so it must be linked before the report.
        output_files[0]->streams[0]->filter = &video_filter;
        print_progress_report(1, 0, 1000000, 1000000);
    });
    EXPECT_NE(out.find("bitrate=   0.0kbits/s dup=2 drop=1 speed=   1x"), std::string::npos)
        << out;
}

TEST(Progress, CopytsCountsFromTheFirstTimestamp)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_AUDIO, false, 1, -1}}, 0);
        copyts = 1;
        // The first report makes 10 s the origin and shows 0; the second shows 12.5 - 10 = 2.5 s.
        // Both calls must share one child, since the reporter remembers the origin.
        print_progress_report(0, 0, 1000000, 10000000);
        print_progress_report(1, 0, 2000000, 12500000);
    });
    EXPECT_NE(out.find("time=00:00:00.00 "), std::string::npos) << out;
    EXPECT_NE(out.find("time=00:00:02.50 "), std::string::npos) << out;
}

TEST(Progress, ReportsWaitForTheOutputsAndThePeriod)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_AUDIO, false, 1, -1}}, 0);
        stats_period = 500000;
        // No output described yet: the first report waits, whatever the time.
        nb_outputs_described = 0;
        print_progress_report(0, 0, 100000, 100000);
        print_progress_report(0, 0, 900000, 900000);
        nb_outputs_described = 1;
        print_progress_report(0, 0, 1000000, 1000000); // first: printed
        print_progress_report(0, 0, 1400000, 1400000); // within the period
        // 1.5 s is exactly one period after the report at 1.0 s, which is enough. The skipped call
        // at 1.4 s does not restart the wait.
        print_progress_report(0, 0, 1500000, 1500000); // a period later
    });
    EXPECT_EQ(out.find("time=00:00:00.10"), std::string::npos) << out;
    EXPECT_EQ(out.find("time=00:00:00.90"), std::string::npos) << out;
    EXPECT_NE(out.find("time=00:00:01.00"), std::string::npos) << out;
    EXPECT_EQ(out.find("time=00:00:01.40"), std::string::npos) << out;
    // A report that is not the last ends in a carriage return, so the next one overwrites it on
    // the terminal.
    EXPECT_NE(out.find("time=00:00:01.50 bitrate=   0.0kbits/s speed=   1x elapsed=0:00:01.50    \r"),
              std::string::npos)
        << out;
}

TEST(Progress, StatsOffLeavesOnlyTheLastLine)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_AUDIO, false, 1, -1}}, 0);
        stats = 0;
        print_progress_report(0, 0, 1000000, 1000000);
        print_progress_report(0, 0, 2000000, 2000000);
        print_progress_report(1, 0, 3000000, 3000000);
    });
    EXPECT_EQ(out.find("time=00:00:01.00"), std::string::npos) << out;
    EXPECT_EQ(out.find("time=00:00:02.00"), std::string::npos) << out;
    EXPECT_NE(out.find("time=00:00:03.00"), std::string::npos) << out;
}

TEST(Progress, ProgressOutputGivesKeyValueBlocks)
{
    char tmpl[] = "/tmp/korvid_progress_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // mkstemp is wanted only for a unique name; the child opens the path again itself.
    close(fd);
    const std::string path = tmpl;
    in_child([&path] {
        make_outputs({{NXMEDIA_TYPE_VIDEO, true, 30, 2 * 118}}, 187500);
        // Turns off the periodic terminal line but not the blocks, which go to progress_nxio.
        stats = 0;
        nxio_open2(&progress_nxio, path.c_str(), NXIO_FLAG_WRITE, nullptr, nullptr);
        print_progress_report(0, 0, 2000000, 1500000);
        print_progress_report(1, 0, 3000000, NX_NOPTS_VALUE);
        if (progress_nxio)
            _exit(3); // the last report closes it
    });
    // The second block has 30 frames in 3 s, hence fps 10.00; with no media time, the bitrate,
    // times and speed become N/A while total_size stays known.
    EXPECT_EQ(read_file(path),
              "frame=30\nfps=15.00\nstream_0_0_q=2.0\nbitrate=1000.0kbits/s\n"
              "total_size=187500\nout_time_us=1500000\nout_time_ms=1500000\n"
              "out_time=00:00:01.500000\ndup_frames=0\ndrop_frames=0\nspeed=0.75x\n"
              "progress=continue\n"
              "frame=30\nfps=10.00\nstream_0_0_q=2.0\nbitrate=N/A\ntotal_size=187500\n"
              "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\ndup_frames=0\ndrop_frames=0\n"
              "speed=N/A\nprogress=end\n");
    unlink(path.c_str());
}

TEST(Progress, NegativeTimesCarryTheirSign)
{
    const std::string out = in_child([] {
        make_outputs({{NXMEDIA_TYPE_AUDIO, false, 1, -1}}, 0);
        // The sign goes once in front of the whole time, with the fields taken from the absolute
        // value: 2.5 s gives 00:00:02.50.
        print_progress_report(1, 0, 1000000, -2500000);
    });
    EXPECT_NE(out.find("time=-00:00:02.50 "), std::string::npos) << out;
}

} // namespace
