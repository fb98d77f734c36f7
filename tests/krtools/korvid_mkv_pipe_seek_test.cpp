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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/crc.h"
#include "libnxutil/mathematics.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/seek_hold_run.h"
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
    // For the landing table: the seeks, in seconds, space-separated.
    const char *points;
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

    // The seek read through standard input ("pipe") or a FIFO: its log,
    // and its exit status in *code.
    std::string seek_through(const std::string &way, const std::string &seek, const std::string &out,
                             int *code) const
    {
        if (way == "pipe")
            return run(korvid_cmd(seek, "pipe:0", out) + " < " + in_quotes(file), code);
        const std::string fifo = dir + "fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            *code = -1;
            return "no FIFO made";
        }
        // The writer gives up with the program, should it never open the FIFO.
        const std::string log = run("timeout 60 sh -c \"cat '" + file + "' > '" + fifo + "'\" & " +
                                        korvid_cmd(seek, in_quotes(fifo), out) + "; echo \"exit $?\"; wait",
                                    code);
        *code = status_line(log);
        std::remove(fifo.c_str());
        return log.substr(0, log.rfind("exit "));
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
            const std::string log = seek_through(way, seek, out, &code);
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

// Noise pictures (160x120, 25 a second, 15 kB each; `pictures` of them,
// and twice as many 20 ms of sound) in VP8 with Opus, by webmmux: key
// frames `gop` pictures apart, each starting a Cluster.
#define GST_SNOW_VP8_OPUS_FOR(gop, pictures, sounds)                                                           \
    "gst-launch-1.0 -q webmmux name=m ! filesink location={out} videotestsrc pattern=snow num-buffers="         \
    pictures " ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc keyframe-max-dist=" gop               \
    " deadline=1 target-bitrate=20000000 threads=4 ! queue ! m. audiotestsrc num-buffers=" sounds               \
    " samplesperbuffer=960 volume=0.2 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! queue ! m."
// Four seconds of them.
#define GST_SNOW_VP8_OPUS(gop) GST_SNOW_VP8_OPUS_FOR(gop, "100", "200")

struct HoldRow {
    const char *name;
    const char *recipe; // as Row's
    const char *seek;
    std::vector<HoldCase> cases;
};

void PrintTo(const HoldRow &r, std::ostream *os)
{
    *os << r.name;
}

// The seek's key frame lies 1.1 MB back (one key frame), or 0.6 MB back
// with the Cluster before it, which holds the Opus sounding over it, 1.4 MB
// back (a key frame every 2 s): a hold just above that reaches it, one
// below it does not.
const HoldRow kHoldRows[] = {
    {"OneKeyFrame", GST_SNOW_VP8_OPUS("1000"), "3",
     {{"", true}, {"1500k", true}, {"1000k", false, "its key frame at 0.000 s"}}},
    {"KeyFramesEvery2s", GST_SNOW_VP8_OPUS("50"), "3.6",
     {{"", true}, {"1600k", true}, {"1000k", false, "its key frame at 2.000 s"}}},
    // Eight seconds: the key frame at 4 s lands 0.85 MiB back, at the
    // Cluster at 2 s. The hold from the first key frame's start passes its
    // cap before the one at 4 s is read; it goes on from the Cluster at
    // 2 s, which the landing is then within (it once lapsed there, and a
    // seek within the hold was refused).
    {"KeyFramesEvery2sHoldGoesOnFromALaterCluster", GST_SNOW_VP8_OPUS_FOR("50", "200", "400"), "4.2",
     {{"", true}, {"1100k", true}, {"700k", false, "its key frame at 4.000 s"}}},
};

class MkvPipeSeekHold : public DamagedFixture<HoldRow> {};

TEST_P(MkvPipeSeekHold, ReachesTheKeyFrameOrFailsNamingIt)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 missing";
    const std::string file = dir + "in.webm";
    int code = 0;
    const std::string log =
        run("timeout 60 sh -c " + in_quotes(replaced(GetParam().recipe, "{out}", file)), &code);
    ASSERT_EQ(code, 0) << log;
    expect_seek_hold_cases(dir, file, GetParam().seek, "webm", GetParam().cases);
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvPipeSeekHold, ::testing::ValuesIn(kHoldRows),
                         nxtest::NameFrom<&HoldRow::name>());

// The refusal's figure is what the hold must keep: with the Opus sounding
// over the key frame at 2 s in the Cluster before it, the seek reads from
// that Cluster, further back than the key frame's own, and the last line
// names both. A hold a little above the first figure reaches the key
// frame; one between the two does not, through a pipe as through a FIFO.
class MkvPipeSeekHoldFigure : public DamagedFixture<HoldRow> {};

TEST_F(MkvPipeSeekHoldFigure, RefusalNamesWhatTheHoldMustKeep)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 missing";
    const std::string file = dir + "in.webm";
    int code = 0;
    const std::string made =
        run("timeout 60 sh -c " + in_quotes(replaced(GST_SNOW_VP8_OPUS("50"), "{out}", file)), &code);
    ASSERT_EQ(code, 0) << made;
    std::string log;
    long peak = 0;
    code = seek_hold_copy("cat '" + file + "' | ", "pipe:0", {"1000k", false}, "3.6", "webm",
                          dir + "out.webm", &log, &peak);
    ASSERT_NE(code, 0) << log;
    const std::string last = last_line(log);
    double back = 0, own = 0;
    const size_t at = last.find("at 2.000 s, ");
    ASSERT_NE(at, std::string::npos) << last;
    ASSERT_EQ(std::sscanf(last.c_str() + at, "at 2.000 s, %lf MiB back with the sound before it (%lf MiB without)",
                          &back, &own),
              2)
        << last;
    EXPECT_NE(last.find("its key frame at 2.000 s"), std::string::npos) << last;
    EXPECT_GT(back, own + 0.1) << last;
    const auto hold = [](double mib) { return std::to_string(static_cast<long>(mib * 1048576)); };
    const std::string above = hold(back * 1.05), between = hold((back + own) / 2);
    expect_seek_hold_cases(dir, file, "3.6", "webm",
                           {{above.c_str(), true}, {between.c_str(), false, "its key frame at 2.000 s"}});
}

// Where a seek lands in each track: the copy's packets found in the input
// by their bytes. Video starts at the key frame at or before the point;
// every other track at its packet (a laced block whole) that holds the
// time the video starts at, or the point where no video starts before it;
// a track that begins after that from its first packet. A pipe and a FIFO
// give the disk's packets. Shapes: Opus, whose blocks start before their
// time by the codec delay, one frame a block (webmmux) or laced eight a
// block (mkvmerge, which puts the laced block that sounds over a key frame
// in the Cluster before it), alone and beside VP8; a video track that
// starts 1.2 s after the sound (mkvmerge --sync; qtmux with a timestamp
// offset, which it writes as an empty edit, the index first so that a
// pipe reads it).
#define NOISE(seconds)                                                                                         \
    "audiotestsrc wave=white-noise volume=0.2 num-buffers=" seconds "0 samplesperbuffer=4800 ! "               \
    "audio/x-raw,rate=48000,channels=2"
#define VP8_6S                                                                                                 \
    "videotestsrc pattern=ball num-buffers=150 ! video/x-raw,width=96,height=64,framerate=25/1 ! "             \
    "vp8enc keyframe-max-dist=25 deadline=1"
#define OPUS_OGG "gst-launch-1.0 -q " NOISE("6") " ! opusenc ! oggmux ! filesink location={dir}a.ogg && "
#define VP8_WEBM "gst-launch-1.0 -q " VP8_6S " ! webmmux ! filesink location={dir}v.webm && "
const Row kLandingRows[] = {
    {"MkvmergeOpus", "gst-launch-1.0 mkvmerge", OPUS_OGG "mkvmerge -q -o {out} {dir}a.ogg", "mp4", 6, Want::Disk,
     "0.41 0.5 3.0 5.9"},
    {"WebmmuxOpus", "gst-launch-1.0",
     "gst-launch-1.0 -q webmmux name=m ! filesink location={out} " NOISE("6") " ! opusenc ! queue ! m.", "mp4", 6, Want::Disk,
     "0.41 0.5 3.0"},
    {"MkvmergeVp8Opus", "gst-launch-1.0 mkvmerge", OPUS_OGG VP8_WEBM "mkvmerge -q -o {out} {dir}v.webm {dir}a.ogg",
     "webm", 6, Want::Disk, "0.5 1.05 3.0"},
    {"WebmmuxVp8Opus", "gst-launch-1.0",
     "gst-launch-1.0 -q webmmux name=m ! filesink location={out} " VP8_6S " ! queue ! m. " NOISE("6")
     " ! opusenc ! queue ! m.",
     "webm", 6, Want::Disk, "0.41 1.05 3.0"},
    {"MkvmergeVideoSynced1200ms", "mkvmerge",
     "mkvmerge -q -o {out} --sync 0:1200 {data}h264-main-aac.mp4 + {data}h264-main-aac.mp4 + "
     "{data}h264-main-aac.mp4",
     "mp4", 6, Want::Disk, "0.5 1.25 3.0"},
    {"QtmuxVideoOffset1200ms", "gst-launch-1.0",
     "gst-launch-1.0 -q qtmux faststart=true name=m ! filesink location={out} videotestsrc pattern=ball "
     "num-buffers=100 timestamp-offset=1200000000 ! video/x-raw,width=96,height=64,framerate=25/1 ! jpegenc ! "
     "queue ! m.video_0 " NOISE("6") " ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0",
     "mov", 6, Want::Disk, "0.5 1.25 3.0"},
};

// A packet as the library reads it: its time and length (µs), where it
// lies in the file (the laces of a block share it), and its bytes.
struct Pkt {
    int64_t pts, duration, pos;
    bool key;
    int size;
    uint32_t crc;
};

struct Track {
    bool video = false;
    std::vector<Pkt> packets;
};

// Per stream, in the order read; whether any video reorders its pictures.
std::vector<Track> tracks_of(const std::string &path, bool *reorders = nullptr)
{
    std::vector<Track> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (nxformat_find_stream_info(ic, nullptr) < 0) {
        nx_format_close_input(&ic);
        return out;
    }
    out.resize(ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        out[i].video = ic->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_VIDEO;
        if (reorders && out[i].video && ic->streams[i]->codecpar->video_delay)
            *reorders = true;
    }
    NXPacket *pkt = nx_packet_create();
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    const NXRational us{1, 1000000};
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXRational tb = ic->streams[pkt->stream_index]->time_base;
        out[pkt->stream_index].packets.push_back(
            {pkt->pts == NX_NOPTS_VALUE ? NX_NOPTS_VALUE : nx_rescale_q(pkt->pts, tb, us),
             nx_rescale_q(pkt->duration, tb, us), pkt->pos, (pkt->flags & NX_PKT_FLAG_KEY) != 0, pkt->size,
             nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// Where the copy of a track starts in the input: the copy is the input's
// packets from there on, byte for byte; -1 where it is not.
long start_in(const std::vector<Pkt> &in, const std::vector<Pkt> &copy)
{
    if (copy.empty() || copy.size() > in.size())
        return -1;
    const size_t from = in.size() - copy.size();
    for (size_t k = 0; k < copy.size(); k++)
        if (copy[k].size != in[from + k].size || copy[k].crc != in[from + k].crc)
            return -1;
    return (long)from;
}

// Where a track that holds time t starts: the first packet of the block
// that holds it (laces of one block taken whole), or the first packet
// after it where t falls in a gap; -1 where the track starts after t.
long block_holding(const std::vector<Pkt> &in, int64_t t)
{
    long last = -1;
    for (size_t k = 0; k < in.size(); k++)
        if (in[k].pts != NX_NOPTS_VALUE && in[k].pts <= t && (last < 0 || in[k].pts >= in[(size_t)last].pts))
            last = (long)k;
    if (last >= 0 && in[(size_t)last].duration > 0 && in[(size_t)last].pts + in[(size_t)last].duration <= t &&
        (size_t)last + 1 < in.size())
        return last + 1;
    while (last > 0 && in[(size_t)last].pos >= 0 && in[(size_t)last - 1].pos == in[(size_t)last].pos)
        last--;
    return last;
}

using SeekLanding = MkvPipeSeek;

TEST_P(SeekLanding, EveryTrackFromThePointAndThePipeAsTheDisk)
{
    bool reorders = false;
    const std::vector<Track> in = tracks_of(file, &reorders);
    ASSERT_FALSE(in.empty());
    // The front end seeks before the point by 3/23 s where pictures are
    // reordered, so that a key frame shown at the point is not missed.
    const int64_t margin = reorders ? 3 * 1000000 / 23 : 0;
    std::istringstream points(GetParam().points);
    for (std::string seek; points >> seek;) {
        SCOPED_TRACE("-ss " + seek);
        const int64_t at = (int64_t)(std::stod(seek) * 1e6 + 0.5);
        int code = 0;
        const std::string disk_log = run(korvid_cmd(seek, in_quotes(file), dir + "disk.out"), &code);
        ASSERT_EQ(code, 0) << disk_log;
        const std::vector<Track> disk = tracks_of(dir + "disk.out");
        ASSERT_EQ(disk.size(), in.size()) << disk_log;

        // Video: the key frame at or before the point (within the margin,
        // the one before it may be taken), or its first picture.
        int64_t video_start = INT64_MAX;
        std::vector<long> starts(in.size());
        for (size_t t = 0; t < in.size(); t++) {
            SCOPED_TRACE("track " + std::to_string(t));
            ASSERT_FALSE(disk[t].packets.empty()) << disk_log;
            starts[t] = start_in(in[t].packets, disk[t].packets);
            ASSERT_GE(starts[t], 0) << "the copy is not the input's packets from one on";
            if (!in[t].video)
                continue;
            const Pkt &first = in[t].packets[(size_t)starts[t]];
            EXPECT_TRUE(first.key);
            if (first.pts > at) {
                EXPECT_EQ(starts[t], 0) << "starts at " << first.pts << " us";
            } else {
                for (const Pkt &p : in[t].packets)
                    EXPECT_FALSE(p.key && p.pts > first.pts && p.pts <= at - margin)
                        << "starts at " << first.pts << " us, the key frame at " << p.pts << " us passed by";
            }
            video_start = std::min(video_start, first.pts);
        }
        // The rest: the block that holds where the video starts, or the
        // point (less the margin, at most) where it starts after it.
        const int64_t hi = std::min(video_start, at), lo = std::min(video_start, at - margin);
        for (size_t t = 0; t < in.size(); t++) {
            if (in[t].video)
                continue;
            SCOPED_TRACE("track " + std::to_string(t));
            const std::vector<Pkt> &p = in[t].packets;
            const long latest = block_holding(p, hi), earliest = block_holding(p, lo);
            const Pkt &first = p[(size_t)starts[t]];
            if (latest < 0) {
                EXPECT_EQ(starts[t], 0) << "starts at " << first.pts << " us";
                continue;
            }
            EXPECT_GE(starts[t], std::max(earliest, 0L)) << "starts at " << first.pts << " us, before the block at "
                                                          << p[(size_t)std::max(earliest, 0L)].pts << " us";
            EXPECT_LE(starts[t], latest) << "starts at " << first.pts << " us, after the block at "
                                         << p[(size_t)latest].pts << " us that holds " << hi << " us";
        }

        for (const char *way : {"pipe", "fifo"}) {
            SCOPED_TRACE(way);
            const std::string out = dir + way + ".out";
            const std::string log = seek_through(way, seek, out, &code);
            EXPECT_EQ(code, 0) << log;
            const std::vector<Track> got = tracks_of(out);
            ASSERT_EQ(got.size(), disk.size()) << log;
            for (size_t t = 0; t < got.size(); t++) {
                ASSERT_EQ(got[t].packets.size(), disk[t].packets.size()) << "track " << t << "\n" << log;
                for (size_t k = 0; k < got[t].packets.size(); k++) {
                    const Pkt &a = got[t].packets[k], &b = disk[t].packets[k];
                    ASSERT_TRUE(a.pts == b.pts && a.duration == b.duration && a.key == b.key && a.size == b.size &&
                                a.crc == b.crc)
                        << "track " << t << " packet " << k;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SeekLanding, ::testing::ValuesIn(kLandingRows), nxtest::NameFrom<&Row::name>());

} // namespace
