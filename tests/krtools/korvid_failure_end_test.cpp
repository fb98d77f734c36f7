// The built program on runs that fail: every one ends promptly with a
// non-zero exit, leaves no output file behind, and its first error line
// says why. Signals end a run that waits for input, at the opening of a
// FIFO without writer or with the encoder waiting for pictures; a run cut
// short after packets were written keeps a file that reads back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "pty_harness.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first line of the program's own error messages; the AV1 library
// prints its banner lines ("Svt[...") on its own.
std::string first_error_line(const std::string &log)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.rfind("Svt[", 0) != 0)
            return line;
    return "";
}

// A CABAC MP4 damaged as a bad disk or transfer would: 20 runs of 16
// pseudo-random bytes in the media data, the first inside the first
// picture, so that no picture decodes at all.
std::string damaged_cabac(const std::string &src)
{
    std::string b = read_file(src);
    size_t start = 0, end = 0;
    for (size_t pos = 0; pos + 8 <= b.size();) {
        const auto *p = reinterpret_cast<const uint8_t *>(b.data() + pos);
        const size_t size = (size_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (!memcmp(p + 4, "mdat", 4)) {
            start = pos + 8;
            end = pos + size;
        }
        if (size < 8)
            break;
        pos += size;
    }
    if (end <= start + 64 || end > b.size())
        return "";
    uint32_t state = 2;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < 20; i++) {
        const size_t off = i == 0 ? start + 8 + next() % 48 : start + next() % (end - start - 16);
        for (int k = 0; k < 16; k++)
            b[off + k] = static_cast<char>(next() & 0xff);
    }
    return b;
}

class FailureEnd : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_fail_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        for (const std::string &name : files())
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return !stat((dir + name).c_str(), &st);
    }
    // Runs the program (killed after 60 s should it hang); its exit status
    // and messages, and how long it took.
    int korvid(const std::string &args, std::string *log, double *secs)
    {
        int status = 0;
        const Clock::time_point t0 = Clock::now();
        *log = run_command("timeout -s KILL 60 '" + std::string(KORVID_EXE) +
                               "' -nostdin -hide_banner -loglevel error -y " + args +
                               " </dev/null 2>&1",
                           &status);
        *secs = seconds_since(t0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

std::string in(const std::string &name)
{
    return "-i '" + test_data_path(name) + "' ";
}

TEST_F(FailureEnd, FailingRunsEndPromptlyWithTheirCauseAndNoFile)
{
    const std::string damaged = dir + "damaged.mp4";
    {
        const std::string bytes = damaged_cabac(test_data_path("h264-high-cabac-bframes.mp4"));
        ASSERT_FALSE(bytes.empty());
        std::ofstream(damaged, std::ios::binary) << bytes;
    }
    const std::string cenc = "-encryption_scheme cenc-aes-ctr -encryption_key "
                             "00112233445566778899aabbccddeeff -encryption_kid "
                             "00112233445566778899aabbccddeeff ";
    struct Case {
        const char *name;
        std::string args;
        const char *output;
        const char *cause;
    };
    const Case cases[] = {
        // A muxer that refuses its header after the encoder started, one
        // per output format.
        {"webm with AAC", in("h264-main-aac.mp4") + "-c:v libsvtav1 -c:a copy", "out.webm",
         "Only VP8 or VP9 or AV1 video and Vorbis or Opus audio"},
        {"webm with MP3", in("h264-mp3-editlist.mp4") + "-c:v libsvtav1 -c:a copy", "out.webm",
         "Only VP8 or VP9 or AV1 video and Vorbis or Opus audio"},
        {"mp4 with cenc AV1", in("h264-main-aac.mp4") + "-c:v libsvtav1 -an " + cenc, "out.mp4",
         "cenc-aes-ctr encryption of av1 is not supported"},
        {"mov with AV1", in("h264-main-aac.mp4") + "-c:v libsvtav1 -an", "out.mov",
         "av1 only supported in MP4 and AVIF"},
        {"image2 with AV1", in("h264-main-aac.mp4") + "-c:v libsvtav1 -an -f image2",
         "out%03d.obu", "av1 pictures are written as avif files, and this build has no avif muxer"},
        // No picture decodes: the encoder is opened at the end of stream
        // and gets none.
        {"damaged CABAC", "-i '" + damaged + "' -c:v libsvtav1", "out.mp4", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        double secs = 0;
        const int status = korvid(c.args + " '" + dir + c.output + "'", &log, &secs);
        EXPECT_NE(status, 0) << log;
        EXPECT_NE(status, 128 + SIGKILL) << log;
        EXPECT_LT(secs, kStopHangS) << log;
        EXPECT_EQ(files(), std::vector<std::string>{"damaged.mp4"}) << log;
        if (*c.cause) {
            EXPECT_NE(first_error_line(log).find(c.cause), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Decode error rate"), std::string::npos) << log;
        }
    }
}

// A filter this build lacks is named on the first line and on the last,
// with or without options, positional ones among them.
TEST_F(FailureEnd, MissingFilterIsNamedFirstAndLast)
{
    struct Case {
        const char *graph;
        const char *name;
    } cases[] = {{"fps=2", "fps"}, {"eq=brightness=0.1", "eq"}, {"null,eq=0.1:1.2", "eq"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.graph);
        std::string log;
        double secs = 0;
        const int status = korvid(in("h264-main-aac.mp4") + "-vf '" + c.graph +
                                      "' -c:v mjpeg -an '" + dir + "out.mov'",
                                  &log, &secs);
        EXPECT_NE(status, 0) << log;
        EXPECT_TRUE(files().empty()) << log;
        EXPECT_NE(first_error_line(log).find(std::string("No such filter: '") + c.name + "'"),
                  std::string::npos)
            << log;
        std::string last = log.substr(0, log.find_last_not_of('\n') + 1);
        last = last.substr(last.rfind('\n') + 1);
        EXPECT_NE(last.find(std::string("this build has no filter '") + c.name + "'"),
                  std::string::npos)
            << log;
    }
}

// A filter that lets no frame through makes an empty output, which is no
// failure: the run ends at once and keeps its file.
TEST_F(FailureEnd, EncoderWithoutPicturesEndsAtOnce)
{
    std::string log;
    double secs = 0;
    const int status = korvid(in("h264-main-aac.mp4") +
                                  "-loglevel warning -vf trim=start_frame=100000 "
                                  "-c:v libsvtav1 -an '" + dir + "out.mp4'",
                              &log, &secs);
    EXPECT_EQ(status, 0) << log;
    EXPECT_LT(secs, kStopHangS) << log;
    EXPECT_NE(log.find("Output file is empty, nothing was encoded"), std::string::npos) << log;
    EXPECT_TRUE(exists("out.mp4"));
}

TEST_F(FailureEnd, SignalInterruptsTheOpenOfAFifoWithoutWriter)
{
    const std::string fifo = dir + "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i", fifo, "-c", "copy",
                                            "-y", dir + "out.mp4"});
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
    EXPECT_EQ(child.finish(), 255) << child.output();
    EXPECT_FALSE(exists("out.mp4"));
}

// A signal while a read waits for bytes that have not come yet: a
// followed file that has not grown, a FIFO whose writer has given part of
// the header, or nothing yet. The stop names itself; nothing was wrong
// with the input, so no line says it was (a read error, an error reading
// the header, a partial or truncated file). Those lines used to come.
struct WaitRow {
    const char *name;
    const char *input; // a name in tests/data, or "tail.mkv" (mkvmerge's, made here)
    size_t bytes;      // what the reader is given of it
    bool follow;       // a followed file; else a FIFO
};

void PrintTo(const WaitRow &r, std::ostream *os)
{
    *os << r.name;
}

class SignalWhileWaiting : public FailureEnd, public ::testing::WithParamInterface<WaitRow> {};

TEST_P(SignalWhileWaiting, NamesTheStopAndNoReadError)
{
    const WaitRow &r = GetParam();
    std::string source = test_data_path(r.input);
    if (std::string(r.input) == "tail.mkv") {
        if (!have_tool("mkvmerge"))
            GTEST_SKIP() << "mkvmerge is not installed";
        int status = 0;
        source = dir + "tail.mkv";
        run_command("mkvmerge -q -o '" + source + "' '" +
                        test_data_path("h264-aac-audio-tail.mp4") + "'",
                    &status);
    }
    const std::string whole = read_file(source);
    ASSERT_GT(whole.size(), r.bytes);
    const std::string given = whole.substr(0, r.bytes);
    const std::string path = dir + (r.follow ? "grow" : "in.fifo");
    int fd = -1;
    if (r.follow) {
        std::ofstream(path, std::ios::binary) << given;
    } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    std::vector<std::string> args{KORVID_EXE, "-hide_banner", "-nostats"};
    if (r.follow)
        args.insert(args.end(), {"-follow", "1"});
    args.insert(args.end(), {"-i", path, "-map", "0", "-c", "copy", "-y", dir + "out.mp4"});
    PtyChild child(args);
    ASSERT_TRUE(child.started());
    if (!r.follow) {
        fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (r.bytes) {
            ASSERT_EQ(write(fd, given.data(), given.size()), static_cast<ssize_t>(given.size()));
        }
    }
    ASSERT_TRUE(catches_signal(child.pid(), SIGINT, 30.0));
    // The read waits for good: the signal comes while it waits, whenever.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(has_ended(child.pid())) << child.output();
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.finish(), 255) << child.output();
    if (fd >= 0)
        close(fd);
    const std::string out = child.output();
    EXPECT_NE(out.find("Exiting normally, received signal 2."), std::string::npos) << out;
    for (const char *wrong : {"Read error", "error reading header", "partial file", "truncated",
                              "ended prematurely", "moov atom not found", "Error opening input",
                              "damaged", "exceeds containing"})
        EXPECT_EQ(out.find(wrong), std::string::npos) << wrong << " in\n" << out;
}

const WaitRow kWaitRows[] = {
    {"FollowedMatroska", "tail.mkv", 30000, true},
    {"FollowedFragmentedMp4", "h264-aac-fragmented.mp4", 20000, true},
    {"FifoInsideTheMatroskaHeader", "tail.mkv", 2000, false},
    {"FifoInsideTheMp4Header", "h264-aac-fragmented.mp4", 600, false},
    {"FifoWithNothingWrittenYet", "h264-aac-fragmented.mp4", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, SignalWhileWaiting, ::testing::ValuesIn(kWaitRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Video packets of the file through the library's demuxer: it reads only
// a file whose index (the trailer) was written.
int video_packets(const std::string &path)
{
    NXFormatContext *fmt = nullptr;
    if (nx_format_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams; i++)
        if (fmt->streams[i]->codecpar->codec_id == NX_CODEC_ID_AV1)
            video = static_cast<int>(i);
    int n = 0;
    NXPacket *pkt = nx_packet_create();
    while (video >= 0 && nx_read_frame(fmt, pkt) >= 0) {
        n += pkt->stream_index == video;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&fmt);
    return n;
}

TEST_F(FailureEnd, SignalWhileTheEncoderWaitsKeepsAPlayableFile)
{
    const std::string fifo = dir + "in.fifo";
    const std::string stats = dir + "enc.stats";
    const std::string out = dir + "out.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read as a pipe the program inherits, as from a shell pipeline.
    PtyChild child([&] {
        const int in_fd = open(fifo.c_str(), O_RDONLY);
        const std::string url = "pipe:" + std::to_string(in_fd);
        execl(KORVID_EXE, KORVID_EXE, "-hide_banner", "-i", url.c_str(), "-c:v", "libsvtav1",
              "-c:a", "copy", "-stats_enc_pre", stats.c_str(), "-stats_enc_pre_fmt", "{n}\n",
              "-y", out.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(child.started());
    // The first part of a fragmented file; the writer stays, so the
    // pipeline then waits for more with pictures in the encoder.
    const std::string head = read_file(test_data_path("h264-aac-fragmented.mp4")).substr(0, 60000);
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
    const Clock::time_point t0 = Clock::now();
    while (read_file(stats).empty() && seconds_since(t0) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read_file(stats).empty()) << "no picture reached the encoder";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
    close(fd);
    EXPECT_EQ(child.finish(), 255) << child.output();
    EXPECT_NE(child.output().find("Exiting normally, received signal 15."), std::string::npos)
        << child.output();
    EXPECT_GT(video_packets(out), 0);
    if (have_tool("mediainfo")) {
        int status = 0;
        const std::string frames = run_command(
            "mediainfo --Inform='Video;%FrameCount%' '" + out + "' 2>/dev/null", &status);
        EXPECT_GT(atoi(frames.c_str()), 0) << frames;
    }
}

// One call into the encoder at its slowest presets blocks for seconds; the
// signal still ends the run without waiting for it (how soon, on this
// machine: bench/signal_stop.py). With nothing encoded yet the file is not
// kept, where a stop that waited would drain pictures into it; with
// packets written it is kept and readable. The first case
// has no audio: copied audio packets would reach the file as soon as the
// encoder opened, and whether that is within the delay depends on the
// machine.
TEST_F(FailureEnd, SignalWhileBlockedInTheEncoderEndsInTime)
{
    struct Case {
        const char *what;
        const char *args;
        int delay_ms;
        bool keeps_file;
    };
    const Case cases[] = {
        {"inside the first frames", "-c:v libsvtav1 -preset 1 -an", 1000, false},
        {"with packets written",
         "-c:v libsvtav1 -preset 1 -svtav1-params lookahead=0:pred-struct=1 -c:a copy", 300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir + "out.mp4";
        std::vector<std::string> argv{KORVID_EXE, "-hide_banner", "-nostdin", "-i",
                                      test_data_path("h264-main-aac.mp4"), "-vf", "scale=1280:720"};
        std::istringstream words(c.args);
        for (std::string w; words >> w;)
            argv.push_back(w);
        // Packets out of the encoder are counted in a stats file, so the
        // signal comes once some were written, however slow the machine.
        const std::string stats = dir + "enc.stats";
        for (const char *w : {"-stats_enc_post", stats.c_str(), "-stats_enc_post_fmt", "{n}\n", "-y"})
            argv.push_back(w);
        argv.push_back(out);
        PtyChild child(argv);
        ASSERT_TRUE(child.started());
        const Clock::time_point t0 = Clock::now();
        while (c.keeps_file && read_file(stats).empty() && seconds_since(t0) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        EXPECT_TRUE(ends_on_sigterm(child.pid(), kStopHangS));
        EXPECT_EQ(child.finish(), 255) << child.output();
        EXPECT_NE(child.output().find("Exiting normally, received signal 15."), std::string::npos)
            << child.output();
        if (c.keeps_file)
            EXPECT_GT(video_packets(out), 0) << child.output();
        else
            EXPECT_FALSE(exists("out.mp4")) << child.output();
        unlink(out.c_str());
        unlink(stats.c_str());
    }
}

} // namespace
