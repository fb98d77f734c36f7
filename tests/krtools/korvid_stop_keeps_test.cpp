// The built program stopped (a signal, the [q] key) or losing one of its
// outputs, on the shapes people record, with inputs made at test time:
// a song with a cover (AtomicParsley on a GStreamer M4A, mkvmerge's
// attachment), a video whose sound runs on, a soundtrack from a second
// input, a fragmented or piped output, two outputs of which one fails.
// What was recorded stays, its tracks ending together as GStreamer and
// mediainfo read them; each shape beside the twin that ends the same way
// without the cover, the second input or the failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// A video frame of the fixtures (30 fps), in milliseconds: the tracks of
// a stopped run end within one of each other.
constexpr int kFrameMs = 34;

std::string shq(const std::string &s)
{
    return "'" + s + "'";
}

bool exists(const std::string &path)
{
    struct stat st;
    return !stat(path.c_str(), &st);
}

// The inputs, made once: a 12 s MP3 song in an M4A (GStreamer) and in an
// MKA (mkvmerge), each also with a JPEG cover (AtomicParsley, mkvmerge).
class StopKeeps : public ::testing::Test {
protected:
    static std::string made;  // the folder, with a trailing slash
    static std::string why_not; // why an input could not be made
    std::string dir;

    static void SetUpTestSuite()
    {
        std::string tmpl = ::testing::TempDir() + "korvid_stop_in_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return;
        made = tmpl + "/";
        for (const char *tool : {"gst-launch-1.0", "AtomicParsley", "mkvmerge", "mediainfo"})
            if (!have_tool(tool))
                why_not += std::string(tool) + " is not installed; ";
        if (!why_not.empty())
            return;
        int status = 0;
        run_command("cd " + shq(made) + " && cp " + shq(test_data_path("exif-camera.jpg")) +
                        " cover.jpg && gst-launch-1.0 -q audiotestsrc num-buffers=120 "
                        "samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! "
                        "mpegaudioparse ! tee name=t ! queue ! mp4mux ! filesink location=song.m4a "
                        "t. ! queue ! filesink location=song.mp3 && cp song.m4a cover.m4a && "
                        "AtomicParsley cover.m4a --artwork cover.jpg --overWrite >/dev/null && "
                        "mkvmerge -q -o song.mka song.mp3; mkvmerge -q -o cover.mka --attach-file "
                        "cover.jpg song.mp3; mkvmerge -q -o tail.mkv " +
                        shq(test_data_path("h264-aac-audio-tail.mp4")) + "; mkvmerge -q -o sound.mka -D " +
                        shq(test_data_path("h264-aac-audio-tail.mp4")) + "; true",
                    &status);
        for (const char *name : {"song.m4a", "cover.m4a", "song.mka", "cover.mka", "tail.mkv", "sound.mka"})
            if (!exists(made + name))
                why_not += std::string(name) + " could not be made; ";
    }
    static void TearDownTestSuite()
    {
        if (!made.empty()) {
            int status = 0;
            run_command("rm -rf " + shq(made), &status);
        }
    }
    void SetUp() override
    {
        if (!why_not.empty())
            GTEST_SKIP() << why_not;
        std::string tmpl = ::testing::TempDir() + "korvid_stop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        if (!dir.empty()) {
            int status = 0;
            run_command("rm -rf " + shq(dir), &status);
        }
    }

    // The program's words: IN.x for an input made above or in tests/data,
    // OUT.x for a file of this test's folder.
    std::vector<std::string> argv(const std::string &options) const
    {
        std::vector<std::string> a{KORVID_EXE, "-hide_banner", "-nostats"};
        std::istringstream words(options);
        for (std::string w; words >> w;) {
            if (w.rfind("IN.", 0) == 0)
                w = exists(made + w.substr(3)) ? made + w.substr(3) : test_data_path(w.substr(3));
            else if (w.rfind("OUT.", 0) == 0)
                w = dir + w.substr(4);
            a.push_back(w);
        }
        return a;
    }
    std::string command(const std::string &options) const
    {
        std::string c;
        for (const std::string &w : argv(options))
            c += shq(w) + " ";
        return c;
    }
};

std::string StopKeeps::made;
std::string StopKeeps::why_not;

// How a run is stopped: a key typed at its terminal or a signal.
struct Stop {
    char key; // 0: the signal
    int sig;
};

// Stops the run `after_s` seconds after its handlers are in place, or,
// with `stats`, that long after the encoder's first packet (the file
// counts them); returns its exit status.
int stop_run(PtyChild &child, const Stop &stop, double after_s, const std::string &output,
             const std::string &stats = "")
{
    if (!child.started())
        return -1;
    EXPECT_TRUE(catches_signal(child.pid(), SIGTERM, 30.0));
    const Clock::time_point t0 = Clock::now();
    while (!stats.empty() && lines_in(stats) < 1 && !has_ended(child.pid())) {
        if (Clock::now() - t0 > std::chrono::seconds(120))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(after_s));
    EXPECT_FALSE(has_ended(child.pid())) << "the run ended before it was stopped";
    if (stop.key)
        child.type(std::string(1, stop.key));
    else
        kill(child.pid(), stop.sig);
    const int status = child.finish();
    EXPECT_TRUE(exists(output)) << child.output();
    return status;
}

// --- A track that has stopped sets no cut ----------------------------------

struct TailRow {
    const char *name;
    const char *input;
    int sig;
    int video_ms; // the video's own end (0: the input has none)
};

void PrintTo(const TailRow &r, std::ostream *os)
{
    *os << r.name;
}

class StoppedTrack : public StopKeeps, public ::testing::WithParamInterface<TailRow> {};

// Copied as it is read (-re), stopped 3 s in: the sound kept reaches about
// where the reading got. The cover (one packet at 0) and the video that
// ended at 1 s used to set the cut there, keeping 27 ms to 1.1 s of it.
TEST_P(StoppedTrack, KeepsTheOthersToWhereTheStopCame)
{
    const TailRow &r = GetParam();
    PtyChild child(argv(std::string("-re -i IN.") + r.input + " -map 0 -c copy -y OUT.out.mp4"));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(stop_run(child, Stop{0, r.sig}, 3.0, dir + "out.mp4"), 255) << child.output();
    const double stopped_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const std::string out = dir + "out.mp4";
    const int audio_ms = mediainfo_ms(out, "Audio");
    EXPECT_GE(audio_ms, 2000) << child.output();
    EXPECT_LE(audio_ms, stopped_ms + 1000) << "the stop did not cut the run short";
    if (r.video_ms) {
        EXPECT_NEAR(mediainfo_ms(out, "Video"), r.video_ms, kFrameMs);
    }
    if (have_tool("gst-launch-1.0")) {
        EXPECT_GE(qtdemux_end_ns(out, "audio_0"), 2000000000) << "qtdemux's sound ends early";
    }
}

const TailRow kTailRows[] = {
    {"VideoEndedBeforeTheSound", "h264-aac-audio-tail.mp4", SIGTERM, 1000},
    {"M4aCoverByAtomicParsley", "cover.m4a", SIGINT, 0},
    {"M4aWithoutCover", "song.m4a", SIGINT, 0},
    {"MkaCoverByMkvmerge", "cover.mka", SIGTERM, 0},
    {"MkaWithoutCover", "song.mka", SIGTERM, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, StoppedTrack, ::testing::ValuesIn(kTailRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A video that ends at 1 s while its sound runs to 12 s, copied as it is
// read (-re) and stopped 3 s in, from the MP4 (whose index says where each
// track ends), beside the same in Matroska (mkvmerge), through a FIFO and
// from an input read twice over (-stream_loop), where the reader learns
// the end only from the packets: the sound read after the video's last
// packet is kept, to where the stop came. It used to be cut at the video's
// end in all but the MP4.
struct EndedRow {
    const char *name;
    const char *input;
    const char *before; // options before -i
    bool fifo;
};

void PrintTo(const EndedRow &r, std::ostream *os)
{
    *os << r.name;
}

class EndedTrack : public StopKeeps, public ::testing::WithParamInterface<EndedRow> {};

TEST_P(EndedTrack, KeepsTheSoundReadAfterTheVideosEnd)
{
    const EndedRow &r = GetParam();
    const std::string input = argv("IN." + std::string(r.input)).back();
    // The twin read whole: where the video ends of itself.
    int status = 0;
    run_command(command("-nostdin -v error -i IN." + std::string(r.input) +
                        " -map 0 -c copy -y OUT.whole.mp4"),
                &status);
    const int video_end_ms = mediainfo_ms(dir + "whole.mp4", "Video");
    ASSERT_GT(video_end_ms, 900);
    ASSERT_LT(video_end_ms, 1300);

    const std::string fifo = dir + "in.fifo";
    if (r.fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    const std::string run = command(std::string("-re ") + r.before + " -i " +
                                    (r.fifo ? fifo : input) + " -map 0 -c copy -y OUT.out.mp4");
    PtyChild child(std::vector<std::string>{
        "/bin/sh", "-c",
        (r.fifo ? "cat " + shq(input) + " > " + shq(fifo) + " & exec " : std::string("exec ")) +
            run});
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(stop_run(child, Stop{0, SIGINT}, 3.0, dir + "out.mp4"), 255) << child.output();
    const double stopped_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const std::string out = dir + "out.mp4";
    const int audio_ms = mediainfo_ms(out, "Audio");
    EXPECT_GE(audio_ms, 2000) << child.output();
    EXPECT_LE(audio_ms, stopped_ms + 1000) << "the stop did not cut the run short";
    EXPECT_NEAR(mediainfo_ms(out, "Video"), video_end_ms, kFrameMs) << child.output();
    if (have_tool("gst-launch-1.0")) {
        EXPECT_GE(qtdemux_end_ns(out, "audio_0"), 2000000000) << "qtdemux's sound ends early";
        // Its own end, which qtdemux reads a frame or two past mediainfo's.
        const int64_t video = qtdemux_end_ns(out, "video_0");
        EXPECT_GE(video, (video_end_ms - kFrameMs) * INT64_C(1000000));
        EXPECT_LE(video, (video_end_ms + 3 * kFrameMs) * INT64_C(1000000));
    }
}

const EndedRow kEndedRows[] = {
    {"Mp4", "h264-aac-audio-tail.mp4", "", false},
    {"MatroskaByMkvmerge", "tail.mkv", "", false},
    {"MatroskaThroughAFifo", "tail.mkv", "", true},
    {"LoopedMp4", "h264-aac-audio-tail.mp4", "-stream_loop 1", false},
    {"LoopedMatroska", "tail.mkv", "-stream_loop 1", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, EndedTrack, ::testing::ValuesIn(kEndedRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Nothing of a track yet: no file ----------------------------------------

class NothingYet : public StopKeeps, public ::testing::WithParamInterface<Stop> {};

// An EBML size at `at`: its value, and its length in *len (0 when cut).
uint64_t ebml_size(const std::string &b, size_t at, size_t *len)
{
    *len = 0;
    if (at >= b.size())
        return 0;
    const unsigned char first = static_cast<unsigned char>(b[at]);
    size_t n = 1;
    while (n <= 8 && !(first & (0x80 >> (n - 1))))
        n++;
    if (n > 8 || at + n > b.size())
        return 0;
    uint64_t v = first & (0xff >> n);
    for (size_t k = 1; k < n; k++)
        v = v << 8 | static_cast<unsigned char>(b[at + k]);
    *len = n;
    return v;
}

// The bytes of a Matroska file (mkvmerge's) up to its first Cluster's
// `blocks`-th SimpleBlock: its header, the Cluster's head (ID, size,
// Timestamp) and the blocks before; empty if it is not so laid out.
std::string up_to_block(const std::string &mkv, int blocks)
{
    const size_t cluster = mkv.find("\x1f\x43\xb6\x75");
    if (cluster == std::string::npos)
        return "";
    size_t len = 0;
    size_t at = cluster + 4;
    ebml_size(mkv, at, &len);
    at += len;
    // The Timestamp element: its ID (0xE7), its size, the value.
    if (at >= mkv.size() || static_cast<unsigned char>(mkv[at]) != 0xe7)
        return "";
    at += 1;
    const uint64_t ts_len = ebml_size(mkv, at, &len);
    at += len + ts_len;
    for (int i = 0; i < blocks; i++) {
        if (!len || at >= mkv.size() || static_cast<unsigned char>(mkv[at]) != 0xa3)
            return "";
        const uint64_t size = ebml_size(mkv, at + 1, &len);
        at += 1 + len + size;
    }
    return at <= mkv.size() ? mkv.substr(0, at) : "";
}

// The sound of a second input comes through a FIFO whose writer has given
// its header and first two blocks only (before the output's start, -ss);
// the pictures of the first input are copied as they are read. Stopped
// then, nothing of the sound was muxed, and nothing plays together: no
// file is kept, whether the [q] key (exit 0) or a signal stopped it. The
// key used to keep an MP4 of no samples.
TEST_P(NothingYet, KeepsNoFile)
{
    const Stop &stop = GetParam();
    std::ifstream in(made + "sound.mka", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string whole = bytes.str();
    const std::string head = up_to_block(whole, 2);
    ASSERT_FALSE(head.empty()) << "sound.mka is not laid out as mkvmerge lays it out";
    const std::string fifo = dir + "sound.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PtyChild child(argv("-re -i IN.h264-main-aac.mp4 -i " + fifo +
                        " -map 0:v -map 1:a -c copy -ss 0.2 -y OUT.out.mp4"));
    ASSERT_TRUE(child.started());
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_TRUE(catches_signal(child.pid(), SIGTERM, 30.0));
    ASSERT_TRUE(child.wait_for("Press [q] to stop")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(has_ended(child.pid())) << "the run ended before it was stopped";
    if (stop.key) {
        child.type(std::string(1, stop.key));
        // The rest comes after the stop: none of it is muxed.
        EXPECT_TRUE(child.wait_for("[q] command received")) << child.output();
        EXPECT_EQ(write(fd, whole.data() + head.size(), whole.size() - head.size()),
                  static_cast<ssize_t>(whole.size() - head.size()));
        close(fd);
    } else {
        // The writer stays until the run has ended: the signal ends the
        // read that waits for it.
        kill(child.pid(), stop.sig);
    }
    EXPECT_EQ(child.finish(), stop.key ? 0 : 255) << child.output();
    if (!stop.key)
        close(fd);
    EXPECT_FALSE(exists(dir + "out.mp4")) << child.output();
    EXPECT_NE(child.output().find("nothing was encoded before the run was stopped by"),
              std::string::npos)
        << child.output();
}

INSTANTIATE_TEST_SUITE_P(Rows, NothingYet, ::testing::Values(Stop{'q', 0}, Stop{0, SIGTERM}),
                         [](const auto &info) {
                             return std::string(info.param.key ? "Key" : "Signal");
                         });

// --- Every track ends together on every stop --------------------------------

struct TogetherRow {
    const char *name;
    Stop stop;
    const char *options; // then OUT.<output>
    const char *output;
    const char *demux; // GStreamer's reader of the output
    bool encodes;      // stopped after the first packet of a slow encode
    double after_s;
    int frame_ms = kFrameMs; // a video frame of the input
};

void PrintTo(const TogetherRow &r, std::ostream *os)
{
    *os << r.name;
}

class StoppedTogether : public StopKeeps, public ::testing::WithParamInterface<TogetherRow> {};

// The encoder's first packets are counted in this file.
#define ENC_STATS " -stats_enc_post:v OUT.enc.stats -stats_enc_post_fmt:v {n}"

// An encode slower than real time, or a copy read at its pace, stopped in
// the middle: the tracks end within a frame of each other, however many
// inputs they came from and whatever the container.
TEST_P(StoppedTogether, TracksEndWithinAFrame)
{
    const TogetherRow &r = GetParam();
    const std::string out = dir + r.output;
    PtyChild child(argv(std::string(r.options) + (r.encodes ? ENC_STATS : "") + " -y OUT." +
                        r.output));
    const int status =
        stop_run(child, r.stop, r.after_s, out, r.encodes ? dir + "enc.stats" : std::string());
    EXPECT_EQ(status, r.stop.key ? 0 : 255) << child.output();
    const int video_ms = mediainfo_ms(out, "Video");
    const int audio_ms = mediainfo_ms(out, "Audio");
    EXPECT_GT(video_ms, 0) << child.output();
    EXPECT_NEAR(audio_ms, video_ms, r.frame_ms) << child.output();
    if (have_tool("gst-launch-1.0")) {
        const int64_t video = gst_end_ns(out, "video_0", r.demux);
        const int64_t audio = gst_end_ns(out, "audio_0", r.demux);
        EXPECT_GT(video, 0) << r.demux << " dropped the video track";
        // matroskademux gives Vorbis blocks no duration: the sound it says
        // ends where its last block (up to 2048 samples) starts.
        const int slack_ms = std::string(r.demux) == "matroskademux" ? 47 : 0;
        EXPECT_NEAR((double)audio, (double)video, (r.frame_ms + slack_ms) * 1e6) << r.demux;
    }
}

// 2 s of pictures at about two a second: the stop comes long before the
// end of the input.
#define AV1_SLOW "-vf scale=1280:720 -c:v libsvtav1 -preset 4 -svtav1-params lookahead=0:hierarchical-levels=2 "
#define VIDEO "-i IN.h264-main-aac.mp4 "

const TogetherRow kTogetherRows[] = {
    {"SecondInputKey", {'q', 0}, VIDEO "-i IN.song.m4a -map 0:v -map 1:a " AV1_SLOW "-c:a copy",
     "out.mp4", "qtdemux", true, 0.3},
    {"SecondInputSignal", {0, SIGTERM}, VIDEO "-i IN.song.m4a -map 0:v -map 1:a " AV1_SLOW "-c:a copy",
     "out.mp4", "qtdemux", true, 0.3},
    {"SecondInputMjpegKey", {'q', 0}, "-re " VIDEO "-re -i IN.song.m4a -map 0:v -map 1:a -c:v mjpeg -c:a copy",
     "out.mov", "qtdemux", false, 1.0},
    {"OneInputKey", {'q', 0}, VIDEO AV1_SLOW "-c:a copy", "out.mp4", "qtdemux", true, 0.3},
    {"FragmentedSignal", {0, SIGINT}, VIDEO AV1_SLOW "-c:a aac -movflags frag_keyframe+empty_moov",
     "out.mp4", "qtdemux", true, 0.3},
    // 25 pictures a second.
    {"WebmCopyKey", {'q', 0}, "-re -i IN.gst-vp8-vorbis.mkv -map 0 -c copy", "out.webm",
     "matroskademux", false, 1.0, 40},
    // Both tracks still running, stopped by a signal and across the start
    // again of a looping input: they end together.
    {"WebmCopySignal", {0, SIGINT}, "-re -i IN.gst-vp8-vorbis.mkv -map 0 -c copy", "out.webm",
     "matroskademux", false, 1.0, 40},
    {"LoopedWebmCopySignal", {0, SIGINT}, "-re -stream_loop 1 -i IN.gst-vp8-vorbis.mkv -map 0 -c copy",
     "out.webm", "matroskademux", false, 3.6, 40},
};

INSTANTIATE_TEST_SUITE_P(Rows, StoppedTogether, ::testing::ValuesIn(kTogetherRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- A second input is read beside the pictures -----------------------------

struct LookaheadRow {
    const char *name;
    const char *inputs; // then the encode
};

void PrintTo(const LookaheadRow &r, std::ostream *os)
{
    *os << r.name;
}

class StoppedAtTheFirstPacket : public StopKeeps, public ::testing::WithParamInterface<LookaheadRow> {};

// The encoder returns its first packet only once it holds its look-ahead
// (24 pictures, 0.8 s): stopped by the key at that packet, it drains what
// it holds, and the sound is kept as far, from the video's own input as
// from a second one. The second input used to be read only to the
// pictures already encoded, the run keeping 0.1 s of either track. What
// the encoder holds at its first packet does not depend on the machine's
// speed; several runs, since what was read when was a matter of timing.
TEST_P(StoppedAtTheFirstPacket, KeepsWhatTheEncoderHeld)
{
    const LookaheadRow &r = GetParam();
    const std::string out = dir + "out.mp4";
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        unlink(out.c_str());
        unlink((dir + "enc.stats").c_str());
        PtyChild child(argv(std::string(r.inputs) +
                            " -vf scale=640:360 -c:v libsvtav1 -preset 5 "
                            "-svtav1-params lookahead=24:hierarchical-levels=2 -c:a copy" ENC_STATS
                            " -y OUT.out.mp4"));
        EXPECT_EQ(stop_run(child, Stop{'q', 0}, 0.0, out, dir + "enc.stats"), 0) << child.output();
        const int video_ms = mediainfo_ms(out, "Video");
        EXPECT_GE(video_ms, 24 * kFrameMs - kFrameMs) << child.output();
        EXPECT_NEAR(mediainfo_ms(out, "Audio"), video_ms, kFrameMs) << child.output();
        if (have_tool("gst-launch-1.0")) {
            const int64_t video = qtdemux_end_ns(out, "video_0");
            EXPECT_GE(video, (24 - 1) * kFrameMs * INT64_C(1000000));
            EXPECT_NEAR((double)qtdemux_end_ns(out, "audio_0"), (double)video, kFrameMs * 1e6);
        }
    }
}

const LookaheadRow kLookaheadRows[] = {
    {"SecondInput", VIDEO "-i IN.song.m4a -map 0:v -map 1:a"},
    {"OneInput", VIDEO "-map 0:v -map 0:a"},
};

INSTANTIATE_TEST_SUITE_P(Rows, StoppedAtTheFirstPacket, ::testing::ValuesIn(kLookaheadRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The same written to a pipe (a fragmented MP4 read from standard output):
// what the pipe carried ends together too.
TEST_F(StopKeeps, PipedOutputEndsTogether)
{
    const std::string out = dir + "piped.mp4";
    PtyChild child(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec " + command(VIDEO AV1_SLOW "-c:a copy" ENC_STATS " -f mp4 -movflags frag_keyframe+empty_moov pipe:1") +
            " > " + shq(out)});
    EXPECT_EQ(stop_run(child, Stop{0, SIGTERM}, 0.3, out, dir + "enc.stats"), 255) << child.output();
    const int video_ms = mediainfo_ms(out, "Video");
    EXPECT_GT(video_ms, 0) << child.output();
    EXPECT_NEAR(mediainfo_ms(out, "Audio"), video_ms, kFrameMs);
    if (have_tool("gst-launch-1.0")) {
        EXPECT_NEAR((double)qtdemux_end_ns(out, "audio_0"), (double)qtdemux_end_ns(out, "video_0"),
                    kFrameMs * 1e6);
    }
}

// --- A stop keeps what was muxed, whatever the encoder still does -----------

// Each picture of a 1080p encode at this preset takes longer than the
// stop waits for an encoder: stopped after its first packets, the encoder
// is left inside its call, and the muxer still finishes the file, with
// its summary, the sound cut at the pictures. Several runs, since what
// failed was a matter of which thread ran when.
TEST_F(StopKeeps, AnEncoderSlowerThanTheDeadlineLeavesTheFileWhole)
{
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string out = dir + "slow.mp4";
        const std::string stats = dir + "enc.stats";
        unlink(out.c_str());
        unlink(stats.c_str());
        PtyChild child(argv("-i IN.h264-main-aac.mp4 -vf scale=1920:1080 -c:v libsvtav1 -preset 2 "
                            "-svtav1-params lookahead=0:hierarchical-levels=2 -c:a aac "
                            "-stats_enc_post:v OUT.enc.stats -stats_enc_post_fmt:v {n} -y OUT.slow.mp4"));
        ASSERT_TRUE(child.started());
        const Clock::time_point t0 = Clock::now();
        while (lines_in(stats) < 1) {
            ASSERT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 300.0) << child.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.finish(), 255) << child.output();
        ASSERT_TRUE(exists(out)) << child.output();
        EXPECT_NE(child.output().find("muxing overhead"), std::string::npos) << child.output();
        const int video_ms = mediainfo_ms(out, "Video");
        EXPECT_GT(video_ms, 0);
        EXPECT_NEAR(mediainfo_ms(out, "Audio"), video_ms, kFrameMs) << child.output();
    }
}

// --- One output failing does not take the other -----------------------------

std::string last_line(const std::string &log)
{
    size_t end = log.find_last_not_of("\n");
    if (end == std::string::npos)
        return "";
    const size_t start = log.rfind('\n', end);
    return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Two copies at once, one onto a disk that fills (a small tmpfs: the
// tests run as root in CI), beside the twin with room: the other copy is
// whole, the run fails naming the full one.
TEST_F(StopKeeps, AFullDiskUnderOneOutputLeavesTheOtherWhole)
{
    const std::string full = dir + "full/";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    if (mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"))
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << ")";
    int status = 0;
    const std::string run =
        command("-nostdin -stream_loop 3 -i IN.h264-main-aac.mp4 -c copy -y OUT.full/a.mp4 -c copy "
                "-y OUT.b.mp4") + " 2>&1";
    const std::string log = run_command(run, &status);
    umount2(full.c_str(), MNT_DETACH);
    EXPECT_EQ(WEXITSTATUS(status), 256 - ENOSPC) << log;
    EXPECT_NE(last_line(log).find("output #0 (" + full + "a.mp4) failed: No space left on device"),
              std::string::npos)
        << log;
    const int kept_ms = mediainfo_ms(dir + "b.mp4", "Video");
    // The twin: with room, both copies are whole, as b.mp4 was.
    const std::string twin = run_command(
        command("-nostdin -stream_loop 3 -i IN.h264-main-aac.mp4 -c copy -y OUT.a.mp4 -c copy -y "
                "OUT.b.mp4") + " 2>&1",
        &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << twin;
    EXPECT_GT(kept_ms, 8000);
    EXPECT_EQ(kept_ms, mediainfo_ms(dir + "b.mp4", "Video"));
}

// The same, where the full output fails at its header (a fragmented MP4
// writes its index first; /dev/full takes nothing), placed first or
// second, copied or encoded (whose header waits for the first picture):
// the other output is whole, and the last line names the one that failed.
// It used to take the other with it, named by no line.
struct HeaderRow {
    const char *name;
    const char *options; // FULL: the failing output, KEPT: the other
    int failed;          // the failing output's index
};

void PrintTo(const HeaderRow &r, std::ostream *os)
{
    *os << r.name;
}

class HeaderRefused : public StopKeeps, public ::testing::WithParamInterface<HeaderRow> {};

#define FULL "-f mp4 -movflags frag_keyframe /dev/full"
#define KEPT "-y OUT.kept.mp4"

TEST_P(HeaderRefused, LeavesTheOtherOutputWhole)
{
    const HeaderRow &r = GetParam();
    int status = 0;
    const std::string log = run_command(
        command("-nostdin -y -i IN.h264-main-aac.mp4 " + std::string(r.options)) + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 256 - ENOSPC) << log;
    EXPECT_NE(last_line(log).find("output #" + std::to_string(r.failed) +
                                  " (/dev/full) failed: No space left on device; the other output "
                                  "was finished and kept"),
              std::string::npos)
        << log;
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    const int video_ms = mediainfo_ms(dir + "kept.mp4", "Video");
    const int audio_ms = mediainfo_ms(dir + "kept.mp4", "Audio");
    // The twin: the same output alone.
    run_command(command("-nostdin -v error -i IN.h264-main-aac.mp4 -map 0 -c copy -y OUT.twin.mp4"),
                &status);
    EXPECT_GT(video_ms, 1900) << log;
    EXPECT_EQ(video_ms, mediainfo_ms(dir + "twin.mp4", "Video"));
    EXPECT_EQ(audio_ms, mediainfo_ms(dir + "twin.mp4", "Audio"));
}

const HeaderRow kHeaderRows[] = {
    {"CopiedFirst", "-map 0 -c copy " FULL " -map 0 -c copy " KEPT, 0},
    {"CopiedSecond", "-map 0 -c copy " KEPT " -map 0 -c copy " FULL, 1},
    {"EncodedFirst", "-map 0 -c:v mjpeg -c:a copy " FULL " -map 0 -c copy " KEPT, 0},
    {"EncodedSecond", "-map 0 -c copy " KEPT " -map 0 -c:v mjpeg -c:a copy " FULL, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, HeaderRefused, ::testing::ValuesIn(kHeaderRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Recording to a file while a player reads the same through a pipe, and
// the player is closed: the recording goes on to its end.
TEST_F(StopKeeps, AReaderThatQuitsLeavesTheRecordingWhole)
{
    int status = 0;
    const std::string log = run_command(
        "bash -c " +
            shq(command("-nostdin -stream_loop 3 -i IN.h264-main-aac.mp4 -c copy -y OUT.rec.mp4 "
                           "-c copy -f mp4 -movflags frag_keyframe+empty_moov pipe:1") +
                   " 2>" + dir + "err.log | head -c 20000 >/dev/null; echo ${PIPESTATUS[0]}"),
        &status);
    EXPECT_EQ(atoi(log.c_str()), 256 - EPIPE);
    const std::string err = run_command("cat " + shq(dir + "err.log"), &status);
    EXPECT_NE(last_line(err).find("output #1 (pipe:1) failed: Broken pipe; the other output was "
                                  "finished and kept"),
              std::string::npos)
        << err;
    const int video_ms = mediainfo_ms(dir + "rec.mp4", "Video");
    run_command(command("-nostdin -v error -stream_loop 3 -i IN.h264-main-aac.mp4 -c copy -y OUT.twin.mp4"),
                &status);
    EXPECT_GT(video_ms, 8000);
    EXPECT_EQ(video_ms, mediainfo_ms(dir + "twin.mp4", "Video"));
}

// The same, then the run stopped by a signal once the pipe has failed:
// the recording is kept, ended where the stop came, and the run ends with
// the pipe's error, its last line naming the failed output and the stop.
// It used to end with 255 and a last line of the signal alone.
TEST_F(StopKeeps, AReaderThatQuitsThenASignal)
{
    // The pipe's reader reads its first bytes and quits; the program is
    // this process (exec), its pipe a process substitution.
    PtyChild child(std::vector<std::string>{
        "/bin/bash", "-c",
        "exec " +
            command("-nostdin -re -stream_loop 3 -i IN.h264-main-aac.mp4 -map 0 -c copy -y "
                    "OUT.rec.mp4 -map 0 -c copy -f mp4 -movflags frag_keyframe+empty_moov "
                    "pipe:1") +
            " > >(head -c 20000 >/dev/null) 2> " + shq(dir + "err.log")});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(catches_signal(child.pid(), SIGINT, 30.0));
    auto log = [&] {
        std::ifstream in(dir + "err.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Stopped once the pipe's failure is written (a guard of 60 s).
    const Clock::time_point t0 = Clock::now();
    while (log().find("Broken pipe") == std::string::npos && !has_ended(child.pid()) &&
           Clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(has_ended(child.pid())) << log();
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.finish(), 256 - EPIPE) << log();
    EXPECT_NE(last_line(log()).find("output #1 (pipe:1) failed: Broken pipe; the other output was "
                                    "finished and kept; the run was stopped by signal 2"),
              std::string::npos)
        << log();
    const int video_ms = mediainfo_ms(dir + "rec.mp4", "Video");
    EXPECT_GT(video_ms, 0) << log();
    EXPECT_LT(video_ms, 8000) << "the stop did not cut the run short";
    EXPECT_GT(mediainfo_ms(dir + "rec.mp4", "Audio"), 0);
}

} // namespace
