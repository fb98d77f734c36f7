// The built program seeking (-ss) in intact Matroska/WebM files read in one
// pass, through standard input and through a FIFO: the bytes up to the
// target are read and dropped, and the copy starts where the same seek
// from disk starts (the key frame at or before the target, each track as
// from disk): exit 0, no word of damage, the same packets. The files are
// made at run time by GStreamer's matroskamux (Clusters of a video key
// frame each, of 1 s and 2 s of sound, several TimestampScales) and by
// mkvmerge (with and without Cues, 2 s Clusters), skipped where a tool is
// missing; some come from tests/data. A seek through the pipe has often
// read past the target's Cluster before it lands, in the probe or while it
// looks for the next key frame.
//
// Cues that the pipe cannot see (they lie at the end) may make the disk
// seek start elsewhere than at the key frame at or before the target:
// mkvmerge cues sound only every half second or so (the disk seek starts
// at the cue before), and matroskamux cues Opus at its block times before
// the codec delay (the disk seek starts after the target). There the pipe
// starts at that key frame, and the two copies hold the same packets from
// the later start on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

// What the one-pass seek's packets are held against.
enum class Want {
    Disk,    // those of the disk seek
    CueSpan, // those of the disk seek from the later start on, the starts at
             // most a cue's span apart (times aside: each copy counts from
             // its first packet)
};

struct Row {
    const char *name;
    // Programs the recipe needs (space-separated; none for a file of
    // tests/data).
    const char *tools;
    // A shell command writing {out}, with {data} for tests/data and {dir}
    // for a scratch directory; or the name of a file of tests/data.
    const char *recipe;
    const char *format; // of the copy
    double duration;    // in seconds, for the seek points
    Want want;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

// Six seconds of H.264 (an IDR picture each second) from tests/data, by
// mkvmerge: the video the GStreamer rows remux.
#define H264_6S                                                                                                \
    "mkvmerge -q -o {dir}v.mkv -A {data}h264-main-aac.mp4 + -A {data}h264-main-aac.mp4 + -A "                  \
    "{data}h264-main-aac.mp4 && "
// The H.264 beside six seconds of 48 kHz MP3, by matroskamux with a
// TimestampScale.
#define GST_H264_MP3(scale)                                                                                    \
    H264_6S "gst-launch-1.0 -q filesrc location={dir}v.mkv ! matroskademux name=d matroskamux name=m "         \
            "timecodescale=" scale " d.video_0 ! queue ! m.video_0 audiotestsrc num-buffers=60 "                \
            "samplesperbuffer=4800 volume=0.2 ! audio/x-raw,rate=48000,channels=2 ! lamemp3enc ! "             \
            "mpegaudioparse ! queue ! m.audio_0 m. ! filesink location={out}"
// Six seconds of noise at hundreds of Hz in Clusters of the given span
// (ns), by matroskamux: Clusters larger than the input's buffer.
#define GST_SOUND(cluster, extra, hundreds, channels, format, encoder)                                         \
    "gst-launch-1.0 -q matroskamux name=m min-cluster-duration=" cluster " max-cluster-duration=" cluster      \
    " " extra " ! filesink location={out} audiotestsrc wave=white-noise num-buffers=60 samplesperbuffer="      \
    hundreds "0 volume=0.2 ! audio/x-raw,rate=" hundreds "00,channels=" channels format " ! " encoder          \
    "queue ! m."
#define MKVMERGE_H264_AAC(options)                                                                             \
    "mkvmerge -q " options " -o {out} {data}h264-main-aac.mp4 + {data}h264-main-aac.mp4 + "                    \
    "{data}h264-main-aac.mp4"

const Row kRows[] = {
    {"GstH264Mp3", "mkvmerge gst-launch-1.0", GST_H264_MP3("1000000"), "mp4", 6, Want::Disk},
    {"GstH264Mp3TicksOf20833ns", "mkvmerge gst-launch-1.0", GST_H264_MP3("20833"), "mp4", 6, Want::Disk},
    {"GstH264Mp3TicksOf44ns", "mkvmerge gst-launch-1.0", GST_H264_MP3("44"), "mp4", 6, Want::Disk},
    {"GstH264Mp3TicksOf1us", "mkvmerge gst-launch-1.0", GST_H264_MP3("1000"), "mp4", 6, Want::Disk},
    {"GstPcmIn2sClusters", "gst-launch-1.0",
     GST_SOUND("2000000000", "", "441", "2", ",format=S16LE", ""), "mov", 6, Want::Disk},
    {"GstAlawIn1sClusters", "gst-launch-1.0", GST_SOUND("1000000000", "", "480", "2", "", "alawenc ! "), "mov",
     6, Want::Disk},
    {"GstMp3In2sClusters", "gst-launch-1.0",
     GST_SOUND("2000000000", "", "480", "2", "",
               "lamemp3enc target=bitrate bitrate=320 cbr=true ! mpegaudioparse ! "),
     "mov", 6, Want::Disk},
    {"GstOpusIn2sClustersStreamable", "gst-launch-1.0",
     GST_SOUND("2000000000", "streamable=true", "480", "2", "", "opusenc bitrate=256000 ! "), "mp4", 6,
     Want::Disk},
    {"GstOpusIn2sClustersCued", "gst-launch-1.0",
     GST_SOUND("2000000000", "", "480", "2", "", "opusenc bitrate=256000 ! "), "mp4", 6, Want::CueSpan},
    {"MkvmergeH264Aac", "mkvmerge", MKVMERGE_H264_AAC(""), "mp4", 6, Want::Disk},
    {"MkvmergeH264AacWithoutCues", "mkvmerge", MKVMERGE_H264_AAC("--no-cues"), "mp4", 6, Want::Disk},
    {"MkvmergeH264AacIn2sClusters", "mkvmerge", MKVMERGE_H264_AAC("--cluster-length 2000ms"), "mp4", 6,
     Want::Disk},
    {"MkvmergeAacCuedSparsely", "mkvmerge", "mkvmerge -q -o {out} {data}aac-lc-stereo-44k.aac", "mov", 2.067,
     Want::CueSpan},
    {"WebmVp8Vorbis", "gst-launch-1.0",
     "gst-launch-1.0 -q webmmux name=m ! filesink location={out} videotestsrc pattern=ball num-buffers=150 ! "
     "video/x-raw,width=96,height=64,framerate=25/1 ! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. "
     "audiotestsrc num-buffers=60 samplesperbuffer=4410 volume=0.2 ! audio/x-raw,rate=44100,channels=2 ! "
     "vorbisenc ! queue ! m.",
     "webm", 6, Want::Disk},
    {"H264Mp3Chapters", "", "h264-mp3-chapters.mkv", "mp4", 2.06, Want::Disk},
};

std::string in_quotes(const std::string &s)
{
    return "'" + s + "'";
}

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string run(const std::string &cmd, int *code)
{
    int status = 0;
    const std::string log = run_command("(" + cmd + ") 2>&1", &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

// The exit status a shell printed last ("exit N").
int status_line(const std::string &log)
{
    const size_t at = log.rfind("exit ");
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 5));
}

// The reader's lines, without its context's address or the input's name.
std::vector<std::string> reader_lines(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("matroska,webm @ ");
        const size_t close = line.find("] ", at);
        if (at != std::string::npos && close != std::string::npos)
            out.push_back(line.substr(close + 2));
    }
    return out;
}

// A packet without its times.
struct Payload {
    int stream;
    int size;
    uint32_t crc;
    bool operator==(const Payload &) const = default;
};

std::vector<Payload> payloads(const std::vector<FilePacket> &packets)
{
    std::vector<Payload> out;
    for (const FilePacket &p : packets)
        out.push_back({p.stream, p.size, p.crc});
    return out;
}

// A line that names damage, a loss or a broken file.
std::string alarm_in(const std::string &log)
{
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        for (const char *word : {"damaged", "nvalid data", "truncated", "lost", "broken", "Unknown element",
                                 "no longer holds", "Error"})
            if (line.find(word) != std::string::npos)
                return line;
    return "";
}

class MkvPipeSeek : public DamagedFixture<Row> {
protected:
    std::string file;

    void SetUp() override
    {
        DamagedFixture<Row>::SetUp();
        const Row &r = GetParam();
        std::istringstream tools(r.tools);
        for (std::string tool; tools >> tool;)
            if (!have_tool(tool.c_str()))
                GTEST_SKIP() << tool << " missing";
        if (!*r.tools) {
            file = test_data_path(r.recipe);
            return;
        }
        file = dir + "in.mkv";
        std::string data = test_data_path("h264-main-aac.mp4");
        data.resize(data.size() - std::string("h264-main-aac.mp4").size());
        std::string cmd = replaced(replaced(replaced(r.recipe, "{data}", data), "{dir}", dir), "{out}", file);
        int code = 0;
        const std::string log = run("timeout 60 sh -c " + in_quotes(cmd), &code);
        ASSERT_EQ(code, 0) << cmd << "\n" << log;
    }

    std::string korvid_cmd(const std::string &seek, const std::string &in, const std::string &out) const
    {
        return "timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -v warning -y -ss " + seek +
               " -i " + in + " -map 0 -c copy -f " + GetParam().format + " " + in_quotes(out);
    }
};

TEST_P(MkvPipeSeek, StartsWhereTheDiskSeekStarts)
{
    const Row &r = GetParam();
    size_t first_count = 0;
    for (const int percent : {10, 50, 90}) {
        char seek[32];
        snprintf(seek, sizeof(seek), "%.3f", r.duration * percent / 100);
        SCOPED_TRACE(std::string("-ss ") + seek);
        int disk_code = 0;
        const std::string disk_log = run(korvid_cmd(seek, in_quotes(file), dir + "disk.out"), &disk_code);
        ASSERT_EQ(disk_code, 0) << disk_log;
        const std::vector<FilePacket> disk = file_packets(dir + "disk.out");
        ASSERT_FALSE(disk.empty()) << disk_log;
        if (percent == 10)
            first_count = disk.size();
        else
            EXPECT_LT(disk.size(), first_count);

        // Through standard input, and at the middle through a FIFO too.
        std::vector<const char *> ways = {"pipe"};
        if (percent == 50)
            ways.push_back("fifo");
        for (const char *way : ways) {
            SCOPED_TRACE(way);
            const std::string out = dir + way + ".out";
            int code = 0;
            std::string log;
            if (std::string(way) == "pipe") {
                log = run(korvid_cmd(seek, "pipe:0", out) + " < " + in_quotes(file), &code);
            } else {
                const std::string fifo = dir + "fifo";
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                // The writer gives up with the program, should it never open the FIFO.
                log = run("timeout 60 sh -c \"cat '" + file + "' > '" + fifo + "'\" & " +
                              korvid_cmd(seek, in_quotes(fifo), out) + "; echo \"exit $?\"; wait",
                          &code);
                code = status_line(log);
                log = log.substr(0, log.rfind("exit "));
                std::remove(fifo.c_str());
            }
            EXPECT_EQ(code, 0) << log;
            EXPECT_EQ(alarm_in(log), "") << log;
            EXPECT_EQ(reader_lines(log), reader_lines(disk_log)) << log << disk_log;
            const std::vector<FilePacket> got = file_packets(out);
            if (r.want == Want::Disk) {
                EXPECT_EQ(got.size(), disk.size());
                EXPECT_TRUE(got == disk);
                continue;
            }
            const std::vector<Payload> a = payloads(got), b = payloads(disk);
            const std::vector<Payload> &longer = a.size() > b.size() ? a : b, &shorter = a.size() > b.size() ? b : a;
            EXPECT_LE(longer.size() - shorter.size(), 30u);
            EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(),
                                   longer.end() - static_cast<std::ptrdiff_t>(shorter.size())));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvPipeSeek, ::testing::ValuesIn(kRows), nxtest::NameFrom<&Row::name>());

} // namespace
